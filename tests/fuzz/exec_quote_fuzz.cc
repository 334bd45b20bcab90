// The Exec key of the autostart entry: any program path, quoted for it, reads back (key-file string
// escapes, then "%%", then the quoting rules, as desktop sessions read it) as exactly that one path, with
// the launch argument after it.
#include "autostart.h"
#include "fuzz_check.h"
#include "gobj.h"

#include <glib.h>

namespace {

// The Exec value as a desktop session gets it: the key file's string value with "%%" made "%", split into
// arguments by the shell-like quoting rules the Desktop Entry format borrows.
std::optional<std::vector<std::string>> read_exec(const std::string& entry) {
    quillbay::GKeyFilePtr file(g_key_file_new());
    if (!g_key_file_load_from_data(file.get(), entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr))
        return std::nullopt;
    quillbay::GCharPtr value(g_key_file_get_string(file.get(), "Desktop Entry", "Exec", nullptr));
    if (!value)
        return std::nullopt;
    std::string expanded;
    for (const char* p = value.get(); *p; ++p) {
        if (*p == '%') {
            if (p[1] != '%')
                return std::nullopt; // a field code: nothing we write may make one
            ++p;
        }
        expanded += *p;
    }
    int argc = 0;
    char** argv = nullptr;
    if (!g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr))
        return std::nullopt;
    quillbay::GStrv owned(argv);
    return std::vector<std::string>(argv, argv + argc);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path(fuzz::text(data, size));
    // A desktop entry is UTF-8 text and a path holds no NUL.
    if (path.find('\0') != std::string::npos
        || !g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr))
        return 0;
    const std::vector<std::string> arguments = { "--autostart" };
    std::string entry = quillbay::autostart::entry_text("Quillbay", path, arguments);
    auto argv = read_exec(entry);
    fuzz::check(argv.has_value(), "the Exec line can be read", entry);
    fuzz::check(argv->size() == 2, "the Exec line holds the path and one argument", entry);
    fuzz::check((*argv)[0] == path, "the path reads back unchanged", entry);
    fuzz::check((*argv)[1] == "--autostart", "the argument reads back unchanged", entry);
    return 0;
}
