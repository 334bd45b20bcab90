#include "app_context.h"

#include "paths.h"
#include "quillbay_config.h"

#include <sys/stat.h>

namespace quillbay {

AppContext::AppContext(std::string resource_dir)
    : resource_dir_(std::move(resource_dir)) { }

std::shared_ptr<AppContext> AppContext::for_running_program() {
    if (auto dir = paths::executable_dir()) {
        struct stat st { };
        if (stat(paths::join(*dir, "sounds").c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return std::make_shared<AppContext>(*dir);
    }
    return std::make_shared<AppContext>(std::string(config::kInstalledResourceDir));
}

Result<std::string> AppContext::resolve_resource(std::string_view relative) const {
    if (relative.empty() || relative.front() == '/')
        return fail("ruta de recurso inválida: " + std::string(relative));
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        std::string_view part = relative.substr(start, end == std::string_view::npos ? end : end - start);
        if (part == "..")
            return fail("ruta de recurso inválida: " + std::string(relative));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    if (resource_dir_.empty())
        return fail("unknown path");
    return paths::join(resource_dir_, relative);
}

} // namespace quillbay
