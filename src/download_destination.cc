#include "download_destination.h"

#include "engine_url.h"
#include "gobj.h"
#include "paths.h"

#include <glib.h>
#include <sys/stat.h>

namespace quillbay::download_destination {

std::optional<std::string> parse_download_dir(std::string_view user_dirs, std::string_view home) {
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR";
    std::optional<std::string> found;
    size_t start = 0;
    while (start <= user_dirs.size()) {
        size_t end = user_dirs.find('\n', start);
        std::string_view line = user_dirs.substr(start, end == std::string_view::npos ? end : end - start);
        start = end == std::string_view::npos ? user_dirs.size() + 1 : end + 1;

        auto skip_blanks = [&line] {
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
                line.remove_prefix(1);
        };
        skip_blanks();
        if (!line.starts_with(kKey))
            continue;
        line.remove_prefix(kKey.size());
        skip_blanks();
        if (!line.starts_with('='))
            continue;
        line.remove_prefix(1);
        skip_blanks();
        if (!line.starts_with('"'))
            continue;
        line.remove_prefix(1);

        // The file is written for the shell: a backslash keeps the next character as it is.
        std::string value;
        bool closed = false;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '"') {
                closed = true;
                break;
            }
            if (line[i] == '\\' && i + 1 < line.size())
                ++i;
            value += line[i];
        }
        if (!closed)
            continue;

        constexpr std::string_view kHome = "$HOME";
        if (value == kHome || value.starts_with("$HOME/")) {
            if (home.empty())
                continue;
            found = std::string(home) + value.substr(kHome.size());
        } else if (value.starts_with('/')) {
            found = std::move(value);
        }
    }
    return found;
}

std::optional<std::string> xdg_download_dir() {
    // Not g_get_user_special_dir: it keeps its first answer for the whole process and would take a
    // relative XDG_CONFIG_HOME, which the program does not.
    auto config = paths::user_config_dir();
    if (!config)
        return std::nullopt;
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(paths::join(*config, "user-dirs.dirs").c_str(), &contents, &length, nullptr))
        return std::nullopt;
    GCharPtr owned(contents);
    auto home = paths::home_dir();
    return parse_download_dir(std::string_view(contents, length), home ? std::string_view(*home) : "");
}

std::string download_folder() {
    if (auto folder = xdg_download_dir()) {
        // A configured folder that was removed would fail every download; make it again, as file
        // managers do. If that fails the download fails and says so.
        (void)paths::create_dir_all(*folder);
        return *folder;
    }
    GCharPtr current(g_get_current_dir());
    return current.get();
}

std::string base_name(std::string_view suggested, std::string_view url) {
    if (engine_url::scheme(url) != "data")
        return std::string(suggested);
    size_t slash = url.find('/');
    size_t comma = url.find(',');
    if (slash == std::string_view::npos || comma == std::string_view::npos || slash > comma)
        return std::string(suggested);
    std::string made_from_data = std::string(url.substr(slash + 1, comma - slash - 1)) + ",";
    if (!suggested.starts_with(made_from_data))
        return std::string(suggested);
    size_t dot = suggested.find('.');
    return "Unknown" + std::string(dot == std::string_view::npos ? "" : suggested.substr(dot));
}

namespace {

// `text` cut to at most `bytes` bytes, never inside a UTF-8 sequence (bytes that are not UTF-8 are cut
// anywhere, as they show no character either way).
std::string_view cut_on_character(std::string_view text, size_t bytes) {
    if (text.size() <= bytes)
        return text;
    // Step back only over the continuation bytes of one sequence that starts before the cut: a run of
    // stray continuation bytes is not a character, and stepping back over all of it could leave nothing.
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    size_t end = bytes;
    while (end > 0 && bytes - end < 3 && (byte(end) & 0xC0) == 0x80)
        --end;
    if (end < bytes && (byte(end) & 0xC0) != 0xC0)
        end = bytes;
    return text.substr(0, end);
}

// A file name of at most kMaxNameBytes: the stem shortened so that stem, `suffix` and extension fit.
// An extension too long to leave room for any of the stem keeps only its last part, when that is short.
std::string fitted(std::string_view stem, std::string_view suffix, std::string_view extension) {
    constexpr size_t kShortExtension = 32;
    if (!extension.empty() && suffix.size() + extension.size() + 1 > kMaxNameBytes) {
        size_t last = extension.rfind('.');
        std::string_view tail = extension.substr(last);
        if (tail.size() > kShortExtension)
            tail = {};
        // The rest of the extension becomes part of the stem.
        std::string longer(stem);
        longer += extension.substr(0, extension.size() - tail.size());
        return fitted(longer, suffix, tail);
    }
    size_t room = kMaxNameBytes - suffix.size() - extension.size();
    return std::string(cut_on_character(stem, room)) + std::string(suffix) + std::string(extension);
}

} // namespace

std::string first_free_path(std::string_view folder, std::string_view name,
    const std::function<bool(const std::string& path)>& exists) {
    size_t dot = name.find('.');
    std::string_view stem = name.substr(0, dot);
    std::string_view extension = dot == std::string_view::npos ? "" : name.substr(dot);
    std::string candidate = paths::join(folder, fitted(stem, "", extension));
    if (!exists(candidate))
        return candidate;
    for (unsigned long n = 1;; ++n) {
        candidate = paths::join(folder, fitted(stem, " (" + std::to_string(n) + ")", extension));
        if (!exists(candidate))
            return candidate;
    }
}

std::string safe_file_name(std::string_view name) {
    // The name comes from the server: it must never climb out of the folder or name it.
    std::string out(name);
    for (auto& c : out) {
        if (c == '/')
            c = '_';
    }
    if (out.empty() || out == "." || out == "..")
        return "Unknown";
    return out;
}

std::string propose(std::string_view suggested, std::string_view url) {
    return first_free_path(
        download_folder(), safe_file_name(base_name(suggested, url)), [](const std::string& path) {
            struct stat st { };
            // A dangling link is a name in use too.
            return lstat(path.c_str(), &st) == 0;
        });
}

} // namespace quillbay::download_destination
