// Where the shell saves a download without asking: the user's XDG download folder (or the current
// directory) under the suggested name, numbered so that no existing file is overwritten.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillbay::download_destination {

// The XDG_DOWNLOAD_DIR entry of the text of a "user-dirs.dirs" file: "$HOME/…" (or "$HOME") with
// `home` put in, or an absolute path. None when there is no usable entry; the last entry counts.
std::optional<std::string> parse_download_dir(std::string_view user_dirs, std::string_view home);

// XDG_DOWNLOAD_DIR of "user-dirs.dirs" in the configuration home, or none.
std::optional<std::string> xdg_download_dir();

// The folder downloads go to: the XDG download folder (made again if it is missing), else the process's
// current directory.
std::string download_folder();

// The name before numbering: the suggested name, except that a name the engine made from the data of a
// "data" URL becomes "Unknown" followed by its extension.
std::string base_name(std::string_view suggested, std::string_view url);

// The longest file name that Linux file systems take, in bytes.
inline constexpr size_t kMaxNameBytes = 255;

// `folder`/name for the first of "stem.ext", "stem (1).ext", "stem (2).ext", … that `exists` says is
// free. The extension is everything from the name's first ".". A name longer than kMaxNameBytes would
// fail every time, so the stem is shortened (on a character boundary) until the whole name with its
// number fits; an extension that leaves no room keeps only its last part.
std::string first_free_path(std::string_view folder, std::string_view name,
    const std::function<bool(const std::string& path)>& exists);

// `name` as a file name of the folder: "/" becomes "_"; an empty name, "." and ".." become "Unknown".
std::string safe_file_name(std::string_view name);

// The proposed destination of a download: download_folder() and a free name on disk.
std::string propose(std::string_view suggested, std::string_view url);

} // namespace quillbay::download_destination
