// The download file name and destination rule, for any name the engine suggests and any download URL: the
// name never leaves the download folder or names it, numbering keeps it inside as well, and it always fits
// the file system's limit on a name.
#include "download_destination.h"
#include "fuzz_check.h"

#include <glib.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace dd = quillbay::download_destination;
    if (size == 0)
        return 0;
    // The first byte says how many names of the folder are taken already; the rest is name NUL URL.
    unsigned taken = data[0] % 8;
    auto [suggested, url] = fuzz::split_at_nul(fuzz::text(data + 1, size - 1));

    std::string name = dd::safe_file_name(dd::base_name(suggested, url));
    fuzz::check(name.find('/') == std::string::npos, "a download name holds no slash", name);
    fuzz::check(!name.empty() && name != "." && name != "..", "a download name is a name", name);

    const std::string folder = "/home/ana/Descargas";
    unsigned asked = 0;
    std::string path = dd::first_free_path(folder, name, [&](const std::string& candidate) {
        fuzz::check(candidate.starts_with(folder + "/"), "every candidate lies in the folder", candidate);
        return asked++ < taken;
    });
    fuzz::check(asked == taken + 1, "the first free candidate is taken", path);
    std::string_view file = std::string_view(path).substr(folder.size() + 1);
    fuzz::check(path.starts_with(folder + "/") && file.find('/') == std::string_view::npos,
        "the destination is a file right inside the folder", path);
    fuzz::check(!file.empty() && file != "." && file != "..", "the destination names a file", path);
    fuzz::check(file.size() <= dd::kMaxNameBytes, "the destination name fits the file system", path);
    fuzz::check(
        taken > 0 || name.size() > dd::kMaxNameBytes || file == name, "a free name is kept as it is", path);
    // Shortening cuts whole characters only.
    if (g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr))
        fuzz::check(g_utf8_validate(file.data(), static_cast<gssize>(file.size()), nullptr),
            "a name of whole characters stays one", path);
    return 0;
}
