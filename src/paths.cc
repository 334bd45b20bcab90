#include "paths.h"

#include "quillbay_config.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quillbay::paths {

std::string os_error_text(int err) {
    // strerror_r's GNU form may return a static string instead of filling the buffer.
    char buffer[256] = {};
    const char* text = strerror_r(err, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}

Result<std::string> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry {};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir
        && *found->pw_dir)
        return std::string(found->pw_dir);
    return fail("unknown path");
}

Result<std::string> user_config_dir() {
    // g_get_user_config_dir() would also take a relative XDG_CONFIG_HOME, which we must not.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        return std::string(xdg);
    auto home = home_dir();
    if (!home)
        return fail(home.error());
    return join(*home, ".config");
}

Result<std::string> app_config_dir() {
    auto base = user_config_dir();
    if (!base)
        return fail(base.error());
    return join(*base, config::kAppId);
}

Result<std::string> executable_path() {
    std::vector<char> buffer(PATH_MAX);
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n < 0)
        return fail(os_error_text(errno));
    return std::string(buffer.data(), static_cast<size_t>(n));
}

Result<std::string> executable_dir() {
    auto exe = executable_path();
    if (!exe)
        return exe;
    auto slash = exe->rfind('/');
    return slash == 0 ? std::string("/") : exe->substr(0, slash);
}

std::string join(std::string_view a, std::string_view b) {
    std::string out(a);
    if (out.empty() || out.back() != '/')
        out += '/';
    while (!b.empty() && b.front() == '/')
        b.remove_prefix(1);
    out += b;
    return out;
}

Result<void> create_dir_all(const std::string& path) {
    if (path.empty())
        return {};
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty())
            continue;
        if (mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST)
            return fail(os_error_text(errno));
    }
    struct stat st { };
    if (stat(path.c_str(), &st) != 0)
        return fail(os_error_text(errno));
    if (!S_ISDIR(st.st_mode))
        return fail(os_error_text(ENOTDIR));
    return {};
}

Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(os_error_text(errno));
        }
        if (n == 0)
            return fail("failed to write whole buffer");
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

std::string parent_dir(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

} // namespace quillbay::paths
