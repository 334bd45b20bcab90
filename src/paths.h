// Per-user folders as this program defines them (not always GLib's rules: see paths.cc).
#pragma once

#include "result.h"

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>
#include <utility>

namespace quillbay::paths {

// HOME when set and not empty, else the password database's entry; "unknown path" when neither gives one.
Result<std::string> home_dir();

// XDG_CONFIG_HOME when it is an absolute path, else "<home>/.config".
Result<std::string> user_config_dir();

// user_config_dir() joined with the application identifier: holds device.json, tray-hint-shown and
// .window-state.json.
Result<std::string> app_config_dir();

// Folder of the running executable ("/proc/self/exe"), or an error text. After an upgrade replaced the
// running file, the path where the new file stands (see executable_from_link).
Result<std::string> executable_dir();
Result<std::string> executable_path();

// What "/proc/self/exe" names: once the running file has been replaced or removed the link reads
// "<path> (deleted)"; when a file stands at <path> again (an upgrade in place), that path. Otherwise the
// link's text unchanged. `is_file` is a seam for tests.
std::string executable_from_link(
    std::string_view link, const std::function<bool(const std::string&)>& is_file);

std::string join(std::string_view a, std::string_view b);

// mkdir -p with 0777 before the umask; "<strerror> (os error N)" on failure.
Result<void> create_dir_all(const std::string& path);

// Replaces `path` whole: a temporary file of a name no other writer uses ("<path>.tmp-" and random
// letters, in the same folder) created exclusively with `mode`, written, flushed to the device, renamed
// over `path`, and the folder flushed so that the rename survives a power cut. Replacements in one folder
// take turns on a lock of the folder (threads and processes alike), so two at once both succeed and the
// later one stays; the one holding the lock first removes what killed writers left ("<path>.tmp" too).
// Fails with "<strerror> (os error N)" or write_all's text, leaving `path` as it was and no temporary
// file behind.
Result<void> replace_file(const std::string& path, std::string_view data, mode_t mode);

// The prefix of every temporary file that replace_file makes for `path`.
std::string temporary_prefix(const std::string& path);

// Flushes `folder`'s entries (a rename or deletion inside it) to the device.
Result<void> sync_dir(const std::string& folder);

// Owns a file descriptor and closes it on every path.
class UniqueFd {
public:
    explicit UniqueFd(int fd)
        : fd_(fd) { }
    UniqueFd(UniqueFd&& other) noexcept
        : fd_(other.release()) { }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd& operator=(UniqueFd&&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Writes all of `data` to `fd`, retrying after signals; a write that takes nothing fails with
// "failed to write whole buffer".
Result<void> write_all(int fd, std::string_view data);

// Everything before the last "/" of `path`.
std::string parent_dir(const std::string& path);

// "<strerror> (os error N)" for errno value `err`.
std::string os_error_text(int err);

} // namespace quillbay::paths
