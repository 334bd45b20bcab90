// Per-user folders as this program defines them (not always GLib's rules: see paths.cc).
#pragma once

#include "result.h"

#include <string>
#include <string_view>

namespace quillbay::paths {

// HOME when set and not empty, else the password database's entry; "unknown path" when neither gives one.
Result<std::string> home_dir();

// XDG_CONFIG_HOME when it is an absolute path, else "<home>/.config".
Result<std::string> user_config_dir();

// user_config_dir() joined with the application identifier: holds device.json, tray-hint-shown and
// .window-state.json.
Result<std::string> app_config_dir();

// Folder of the running executable ("/proc/self/exe"), or an error text.
Result<std::string> executable_dir();
Result<std::string> executable_path();

std::string join(std::string_view a, std::string_view b);

// mkdir -p with 0777 before the umask; "<strerror> (os error N)" on failure.
Result<void> create_dir_all(const std::string& path);

// Writes all of `data` to `fd`, retrying after signals; a write that takes nothing fails with
// "failed to write whole buffer".
Result<void> write_all(int fd, std::string_view data);

// Everything before the last "/" of `path`.
std::string parent_dir(const std::string& path);

// "<strerror> (os error N)" for errno value `err`.
std::string os_error_text(int err);

} // namespace quillbay::paths
