#include "paths.h"

#include "quillbay_config.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <glib.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quillbay::paths {

std::string os_error_text(int err) {
    // strerror_r's GNU form may return a static string instead of filling the buffer.
    char buffer[256] = {};
    const char* text = strerror_r(err, buffer, sizeof buffer);
    // In the C locale, 2 (ENOENT) gives "No such file or directory (os error 2)".
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}

Result<std::string> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home);
    // sysconf gives -1 when the system names no size, hence the fallback.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry {};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry, and then only `found` stays null. The
    // entry's strings lie in `buffer`, so the folder is copied out before returning.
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

std::string executable_from_link(
    std::string_view link, const std::function<bool(const std::string&)>& is_file) {
    constexpr std::string_view kDeleted = " (deleted)";
    std::string text(link);
    // A program whose own name ends in the suffix stands where the link says.
    if (!text.ends_with(kDeleted) || is_file(text))
        return text;
    // "/opt/app (deleted)" has 18 characters and the suffix 10, so the first 8, "/opt/app", are
    // tried.
    std::string replaced = text.substr(0, text.size() - kDeleted.size());
    return is_file(replaced) ? replaced : text;
}

Result<std::string> executable_path() {
    std::vector<char> buffer(PATH_MAX);
    // readlink writes no terminator; the text's length comes from n alone.
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n < 0)
        return fail(os_error_text(errno));
    return executable_from_link(
        std::string_view(buffer.data(), static_cast<size_t>(n)), [](const std::string& p) {
            struct stat st { };
            return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        });
}

Result<std::string> executable_dir() {
    auto exe = executable_path();
    if (!exe)
        return exe;
    auto slash = exe->rfind('/');
    // For "/app" the slash is at 0 and the cut would be empty, so the root is named outright.
    return slash == 0 ? std::string("/") : exe->substr(0, slash);
}

// Adds a slash only when `a` does not end in one: "/home/a" and "/.config" give "/home/a/.config".
// An empty `a` gives a path from the root.
std::string join(std::string_view a, std::string_view b) {
    std::string out(a);
    if (out.empty() || out.back() != '/')
        out += '/';
    // Leading slashes of `b` are dropped, so even an absolute `b` lands below `a`.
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
        // The search starts one past the last slash, which skips a leading one: "/a/b" makes "/a"
        // first, then, at npos, the whole "/a/b".
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty())
            continue;
        if (mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST)
            return fail(os_error_text(errno));
    }
    // EEXIST was accepted above, but a plain file causes it too. stat follows links, so a link to
    // a folder passes and a file is refused.
    struct stat st { };
    if (stat(path.c_str(), &st) != 0)
        return fail(os_error_text(errno));
    if (!S_ISDIR(st.st_mode))
        return fail(os_error_text(ENOTDIR));
    return {};
}

namespace {

Result<void> fsync_retrying(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR)
            return fail(os_error_text(errno));
    }
    return {};
}

// Creates a fresh temporary file next to `path` and returns its name with the open descriptor.
Result<std::pair<std::string, UniqueFd>> create_temporary(const std::string& path, mode_t mode) {
    constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = temporary_prefix(path);
        for (int i = 0; i < 10; ++i)
            name += kLetters[g_random_int_range(0, static_cast<gint32>(kLetters.size()))];
        UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (fd.get() >= 0)
            return std::pair<std::string, UniqueFd>(std::move(name), std::move(fd));
        if (errno != EEXIST)
            return fail(os_error_text(errno));
    }
    return fail(os_error_text(EEXIST));
}

Result<void> write_temporary(UniqueFd fd, std::string_view data) {
    if (auto written = write_all(fd.get(), data); !written)
        return written;
    if (auto synced = fsync_retrying(fd.get()); !synced)
        return synced;
    // Linux releases the descriptor even when close reports an error, so it is never retried.
    if (::close(fd.release()) != 0)
        return fail(os_error_text(errno));
    return {};
}

} // namespace

Result<void> sync_dir(const std::string& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        return fail(os_error_text(errno));
    return fsync_retrying(fd.get());
}

std::string temporary_prefix(const std::string& path) {
    return path + ".tmp-";
}

namespace {

// Holds an exclusive lock on a folder for the replacements inside it, across threads and processes; the
// kernel drops it when the holder dies.
Result<UniqueFd> lock_folder(const std::string& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        return fail(os_error_text(errno));
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return fail(os_error_text(errno));
    }
    return fd;
}

// Temporary files of `path` that a killed writer left (the old fixed name too): only a writer that holds
// the folder's lock may call this, so none of them is still being written.
void remove_leftovers(const std::string& path) {
    std::string folder = parent_dir(path);
    std::string name = path.substr(folder.size() + 1);
    std::string prefix = temporary_prefix(name);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::string other = entry.path().filename().string();
        if (other == name + ".tmp" || other.starts_with(prefix))
            (void)::unlink(entry.path().c_str());
    }
}

} // namespace

Result<void> replace_file(const std::string& path, std::string_view data, mode_t mode) {
    auto lock = lock_folder(parent_dir(path));
    if (!lock)
        return fail(lock.error());
    remove_leftovers(path);
    auto temporary = create_temporary(path, mode);
    if (!temporary)
        return fail(temporary.error());
    auto& [name, fd] = *temporary;
    auto written = write_temporary(std::move(fd), data);
    if (written && ::rename(name.c_str(), path.c_str()) != 0)
        written = fail(os_error_text(errno));
    if (!written) {
        (void)::unlink(name.c_str());
        return written;
    }
    // The new file is in place and whole either way; a folder that cannot be flushed (some file systems
    // refuse fsync on folders) only loses the durability of the rename, so it fails nothing.
    (void)fsync_retrying(lock->get());
    return {};
}

// A write may take only part: if 6 of 10 bytes go out, the next round sends the last 4. Empty data
// succeeds without a write.
Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            // An interrupted call wrote nothing, so the same bytes are tried again.
            if (errno == EINTR)
                continue;
            return fail(os_error_text(errno));
        }
        // Without this check, a write that takes nothing would repeat forever.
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
