/*
 * Starts a headless sway in a throwaway home and answers questions about it through swaymsg and
 * grim. The constructor writes the configuration, hands the folders to the user sway runs as,
 * starts it, and returns only once the Wayland socket exists and sway answers on its IPC socket.
 * Later calls depend on the two paths fixed there: msg() uses the IPC path, and command(), tree()
 * and bar_height() build on msg(), while screenshot() gives grim both through tool_env(). Failed
 * queries give empty results, but a failed start throws.
 */
#include "support/sway.h"

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace qtest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUnprivilegedUser = "nobody";

// The name travels as the shell's $0 rather than inside the script text, so it needs no quoting;
// `command -v` prints nothing for a tool it cannot find.
bool on_path(const std::string& tool) {
    return !capture({ "sh", "-c", "command -v \"$0\"", tool }).empty();
}

// The user sway runs as: ourselves, or "nobody" when we are root.
std::optional<passwd> sway_user() {
    if (geteuid() != 0) {
        // Only the two ids are filled in here; the string fields stay null, so callers must not
        // read a name or home folder from the result.
        passwd self {};
        self.pw_uid = geteuid();
        self.pw_gid = getegid();
        return self;
    }
    const passwd* entry = getpwnam(kUnprivilegedUser);
    if (!entry)
        return std::nullopt;
    return *entry;
}

// Only root can change the owner; for anyone else the files are already their own, and just the
// mode is set.
void give_to(const std::string& path, const passwd& user, mode_t mode) {
    if (geteuid() == 0 && chown(path.c_str(), user.pw_uid, user.pw_gid) != 0)
        throw std::runtime_error("cannot hand " + path + " to the compositor's user");
    chmod(path.c_str(), mode);
}

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// Walks the tree depth first and appends matches in that order. Nodes whose app_id is absent or
// null are passed over but still searched for children.
void collect(const nlohmann::json& node, const std::string& app_id, std::vector<SwayWindow>& out) {
    if (node.value("app_id", nlohmann::json()).is_string() && node["app_id"] == app_id) {
        SwayWindow w;
        w.id = node.value("id", 0L);
        w.app_id = app_id;
        // The name can be null, which a plain string lookup would answer with an exception, so its
        // type is checked first.
        w.title = node.value("name", nlohmann::json()).is_string() ? node["name"].get<std::string>() : "";
        const auto& rect = node["rect"];
        w.x = rect.value("x", 0);
        w.y = rect.value("y", 0);
        w.width = rect.value("width", 0);
        w.height = rect.value("height", 0);
        w.visible = node.value("visible", false);
        w.focused = node.value("focused", false);
        w.focused = node.value("focused", false);
        out.push_back(w);
    }
    // sway lists floating windows apart from tiled ones; without the second key, windows made to
    // float by the options would be missed.
    for (const char* children : { "nodes", "floating_nodes" }) {
        if (node.contains(children)) {
            for (const auto& child : node[children])
                collect(child, app_id, out);
        }
    }
}

} // namespace

bool Sway::available(std::string* why) {
    for (const char* tool : { "sway", "swaymsg", "swaybar", "grim" }) {
        if (!on_path(tool)) {
            if (why)
                *why = std::string(tool) + " is not installed (scripts/install-deps.sh test installs it)";
            return false;
        }
    }
    if (geteuid() == 0 && (!sway_user() || !on_path("setpriv"))) {
        if (why)
            *why = "running as root, and no user \"nobody\" or no setpriv to run sway as";
        return false;
    }
    return true;
}

Sway::Sway(const Options& options) {
    auto user = sway_user();
    if (!user)
        throw std::runtime_error("no user to run sway as");
    home_ = std::make_unique<TempDir>();
    runtime_ = *home_ / "runtime";
    mkdir(runtime_.c_str(), 0700);
    ipc_ = runtime_ + "/sway-ipc.sock";

    // Placing the output at 0,0 lets bar_height() read the bar's height straight from a y
    // coordinate, and dropping the borders leaves the whole rectangle to the window.
    std::string config = "xwayland disable\n"
                         "output HEADLESS-1 resolution "
        + std::to_string(options.width) + "x" + std::to_string(options.height)
        + " position 0 0\n"
          "default_border none\n"
          "default_floating_border none\n"
          "focus_follows_mouse no\n";
    for (const auto& app_id : options.floating_app_ids)
        config += "for_window [app_id=" + quoted(app_id) + "] floating enable\n";
    if (options.bar)
        config += "bar {\n  position top\n}\n";
    if (options.focus_on_activation)
        config += "focus_on_window_activation smart\n";
    if (options.focus_on_activation)
        config += "focus_on_window_activation smart\n";
    write_file(*home_ / "config", config);

    // The folders sway writes to belong to its user; the test's own TempDir removes them as root.
    give_to(home_->path(), *user, 0755);
    // These calls come after the folder and the file were made, and before the start, because sway
    // must be able to create its sockets in the runtime folder as its own user.
    give_to(runtime_, *user, 0700);
    give_to(*home_ / "config", *user, 0644);

    Env env;
    env["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    env["HOME"] = home_->path();
    env["XDG_RUNTIME_DIR"] = runtime_;
    env["SWAYSOCK"] = ipc_;
    env["LANG"] = "C.UTF-8";
    env["WLR_BACKENDS"] = "headless";
    env["WLR_LIBINPUT_NO_DEVICES"] = "1";
    // No GPU is needed: wlroots draws in memory.
    env["WLR_RENDERER"] = "pixman";
    if (!options.bus_address.empty())
        env["DBUS_SESSION_BUS_ADDRESS"] = options.bus_address;
    std::vector<std::string> argv { "sway", "--config", *home_ / "config" };
    // setpriv switches user and then executes sway in its own place, so the process id stays that
    // of sway. Clearing the groups drops those inherited from root, and "--" ends setpriv's own
    // options.
    if (geteuid() == 0) {
        argv.insert(argv.begin(),
            { "setpriv", "--reuid=" + std::to_string(user->pw_uid), "--regid=" + std::to_string(user->pw_gid),
                "--clear-groups", "--" });
    }
    process_ = std::make_unique<Process>(argv, env, logs_.path());

    bool ready = wait_until(
        [&] {
            // An early exit ends the wait at once; the check after the loop tells it apart from a
            // successful start.
            if (!process_->running())
                return true;
            // The display number is sway's choice, so the socket is looked up by prefix. A lock
            // file sits beside it: of wayland-1 and wayland-1.lock, only the first is taken.
            if (socket_.empty()) {
                if (DIR* d = opendir(runtime_.c_str())) {
                    while (dirent* e = readdir(d)) {
                        std::string name = e->d_name;
                        if (name.starts_with("wayland-") && !name.ends_with(".lock"))
                            socket_ = runtime_ + "/" + name;
                    }
                    closedir(d);
                }
            }
            // A socket file alone does not show that sway is serving yet, so an answered query is
            // required as well.
            int status = -1;
            msg({ "-t", "get_outputs" }, &status);
            return !socket_.empty() && status == 0;
        },
        30s);
    if (!ready || !process_->running())
        throw std::runtime_error("sway did not start: " + process_->err());
}

Sway::~Sway() {
    if (!process_)
        return;
    // Noted before terminate(), so the group can still be addressed once sway itself has ended.
    const int group = process_->pid();
    process_->terminate();
    // swaybar and whatever else sway started share its process group.
    ::kill(-group, SIGKILL);
}

Env Sway::tool_env() const {
    return { { "WAYLAND_DISPLAY", socket_ }, { "SWAYSOCK", ipc_ } };
}

std::string Sway::msg(const std::vector<std::string>& args, int* status) const {
    std::vector<std::string> argv { "swaymsg", "--socket", ipc_ };
    argv.insert(argv.end(), args.begin(), args.end());
    return capture(argv, {}, status);
}

bool Sway::command(const std::string& text) const {
    int status = -1;
    // sway replies with an array holding one result per command, so "a; b" gives two, and both
    // must have succeeded. Unreadable text fails the array check.
    auto reply = nlohmann::json::parse(msg({ "--raw", text }, &status), nullptr, false);
    if (status != 0 || !reply.is_array() || reply.empty())
        return false;
    for (const auto& r : reply) {
        if (!r.value("success", false))
            return false;
    }
    return true;
}

nlohmann::json Sway::tree() const {
    auto parsed = nlohmann::json::parse(msg({ "--raw", "-t", "get_tree" }), nullptr, false);
    // The empty object keeps collect() working on a failed query: it finds no app_id and no
    // children, and windows() comes back empty.
    return parsed.is_discarded() ? nlohmann::json::object() : parsed;
}

std::vector<SwayWindow> Sway::windows(const std::string& app_id) const {
    std::vector<SwayWindow> out;
    collect(tree(), app_id, out);
    return out;
}

quillbay::GObjectPtr<GdkPixbuf> Sway::screenshot(
    const std::string& path, std::optional<SwayWindow> region) const {
    std::vector<std::string> argv { "grim", "-t", "png" };
    if (region) {
        // grim takes the region as a single argument: a window at 10,20 of size 300 by 200 becomes
        // "10,20 300x200".
        argv.insert(argv.end(),
            { "-g",
                std::to_string(region->x) + "," + std::to_string(region->y) + " "
                    + std::to_string(region->width) + "x" + std::to_string(region->height) });
    }
    argv.push_back(path);
    int status = -1;
    capture(argv, tool_env(), &status);
    if (status != 0)
        return {};
    return quillbay::adopt(gdk_pixbuf_new_from_file(path.c_str(), nullptr));
}

int bar_height(const Sway& sway) {
    // The workspace is the output less the bar.
    auto workspaces = nlohmann::json::parse(sway.msg({ "--raw", "-t", "get_workspaces" }), nullptr, false);
    if (!workspaces.is_array() || workspaces.empty())
        return 0;
    const auto& rect = workspaces[0]["rect"];
    // With a top bar 24 pixels high the first workspace starts at y = 24, which is the answer;
    // without one it starts at 0.
    return rect.value("y", 0);
}

} // namespace qtest
