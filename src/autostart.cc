#include "autostart.h"

#include "paths.h"
#include "quillbay_config.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace quillbay {

TurnQueue::Turn::Turn(Turn&& other) noexcept
    : queue_(std::exchange(other.queue_, nullptr))
    , number_(other.number_) { }

TurnQueue::Turn::~Turn() {
    if (queue_)
        queue_->give_up(number_);
}

void TurnQueue::Turn::wait() {
    std::unique_lock lock(queue_->mutex_);
    queue_->changed_.wait(lock, [this] { return queue_->serving_ == number_; });
}

TurnQueue::Turn TurnQueue::take() {
    std::lock_guard lock(mutex_);
    return Turn(this, next_++);
}

void TurnQueue::give_up(uint64_t number) {
    {
        std::lock_guard lock(mutex_);
        given_up_.insert(number);
        while (given_up_.erase(serving_) > 0)
            ++serving_;
    }
    changed_.notify_all();
}

} // namespace quillbay

namespace quillbay::autostart {
namespace {

// Characters that oblige an Exec argument to be quoted. Vertical tab and form feed are not reserved by the
// format, but key-file readers strip them from the ends of a value as white space.
constexpr std::string_view kReserved = " \t\n\v\f\"'\\><~|&;$*?#`()";

} // namespace

std::string exec_argument(std::string_view arg) {
    // An empty argument written bare would vanish from the command line.
    bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
    // Exec-level form: field codes start with "%", so a literal one is doubled.
    std::string exec;
    if (quote)
        exec += '"';
    for (char c : arg) {
        if (c == '%')
            exec += "%%";
        else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\'))
            exec += std::string("\\") + c;
        else
            exec += c;
    }
    if (quote)
        exec += '"';
    // Key-file level: the value is a string, whose escapes are undone before the Exec rules apply.
    std::string out;
    for (char c : exec) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string entry_text(
    std::string_view product_name, std::string_view program, std::span<const std::string> arguments) {
    std::string exec = exec_argument(program);
    for (const auto& arg : arguments)
        exec += " " + exec_argument(arg);
    std::string name(product_name);
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name="
        + name + "\nComment=" + name + " startup script\nExec=" + exec
        + "\n"
          "StartupNotify=false\n"
          "Terminal=false";
}

Result<std::string> entry_path(std::string_view product_name) {
    auto home = paths::home_dir();
    if (!home)
        return fail(home.error());
    return paths::join(paths::join(*home, ".config/autostart"), std::string(product_name) + ".desktop");
}

Result<std::string> program_path(
    const std::function<const char*(const char*)>& getenv, const std::string& executable) {
    const char* appimage = getenv("APPIMAGE");
    const char* appdir = getenv("APPDIR");
    if (appimage && *appimage && g_utf8_validate(appimage, -1, nullptr) && appdir && appdir[0] == '/') {
        std::string mount = appdir;
        while (mount.size() > 1 && mount.back() == '/')
            mount.pop_back();
        if (executable.starts_with(mount + "/"))
            return std::string(appimage);
    }
    return executable;
}

DesktopEntryAutostart::DesktopEntryAutostart(std::vector<std::string> arguments)
    : arguments_(std::move(arguments)) { }

Result<void> DesktopEntryAutostart::enable() {
    auto path = entry_path(config::kProductName);
    if (!path)
        return fail(path.error());
    auto exe = paths::executable_path();
    if (!exe)
        return fail(exe.error());
    auto program = program_path([](const char* name) { return std::getenv(name); }, *exe);
    if (!program)
        return fail(program.error());
    if (auto made = paths::create_dir_all(paths::parent_dir(*path)); !made)
        return fail(made.error());
    // Enabled means the entry exists, so it must never exist half written (a full disk): it is written
    // aside and renamed into place whole. The session reads only "*.desktop" files there.
    return paths::replace_file(*path, entry_text(config::kProductName, *program, arguments_), 0666);
}

Result<void> DesktopEntryAutostart::disable() {
    auto path = entry_path(config::kProductName);
    if (!path)
        return fail(path.error());
    // No entry, or no autostart folder at all: nothing to remove.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
        return fail(paths::os_error_text(errno));
    return {};
}

Result<bool> DesktopEntryAutostart::is_enabled() {
    auto path = entry_path(config::kProductName);
    if (!path)
        return fail(path.error());
    struct stat st { };
    if (::stat(path->c_str(), &st) == 0)
        return true;
    if (errno == ENOENT || errno == ENOTDIR)
        return false;
    return fail(paths::os_error_text(errno));
}

} // namespace quillbay::autostart
