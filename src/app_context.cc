/*
 * Finds the folder of packaged files from the executable's own directory and turns relative names
 * into paths inside it. The folder is settled when the context is built; each later lookup judges
 * the name by its text before it considers the folder.
 */
#include "app_context.h"

#include "paths.h"
#include "quillbay_config.h"

#include <filesystem>
#include <sys/stat.h>

namespace quillbay {

AppContext::AppContext(std::string resource_dir)
    : resource_dir_(std::move(resource_dir)) { }

std::string AppContext::resource_dir_for(std::string_view exe_dir) {
    struct stat st { };
    if (stat(paths::join(exe_dir, "sounds").c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return std::string(exe_dir);
    // Normalising works on the text alone: ".." parts collapse without following symbolic links,
    // and the folder need not exist.
    return std::filesystem::path(paths::join(exe_dir, config::kResourceDirFromExecutable))
        .lexically_normal()
        .string();
}

std::shared_ptr<AppContext> AppContext::for_running_program() {
    // Without a known executable there is no resource folder: each use then fails with its own text.
    auto dir = paths::executable_dir();
    return std::make_shared<AppContext>(dir ? resource_dir_for(*dir) : std::string());
}

Result<std::string> AppContext::resolve_resource(std::string_view relative) const {
    if (relative.empty() || relative.front() == '/')
        return fail("ruta de recurso inválida: " + std::string(relative));
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        // Whole parts are compared, so "a/../b" is refused at its second part while "a..b" passes.
        // For the last part, npos as the length takes the rest.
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
