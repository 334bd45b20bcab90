/*
 * Runs a real GNOME, Plasma or XFCE session for the end-to-end tests, with its own home folder and
 * session bus, and lets a test launch the program, look at its windows, press its tray menu and
 * read its notifications. Desktop::start checks what the machine has and then builds the class for
 * the desktop. That class's constructor calls start_session first, because the home folder, the
 * bus and the launcher entry must exist before a compositor or panel starts. Questions then go
 * over bus_, through scripts run inside the compositor, or through X tools. Started processes are
 * kept in processes_ in start order, and the destructor ends them in reverse.
 */
#include "support/desktops.h"

#include "quillbay_config.h"
#include "support/desktop_fakes.h"

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gunixfdlist.h>

namespace qtest {
namespace {

using namespace std::chrono_literals;

// The account the session runs as when the tests run as root. base_env also puts this name in USER
// when the tests run as an ordinary user.
constexpr const char* kUser = "nobody";

// The tool's name reaches the shell as $0 and not as part of the script text, so it needs no
// quoting. Empty output from command -v means the tool was not found.
bool on_path(const std::string& tool) {
    return !capture({ "sh", "-c", "command -v \"$0\"", tool }).empty();
}

struct User {
    uid_t uid = 0;
    gid_t gid = 0;
};

// An ordinary user runs the desktop as themselves, so no switch is needed. Root looks up kUser
// instead, and the result is empty only when that account does not exist; start and start_session
// both stop in that case.
std::optional<User> session_user() {
    if (geteuid() != 0)
        return User { geteuid(), getegid() };
    const passwd* entry = getpwnam(kUser);
    if (!entry)
        return std::nullopt;
    // getpwnam's entry lives in storage that a later lookup may overwrite, so the two numbers are
    // copied out at once.
    return User { entry->pw_uid, entry->pw_gid };
}

// Hands a file or folder to the session's user. The owner changes only when the tests run as root,
// and a failure there throws, because the desktop could not use the file. The mode is set in
// either case.
void own(const std::string& path, mode_t mode) {
    auto user = session_user();
    if (geteuid() == 0 && user && chown(path.c_str(), user->uid, user->gid) != 0)
        throw std::runtime_error("cannot hand " + path + " to the session's user");
    chmod(path.c_str(), mode);
}

// Walks the path from the root and creates what is missing: "/a/b" is handled as "/a" and then
// "/a/b". Folders that already exist keep their owner and mode. The path is taken as absolute,
// since each part is added behind a slash.
void make_dirs(const std::string& path) {
    // Every folder on the way belongs to the session's user, as in a real home.
    std::string so_far;
    std::istringstream parts(path);
    for (std::string part; std::getline(parts, part, '/');) {
        // The leading slash gives an empty first part, and a doubled slash gives one in the
        // middle; neither names a folder.
        if (part.empty())
            continue;
        so_far += "/" + part;
        struct stat st { };
        if (stat(so_far.c_str(), &st) != 0) {
            mkdir(so_far.c_str(), 0755);
            // The mode is given again because mkdir's own is narrowed by the umask.
            own(so_far, 0755);
        }
    }
}

// The test process writes the file and then gives it away, so the order matters: folders, content,
// owner. The path must be absolute, as make_dirs takes everything before the last slash as
// folders.
void write_owned(const std::string& path, const std::string& content, mode_t mode = 0644) {
    make_dirs(path.substr(0, path.rfind('/')));
    write_file(path, content);
    own(path, mode);
}

// Puts setpriv in front of a command when the tests run as root, and returns it unchanged
// otherwise. setpriv replaces itself with the command, so the pid of the started process is the
// program's own, and --clear-groups drops root's extra groups.
std::vector<std::string> as_user(std::vector<std::string> argv) {
    auto user = session_user();
    if (geteuid() == 0 && user) {
        argv.insert(argv.begin(),
            { "setpriv", "--reuid=" + std::to_string(user->uid), "--regid=" + std::to_string(user->gid),
                "--clear-groups", "--" });
    }
    return argv;
}

// Makes one blocking D-Bus call. The result is null for an error, a timeout or a reply of another
// type than `reply`, and the reason is dropped, so callers test for null. A reply that is not null
// belongs to the caller, who must unref it.
GVariant* call(GDBusConnection* bus, const char* name, const char* path, const char* iface,
    const char* method, GVariant* args, const GVariantType* reply, int timeout_ms = 10000) {
    return g_dbus_connection_call_sync(
        bus, name, path, iface, method, args, reply, G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, nullptr);
}

// Turns a bus connection into the name of the process behind it: the bus daemon gives the pid, and
// /proc gives the name. Linux cuts that name to 15 characters. The connection must still be open,
// since the daemon no longer knows one that has left and the result is then "".
std::string process_name(GDBusConnection* bus, const std::string& unique) {
    GVariant* reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", unique.c_str()), G_VARIANT_TYPE("(u)"));
    if (!reply)
        return "";
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
    // The kernel ends the name with a newline, which would spoil a comparison with a plain name.
    while (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    return comm;
}

// A picture of the X screen's `area` as ImageMagick's import reads it.
quillbay::GObjectPtr<GdkPixbuf> x_screenshot(const std::string& display, const std::string& path, Rect area) {
    int status = -1;
    // The crop is written as width x height + x + y, so an area of 1280 by 40 at the top left
    // becomes "1280x40+0+0". +repage drops the offset that cropping leaves behind, so the
    // picture's canvas is the area alone.
    capture({ "import", "-display", display, "-window", "root", "-crop",
                std::to_string(area.width) + "x" + std::to_string(area.height) + "+" + std::to_string(area.x)
                    + "+" + std::to_string(area.y),
                "+repage", "png:" + path },
        {}, &status);
    if (status != 0)
        return {};
    return quillbay::adopt(gdk_pixbuf_new_from_file(path.c_str(), nullptr));
}

} // namespace

std::string desktop_name(DesktopKind kind) {
    switch (kind) {
    case DesktopKind::GnomeWithAppIndicator:
        return "GnomeAppIndicator";
    case DesktopKind::GnomeWithoutTray:
        return "GnomeNoTray";
    case DesktopKind::Plasma:
        return "Plasma";
    case DesktopKind::Xfce:
        return "Xfce";
    }
    // Reached only by a value outside the enumerators. Leaving out a default case lets the
    // compiler warn when a new kind has no name here.
    return "?";
}

// Starts nothing yet: it keeps the kind and makes a copy of the helper, which helper() later finds
// under the same relative path. The processes are started by the derived constructors.
Desktop::Desktop(DesktopKind kind)
    : kind_(kind)
    , program_tree_(readable_program_copy({ "tests/desktop_helper" })) { }

// The derived part is already gone when this runs, so it works only with what Desktop itself
// holds. It also cleans up after a derived constructor that threw halfway, because the Desktop
// part was complete by then.
Desktop::~Desktop() {
    // This first pass needs processes_ still filled and running: the desktop's own processes are
    // spared through it, and just the programs started for a case are ended.
    end_programs();
    // The bus daemon was pushed first and so goes last, after the panels and the compositor that
    // talk over it.
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
        // The number is read before terminate, because it is needed afterwards. A negative pid
        // addresses the process group of that number, which also reaches children that outlived
        // their parent.
        const int group = (*it)->pid();
        (*it)->terminate();
        ::kill(-group, SIGKILL);
    }
    // Whatever the bus started for the session (services it activated) goes with the user's processes.
    end_programs();
    monitor_.reset();
    if (bus_) {
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }
    processes_.clear();
}

// Starts the entry through the helper, inside the session and as its user. Without an action the
// helper passes on the program's exit status, and only 0 counts as success. With an action it is
// enough that the helper ended within 30 seconds.
bool Desktop::launch_entry(const std::string& action) {
    std::vector<std::string> argv { helper(), "launch", launcher_entry_ };
    if (!action.empty())
        argv.push_back(action);
    auto p = run(argv);
    auto status = p->wait(30s);
    return status && (*status == 0 || !action.empty());
}

std::string Desktop::helper() const {
    return *program_tree_ / "tests/desktop_helper";
}

// mkdir makes only the last level and its result is ignored, so an existing folder is fine. The
// level above is there because start has already found the helper in it.
std::string Desktop::pictures_dir() const {
    std::string dir = build_dir() + "/tests/desktops";
    mkdir(dir.c_str(), 0755);
    return dir;
}

// Builds the session's environment from nothing, taking only PATH from the test process, so the
// settings of the person running the tests stay out. HOME has a second use: end_programs
// recognises the programs of this session by it.
Env Desktop::base_env() const {
    Env env;
    env["HOME"] = home();
    env["XDG_CONFIG_HOME"] = home() + "/.config";
    env["XDG_DATA_HOME"] = home() + "/.local/share";
    env["XDG_CACHE_HOME"] = home() + "/.cache";
    env["XDG_DATA_DIRS"] = "/usr/local/share:/usr/share";
    env["XDG_RUNTIME_DIR"] = runtime_;
    env["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    env["LANG"] = "C.UTF-8";
    env["USER"] = kUser;
    // With this back end GSettings reads a plain file under XDG_CONFIG_HOME, which lets the GNOME
    // session be configured by writing that file before the Shell starts.
    env["GSETTINGS_BACKEND"] = "keyfile";
    env["NO_AT_BRIDGE"] = "1";
    env["LIBGL_ALWAYS_SOFTWARE"] = "1";
    // The address is empty until the daemon listens, so the daemon itself is started without one
    // and whatever starts later gets it.
    if (!bus_address_.empty())
        env["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
    return env;
}

// The desktops override this to add their display. run goes through it, so a program lands on the
// right compositor or X server without the caller naming one.
Env Desktop::session_env() const {
    return base_env();
}

// Values in `extra` win over the session's. The program starts in the session's home and the
// caller owns the returned process. Replacing HOME here would hide the program from end_programs.
std::unique_ptr<Process> Desktop::run(const std::vector<std::string>& argv, const Env& extra) const {
    Env env = session_env();
    for (const auto& [k, v] : extra)
        env[k] = v;
    return std::make_unique<Process>(as_user(argv), env, home());
}

// NameHasOwner only asks and does not make the bus start the service. A true answer says that the
// name is taken, not that the object behind it is served yet; Gnome::services_ready deals with
// that gap.
bool Desktop::wait_for_name(const std::string& name, std::chrono::milliseconds timeout) const {
    return wait_until(
        [&] {
            GVariant* reply
                = call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"));
            if (!reply)
                return false;
            gboolean owned = FALSE;
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
            return owned == TRUE;
        },
        timeout);
}

// Must come before anything that uses home(), runtime_ or bus_. It prepares the folders, writes
// the bus configuration, starts the daemon, connects to it, starts the monitor and installs the
// launcher entry. It throws when there is no user, no bus or no connection.
void Desktop::start_session(const std::vector<std::string>& service_files, const Env& bus_env) {
    if (!session_user())
        throw std::runtime_error("no user to run the desktop as");
    home_ = std::make_unique<TempDir>();
    own(home(), 0755);
    runtime_ = home() + "/runtime";
    // The runtime folder holds the session's sockets and must be open to its owner alone, as the
    // XDG base directory rules require.
    mkdir(runtime_.c_str(), 0700);
    own(runtime_, 0700);
    // The folder was made by the test process, which may be root, while the desktop's processes
    // run as another user and must be able to write in it.
    chmod(logs_.path().c_str(), 0777);

    // Only the desktop's own services may be started by the bus: the machine has several notification
    // servers, and one of another desktop must not answer for this one.
    const std::string services = home() + "/bus-services";
    make_dirs(services);
    // A service file that is not installed is passed over here. Its absence shows later, when
    // nobody takes the name or answers the call.
    for (const auto& file : service_files) {
        std::string from = "/usr/share/dbus-1/services/" + file;
        if (exists(from))
            write_owned(std::string(services).append("/").append(file), read_file(from));
    }
    const std::string socket = home() + "/bus";
    // The one servicedir is the folder filled above, so the system's own service files are out of
    // reach. The policy admits any user because the test process may be root while the daemon runs
    // as the session's user. The eavesdrop rules permit a listener to match messages addressed to
    // others.
    write_owned(home() + "/bus.conf",
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n  <type>session</type>\n  <listen>unix:path="
            + socket + "</listen>\n  <auth>EXTERNAL</auth>\n  <servicedir>" + services
            + "</servicedir>\n  <policy context=\"default\">\n    <allow user=\"*\"/>\n"
              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
              "    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
    // These variables go to the daemon because the services it activates inherit its environment.
    // Plasma and XFCE pass their display this way.
    Env env = base_env();
    for (const auto& [k, v] : bus_env)
        env[k] = v;
    processes_.push_back(std::make_unique<Process>(
        as_user({ "dbus-daemon", "--config-file=" + home() + "/bus.conf", "--nofork", "--nopidfile" }), env,
        logs_.path()));
    // The socket file appears once the daemon listens, so connecting earlier would fail.
    // bus_address_ is set only after this wait.
    if (!wait_until([&] { return exists(socket); }, 20s))
        throw std::runtime_error("the session bus did not start: " + processes_.back()->err());
    bus_address_ = "unix:path=" + socket;

    // MESSAGE_BUS_CONNECTION makes GLib say Hello to the daemon and receive a unique name, without
    // which no method call would be routed. A connection opened by address does not end the
    // process when the bus goes away, unlike the shared one from g_bus_get, so the destructor may
    // stop the daemon first.
    auto connect = [&] {
        GError* error = nullptr;
        GDBusConnection* c = g_dbus_connection_new_for_address_sync(bus_address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!c) {
            std::string message = error->message;
            g_error_free(error);
            throw std::runtime_error("cannot connect to the session bus: " + message);
        }
        return c;
    };
    bus_ = connect();
    // Every Notify call and every answer on the bus, as dbus-monitor prints them.
    monitor_ = std::make_unique<Process>(
        std::vector<std::string> { "dbus-monitor", "--address", bus_address_,
            "type='method_call',interface='org.freedesktop.Notifications',member='Notify'",
            "type='method_return'" },
        Env { { "PATH", "/usr/bin:/bin" } }, logs_.path());

    // The program's launcher entry, with the build's program, and its icon, as a package installs them.
    const std::string app_id { quillbay::config::kAppId };
    // The pattern replaces Exec=quillbay at the start of a line, so the Exec lines of actions
    // change too, while TryExec= is left alone. $1 puts back the newline that the match took, and
    // arguments after the program's name stay as they were.
    std::string entry = read_file(build_dir() + "/" + app_id + ".desktop");
    entry = std::regex_replace(entry, std::regex("(^|\n)Exec=quillbay"), "$1Exec=" + program());
    launcher_entry_ = home() + "/.local/share/applications/" + app_id + ".desktop";
    write_owned(launcher_entry_, entry);
    std::string icon = read_file(build_dir() + "/icons/128x128.png");
    // The same picture is stored under the application id and under the plain program name, so a
    // lookup by either one finds it.
    for (const auto& name : { app_id, std::string("quillbay") })
        write_owned(home() + "/.local/share/icons/hicolor/128x128/apps/" + name + ".png", icon);
}

// Asks the watcher for its list of items. A missing watcher and an empty tray both give an empty
// list, so callers that must tell them apart have to check the watcher's name first.
std::vector<std::string> Desktop::tray_items() const {
    std::vector<std::string> out;
    GVariant* reply = call(bus_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"),
        G_VARIANT_TYPE("(v)"), 5000);
    if (!reply)
        return out;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // The property arrives wrapped in a variant that could hold another type, and reading strings
    // from that would be an error. The "&s" below borrows from `value`, so the strings are copied
    // before it is released.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE("as"))) {
        GVariantIter iter;
        g_variant_iter_init(&iter, value);
        const char* item = nullptr;
        while (g_variant_iter_next(&iter, "&s", &item))
            out.emplace_back(item);
    }
    g_variant_unref(value);
    g_variant_unref(reply);
    return out;
}

// Finds the tray item of a process by asking the bus which pid owns each listed connection. `pid`
// must be the process that holds the connection, not a parent or wrapper of it. The first match
// wins.
std::optional<std::pair<std::string, std::string>> Desktop::tray_item_of(int pid) const {
    for (const auto& listed : tray_items()) {
        // "name", "name/path" or "name@path", as watchers list items.
        auto at = listed.find_first_of("/@");
        // ":1.42/StatusNotifierItem" splits into ":1.42" and "/StatusNotifierItem", where the
        // slash belongs to the path. In ":1.42@/a/b" the @ is only a separator and is dropped,
        // which leaves "/a/b". A bare ":1.42" gets the usual path.
        std::string service = at == std::string::npos ? listed : listed.substr(0, at);
        std::string path = at == std::string::npos ? "/StatusNotifierItem"
                                                   : listed.substr(listed[at] == '@' ? at + 1 : at);
        GVariant* reply = call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", g_variant_new("(s)", service.c_str()), G_VARIANT_TYPE("(u)"), 5000);
        // An item whose program has just left has no connection to ask about; the search goes on
        // with the next.
        if (!reply)
            continue;
        guint32 owner = 0;
        g_variant_get(reply, "(u)", &owner);
        g_variant_unref(reply);
        if (static_cast<int>(owner) == pid)
            return std::make_pair(service, path);
    }
    return std::nullopt;
}

// Presses the entry over the bus, straight at the program's menu. Gnome overrides this to go
// through the panel button instead.
bool Desktop::click_tray_menu(int pid, const std::string& label) {
    auto item = tray_item_of(pid);
    return item && click_tray_item(bus_, { item->first, item->second }, label);
}

// Reads the monitor's whole output again on each call and pairs Notify calls with their replies,
// oldest call first. An error reply is not a method return, so such a call counts as unanswered.
// The notifications that Gnome::services_ready sends to test the service are in the list as well.
std::vector<SeenNotification> Desktop::notifications() const {
    struct Call {
        std::string sender, serial;
        std::vector<std::string> strings;
        std::string answered_by;
    };
    std::vector<Call> calls;
    std::istringstream lines(monitor_ ? monitor_->out() : std::string());
    static const std::regex call_line("^method call .* sender=(\\S+) -> .* serial=(\\d+) .*member=Notify");
    static const std::regex return_line(
        "^method return .* sender=(\\S+) -> destination=(\\S+) .*reply_serial=(\\d+)");
    // Exactly three spaces mark a direct argument of the call. Strings inside the actions or hints
    // are indented further and do not match.
    static const std::regex string_line("^   string \"(.*)\"$");
    Call* current = nullptr;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, call_line)) {
            calls.push_back({ m[1], m[2], {}, "" });
            // Points into the vector, which may move its elements when it grows, so it is set
            // again after each push.
            current = &calls.back();
        } else if (std::regex_search(line, m, return_line)) {
            current = nullptr;
            // Serial numbers are counted per connection, so the sender has to match too. A call
            // from :1.7 with serial 12 is answered by a return to destination :1.7 with
            // reply_serial 12, and the sender of that return is the server.
            for (auto& c : calls) {
                if (c.sender == m[2] && c.serial == m[3] && c.answered_by.empty())
                    c.answered_by = m[1];
            }
        } else if (current && std::regex_search(line, m, string_line)) {
            current->strings.push_back(m[1]);
        } else if (!line.starts_with(" ")) {
            // An unindented line starts another message, so strings after it are not this call's.
            // Indented lines of other types, such as numbers and arrays, leave the call open.
            current = nullptr;
        }
    }
    std::vector<SeenNotification> out;
    for (const auto& c : calls) {
        // Strings in order: application, icon, summary, body (hints' strings come later, indented deeper).
        SeenNotification s;
        // The replaced id between the application and the icon is a number and not counted, which
        // puts the summary at index 2 and the body at 3. A call with fewer strings is still
        // listed, with both texts empty.
        if (c.strings.size() >= 4) {
            s.summary = c.strings[2];
            s.body = c.strings[3];
        }
        s.answered = !c.answered_by.empty();
        // The process names are looked up now, not when the message passed, so a program that has
        // ended since then gives an empty name.
        if (s.answered)
            s.server_process = process_name(bus_, c.answered_by);
        s.sender_process = process_name(bus_, c.sender);
        out.push_back(s);
    }
    return out;
}

// Removes the program's settings, data and cache, so the next case starts as on a first run. The
// launcher entry and the icons lie in other folders and stay. `app_id` must not be empty, or the
// whole base folders would go.
void Desktop::forget_program_state(const std::string& app_id) const {
    for (const char* base : { "/.config/", "/.local/share/", "/.cache/" })
        capture({ "rm", "-rf", home() + base + app_id });
}

void Desktop::end_programs() const {
    // The desktop's processes are the ones this fixture started (and their children); every other process
    // of the user whose environment points at this session's home was started for a case.
    std::vector<int> keep;
    for (const auto& p : processes_) {
        for (int pid : descendants(p->pid()))
            keep.push_back(pid);
    }
    // The home folder is made for this session alone, so this one entry tells its processes from
    // those of the real user or of another test run.
    const std::string marker = "HOME=" + home();
    DIR* d = opendir("/proc");
    if (!d)
        return;
    while (dirent* e = readdir(d)) {
        int pid = std::atoi(e->d_name);
        // atoi gives 0 for entries such as "self" or "meminfo", which are not processes.
        if (pid <= 0 || std::find(keep.begin(), keep.end(), pid) != keep.end())
            continue;
        std::string environ_text = read_file("/proc/" + std::to_string(pid) + "/environ");
        std::string_view view(environ_text);
        bool ours = false;
        // The text holds entries separated by zero bytes, and whole entries are compared. With a
        // marker of HOME=/tmp/a, neither HOME=/tmp/ab nor XDG_CONFIG_HOME=/tmp/a counts. The last
        // entry may lack its zero byte; substr then takes the rest and `at` moves to the end.
        for (size_t at = 0; at < view.size();) {
            size_t end = view.find('\0', at);
            if (view.substr(at, end - at) == marker) {
                ours = true;
                break;
            }
            at = end == std::string_view::npos ? view.size() : end + 1;
        }
        // The test process is excluded in case its own environment carries the same home.
        if (ours && pid != getpid())
            ::kill(pid, SIGKILL);
    }
    closedir(d);
}

namespace {

// ---------------------------------------------------------------------------------------------------------
// GNOME Shell on Wayland. A small user extension turns the Shell's unsafe mode on, which opens its Eval and
// Screenshot interfaces to the test.
class Gnome : public Desktop {
public:
    // Writes the extension and the settings before the Shell starts, as the Shell reads them while
    // starting. It then waits in stages: the bus name, the extension, the notification service,
    // the tray watcher if there is one, and the end of the overview. The first four throw on a
    // timeout; the overview waits do not.
    explicit Gnome(DesktopKind kind)
        : Desktop(kind) {
        start_session({ "org.gnome.Shell.Notifications.service" }, {});
        // The folder's name has to equal the uuid in metadata.json, or the Shell does not load the
        // extension.
        const std::string ext = home() + "/.local/share/gnome-shell/extensions/unsafe@quillbay.test";
        write_owned(ext + "/metadata.json",
            R"({"uuid":"unsafe@quillbay.test","name":"unsafe","description":"tests","shell-version":["43"]})");
        write_owned(ext + "/extension.js",
            "function init() {}\nfunction enable() { global.context.unsafe_mode = true; }\n"
            "function disable() { global.context.unsafe_mode = false; }\n");
        // This list is the only difference between the two GNOME kinds when they start: with the
        // AppIndicator extension there is a tray, without it there is none.
        std::string enabled = kind == DesktopKind::GnomeWithAppIndicator
            ? "['unsafe@quillbay.test', 'ubuntu-appindicators@ubuntu.com']"
            : "['unsafe@quillbay.test']";
        // The keyfile back end of GSettings, set before the Shell reads it.
        write_owned(home() + "/.config/glib-2.0/settings/keyfile",
            "[org/gnome/shell]\nenabled-extensions=" + enabled
                + "\nwelcome-dialog-last-shown-version='999'\n"
                  "[org/gnome/desktop/interface]\nenable-animations=false\n");
        // shell_env and not session_env, because the latter names the Wayland socket that the
        // Shell has yet to create.
        Env env = shell_env();
        processes_.push_back(std::make_unique<Process>(
            as_user({ "gnome-shell", "--headless", "--wayland", "--virtual-monitor", "1280x800" }), env,
            logs_.path()));
        if (!wait_for_name("org.gnome.Shell", 60s))
            throw std::runtime_error("GNOME Shell did not start: " + processes_.back()->err());
        // Eval is refused until the extension has switched unsafe mode on, so eval gives "" at
        // first and "true" once it is in force. The steps below that use eval depend on this.
        if (!wait_until([&] { return eval("global.context.unsafe_mode") == "true"; }, 30s))
            throw std::runtime_error("GNOME Shell did not enable the test's extension");
        if (!services_ready())
            throw std::runtime_error("GNOME's notification service answers no notification");
        if (kind == DesktopKind::GnomeWithAppIndicator
            && !wait_for_name("org.kde.StatusNotifierWatcher", 30s))
            throw std::runtime_error("the AppIndicator extension took no watcher name");
        // Leave the overview the Shell starts in, once its start-up animation is over.
        wait_until([&] { return eval("Main.layoutManager._startingUp") == "false"; }, 30s);
        // Each round asks the Shell to leave the overview, gives it 300 ms and looks again, since
        // a request made too early may have no effect.
        wait_until(
            [&] {
                eval("Main.overview.hide(); true");
                pump_for(300ms);
                return eval("Main.overview.visible") == "false";
            },
            20s);
    }

    bool has_tray() const override { return kind_ == DesktopKind::GnomeWithAppIndicator; }

    // The Shell's notification service, as a session has it running: started by the bus under its own
    // name, once (a second copy beside it takes the freedesktop name without serving the object behind it,
    // and every later notification is refused with "Object does not exist"), and started again should it
    // have ended since the last case. It takes its name before it serves the object: it is ready once one
    // of the test's own notifications is answered, twice apart.
    bool services_ready() override {
        // Sends a real notification that expires after one millisecond. The two null pointers
        // stand for empty lists of actions and hints. Any reply counts as an answer; an error or a
        // timeout does not.
        auto answered = [&] {
            GVariant* reply = call(bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                "org.freedesktop.Notifications", "Notify",
                g_variant_new("(susssasa{sv}i)", "prueba", 0u, "", "Prueba", "", nullptr, nullptr, 1),
                G_VARIANT_TYPE("(u)"));
            if (reply)
                g_variant_unref(reply);
            return reply != nullptr;
        };
        return wait_until(
            [&] {
                // Asking for a service that already runs starts no second copy, so this can be
                // repeated in each round.
                if (GVariant* started = call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus", "StartServiceByName",
                        g_variant_new("(su)", "org.gnome.Shell.Notifications", 0u), G_VARIANT_TYPE("(u)")))
                    g_variant_unref(started);
                // The comma runs pump_for and then yields the second answer. The two seconds are
                // spent only after a first success, and a failure at any point sends the whole
                // check round again within the 40 seconds.
                return wait_for_name("org.freedesktop.Notifications", 5s) && answered()
                    && (pump_for(2s), answered());
            },
            40s);
    }

    Env session_env() const override {
        Env env = shell_env();
        // The runtime folder is new, so the Shell's first socket in it gets this name.
        env["WAYLAND_DISPLAY"] = "wayland-0";
        env["GDK_BACKEND"] = "wayland";
        return env;
    }

    // The Shell's Eval: the JSON text of the result, "" on failure.
    std::string eval(const std::string& script) const {
        // The reply holds a success flag and a text, and the text is used only when the flag is
        // set. A script that throws, a refused call and a Shell that is gone all give "", so
        // callers compare with the exact text they expect.
        GVariant* reply = call(bus_, "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "Eval",
            g_variant_new("(s)", script.c_str()), G_VARIANT_TYPE("(bs)"));
        if (!reply)
            return "";
        gboolean ok = FALSE;
        const char* out = nullptr;
        g_variant_get(reply, "(b&s)", &ok, &out);
        std::string text = ok ? out : "";
        g_variant_unref(reply);
        return text;
    }

    // The Shell itself launches the entry, with its own context and the current server time, so
    // the new window may take the focus. launch returns true by itself, while launch_action
    // returns nothing and needs the added "true". The action is placed between single quotes and
    // must not contain one.
    bool launch_entry(const std::string& action) override {
        std::string js = "const Gio = imports.gi.Gio; const info = Gio.DesktopAppInfo.new_from_filename('"
            + launcher_entry_
            + "'); const ctx = global.create_app_launch_context(global.display.get_current_time_roundtrip(), "
              "-1); ";
        js += action.empty() ? "info.launch([], ctx);" : "info.launch_action('" + action + "', ctx); true;";
        return eval(js) == "true";
    }

    std::vector<DesktopWindow> windows(const std::string& app) override {
        std::string js = "JSON.stringify(global.get_window_actors().map(a => a.meta_window).map(w => {"
                         " const r = w.get_frame_rect();"
                         " const t = imports.gi.Shell.WindowTracker.get_default().get_window_app(w);"
                         " return { app: w.get_gtk_application_id() || w.get_wm_class() || '',"
                         " cls: w.get_wm_class() || '', title: w.get_title() || '',"
                         " x: r.x, y: r.y, width: r.width, height: r.height, minimized: w.minimized,"
                         " focused: w.has_focus(), appid: t ? t.get_id() : '' }; }))";
        std::vector<DesktopWindow> out;
        // The script already returns JSON as a string, and Eval encodes that string once more, so
        // two parses are needed. With exceptions off, a failed eval gives a value that is not a
        // string, and the result is an empty list.
        auto outer = nlohmann::json::parse(eval(js), nullptr, false);
        if (!outer.is_string())
            return out;
        auto list = nlohmann::json::parse(outer.get<std::string>(), nullptr, false);
        if (!list.is_array())
            return out;
        for (const auto& w : list) {
            if (w.value("app", "") != app && w.value("cls", "") != app)
                continue;
            DesktopWindow d;
            d.app = app;
            d.title = w.value("title", "");
            d.frame = { w.value("x", 0), w.value("y", 0), w.value("width", 0), w.value("height", 0) };
            d.minimized = w.value("minimized", false);
            d.focused = w.value("focused", false);
            // The Shell draws a window's icon from the launcher entry it matched the window with.
            d.has_icon = w.value("appid", "") == app + ".desktop";
            out.push_back(d);
        }
        return out;
    }

    // `what` is a JavaScript expression applied to each matching window as `w`. True means that at
    // least one window matched, not that the window has already changed, so callers have to wait
    // for the effect.
    bool act(const std::string& app, const std::string& what) {
        std::string js = "const ws = global.get_window_actors().map(a => a.meta_window).filter(w =>"
                         " (w.get_gtk_application_id() || w.get_wm_class()) === '"
            + app + "'); ws.forEach(w => " + what + "); ws.length > 0";
        return eval(js) == "true";
    }
    // The item is looked up once and the script is then repeated for up to 15 seconds. For the
    // connection :1.42 and the path /StatusNotifierItem the button's key is
    // "appindicator-:1.42@/StatusNotifierItem". An absent label also makes the script throw, so it
    // ends in false after the full wait.
    bool click_tray_menu(int pid, const std::string& label) override {
        auto item = tray_item_of(pid);
        if (!item)
            return false;
        // The extension's own button for the item: its menu opened and the entry activated, as a click does.
        const std::string key = "appindicator-" + item->first + "@" + item->second;
        std::string js = "const b = Main.panel.statusArea['" + key
            + "']; if (!b) throw new Error('no button');"
              " b.menu.open(); const i = b.menu._getMenuItems().find(i => i.label && i.label.text === '"
            + label
            + "'); if (!i) throw new Error('no entry');"
              // The extension reads the time of the click from its event: a button release of now.
              " const C = imports.gi.Clutter; const e = C.Event.new(C.EventType.BUTTON_RELEASE);"
              " e.set_time(global.display.get_current_time_roundtrip()); i.activate(e); true";
        // The button comes a moment after the item's registration; until then the script throws before
        // it presses anything.
        return wait_until([&] { return eval(js) == "true"; }, 15s);
    }
    bool minimize(const std::string& app) override { return act(app, "w.minimize()"); }
    // delete asks the program to close its window, as the title bar's button does; the program may
    // hide it or keep it open.
    bool close(const std::string& app) override { return act(app, "w.delete(global.get_current_time())"); }

    quillbay::GObjectPtr<GdkPixbuf> screenshot(const std::string& path, Rect area) override {
        // The Shell writes the file as the session's user.
        const std::string shot = runtime_ + "/shot.png";
        // Removing the last shot keeps an old picture from passing for the new one. The test
        // process then copies the file to `path`, where the session's user may have no right to
        // write.
        unlink(shot.c_str());
        GVariant* reply = call(bus_, "org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot",
            "org.gnome.Shell.Screenshot", "ScreenshotArea",
            g_variant_new("(iiiibs)", area.x, area.y, area.width, area.height, FALSE, shot.c_str()),
            G_VARIANT_TYPE("(bs)"));
        if (!reply)
            return {};
        g_variant_unref(reply);
        write_file(path, read_file(shot));
        return quillbay::adopt(gdk_pixbuf_new_from_file(path.c_str(), nullptr));
    }
    // The top 32 pixels of the 1280 by 800 virtual monitor, where the Shell's panel is. It has to
    // follow the size given to --virtual-monitor.
    Rect tray_strip() const override { return { 0, 0, 1280, 32 }; }

private:
    // Shared by the Shell and its clients. It needs start_session to have run, because
    // bus_address_ is empty until then.
    Env shell_env() const {
        Env env = base_env();
        env["XDG_SESSION_TYPE"] = "wayland";
        env["XDG_CURRENT_DESKTOP"] = "GNOME";
        env["XDG_SESSION_DESKTOP"] = "gnome";
        // The Shell insists on reaching a system bus; the session's own serves, with nothing on it.
        env["DBUS_SYSTEM_BUS_ADDRESS"] = bus_address_;
        return env;
    }
};

// ---------------------------------------------------------------------------------------------------------
// KDE Plasma on Wayland: KWin's virtual back end, kded5 (the tray's watcher) and plasmashell (panel, tray,
// notifications). Window state and actions go through KWin's scripting, which reports back to an object
// the test serves on the session bus.
class Plasma : public Desktop {
public:
    // Each part is started only after the one before it has taken its bus name: KWin provides the
    // display, kded5 the tray's watcher, and plasmashell is a client of both. The bus gets the
    // Wayland variables before KWin exists, since a daemon's environment is fixed when it starts.
    Plasma()
        : Desktop(DesktopKind::Plasma) {
        // Services the bus starts are Wayland clients of the compositor, like the shell.
        start_session({ "org.kde.kglobalaccel.service", "org.kde.ActivityManager.service" },
            { { "QT_QPA_PLATFORM", "wayland" }, { "WAYLAND_DISPLAY", "wayland-0" },
                { "XDG_CURRENT_DESKTOP", "KDE" }, { "XDG_SESSION_TYPE", "wayland" },
                { "KDE_FULL_SESSION", "true" }, { "KDE_SESSION_VERSION", "5" } });
        // The packaged KWin carries a capability a sandbox may refuse; an exact copy without it runs.
        const std::string bin = home() + "/bin";
        make_dirs(bin);
        capture({ "cp", "/usr/bin/kwin_wayland", bin + "/kwin_wayland" });
        own(bin + "/kwin_wayland", 0755);
        // Needs bus_, and has to come before the first script, which would otherwise have nobody
        // to report to.
        register_probe();

        Env env = plasma_env();
        // KWin otherwise grants its screenshot interface only to authorised programs, and the
        // test's own bus connection is not one of them.
        env["KWIN_SCREENSHOT_NO_PERMISSION_CHECKS"] = "1";
        processes_.push_back(
            std::make_unique<Process>(as_user({ bin + "/kwin_wayland", "--virtual", "--width", "1280",
                                          "--height", "800", "--no-lockscreen", "--socket", "wayland-0" }),
                env, logs_.path()));
        if (!wait_for_name("org.kde.KWin", 60s))
            throw std::runtime_error("KWin did not start: " + processes_.back()->err());
        // Now that KWin has its socket, the rest of the desktop can be pointed at it.
        Env clients = session_env();
        processes_.push_back(std::make_unique<Process>(as_user({ "kded5" }), clients, logs_.path()));
        if (!wait_for_name("org.kde.StatusNotifierWatcher", 60s))
            throw std::runtime_error("kded5 took no watcher name: " + processes_.back()->err());
        processes_.push_back(
            std::make_unique<Process>(as_user({ "plasmashell", "--no-respawn" }), clients, logs_.path()));
        if (!wait_for_name("org.freedesktop.Notifications", 90s))
            throw std::runtime_error("plasmashell took no notification name: " + processes_.back()->err());
        // The panel registers as a tray host a moment after it appears.
        wait_until([&] { return host_registered(); }, 60s);
    }

    // Runs before ~Desktop closes bus_. The registered object holds a pointer to this instance, so
    // a report that came in later would reach a destroyed object.
    ~Plasma() override {
        if (probe_registration_)
            g_dbus_connection_unregister_object(bus_, probe_registration_);
    }

    Env session_env() const override {
        Env env = plasma_env();
        env["WAYLAND_DISPLAY"] = "wayland-0";
        env["QT_QPA_PLATFORM"] = "wayland";
        env["GDK_BACKEND"] = "wayland";
        return env;
    }

    // A KWin script cannot return a value, so it sends the window list as JSON to the probe, and
    // script() hands over that text. It is encoded once, so one parse is enough. Without a report
    // the text is empty, the parse gives no array and the list is empty.
    std::vector<DesktopWindow> windows(const std::string& app) override {
        auto list
            = nlohmann::json::parse(script("callDBus('org.quillbay.TestProbe', '/probe', "
                                           "'org.quillbay.TestProbe', 'Report', JSON.stringify("
                                           "workspace.clientList().map(c => ({ app: '' + c.resourceClass,"
                                           " file: '' + c.desktopFileName, title: '' + c.caption,"
                                           " x: c.frameGeometry.x, y: c.frameGeometry.y,"
                                           " width: c.frameGeometry.width, height: c.frameGeometry.height,"
                                           " minimized: c.minimized, focused: c.active,"
                                           " icon: !!c.icon }))));"),
                nullptr, false);
        std::vector<DesktopWindow> out;
        if (!list.is_array())
            return out;
        for (const auto& w : list) {
            if (w.value("app", "") != app)
                continue;
            DesktopWindow d;
            d.app = app;
            d.title = w.value("title", "");
            d.frame = { w.value("x", 0), w.value("y", 0), w.value("width", 0), w.value("height", 0) };
            d.minimized = w.value("minimized", false);
            d.focused = w.value("focused", false);
            // Decided by the launcher entry that KWin tied to the window, since that entry names
            // the icon. The script's own `icon` value is not used for this.
            d.has_icon = w.value("file", "") == app;
            out.push_back(d);
        }
        return out;
    }
    // `what` is applied to each matching window as `c`, and the script reports how many there
    // were. Two windows give "2" and so true; "0" and a missing report give false.
    bool act(const std::string& app, const std::string& what) {
        std::string reply = script("const cs = workspace.clientList().filter(c => c.resourceClass == '" + app
            + "'); cs.forEach(c => " + what
            + "); callDBus('org.quillbay.TestProbe', '/probe', 'org.quillbay.TestProbe', 'Report', "
              "'' + cs.length);");
        return !reply.empty() && reply != "0";
    }
    bool minimize(const std::string& app) override { return act(app, "c.minimized = true"); }
    bool close(const std::string& app) override { return act(app, "c.closeWindow()"); }

    // KWin sends raw pixels through a pipe and describes them in the reply. The 0 passed for the
    // handle is an index into the descriptor list, not a descriptor.
    quillbay::GObjectPtr<GdkPixbuf> screenshot(const std::string& path, Rect area) override {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return {};
        GUnixFDList* list = g_unix_fd_list_new_from_array(&fds[1], 1); // takes the write end
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&options, "{sv}", "native-resolution", g_variant_new_boolean(TRUE));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(bus_, "org.kde.KWin",
            "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2", "CaptureArea",
            g_variant_new("(iiuua{sv}h)", area.x, area.y, static_cast<guint>(area.width),
                static_cast<guint>(area.height), &options, 0),
            G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 10000, list, nullptr, nullptr, &error);
        // Closes this process's write end, and must come before the reading. While it stayed open
        // the pipe would never report its end and the loop below would wait for ever.
        g_object_unref(list);
        if (!reply) {
            g_clear_error(&error);
            close_fd(fds[0]);
            return {};
        }
        std::string data;
        char buffer[65536];
        ssize_t n;
        // The reply may come before the pixels are complete, so reading goes on until KWin closes
        // its end.
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
            data.append(buffer, static_cast<size_t>(n));
        close_fd(fds[0]);
        GVariant* results = g_variant_get_child_value(reply, 0);
        guint width = 0, height = 0, stride = 0;
        g_variant_lookup(results, "width", "u", &width);
        g_variant_lookup(results, "height", "u", &height);
        g_variant_lookup(results, "stride", "u", &stride);
        g_variant_unref(results);
        g_variant_unref(reply);
        // A key missing from the reply leaves its number at 0. Too little data is refused as well,
        // as the loop would read past its end: 1280 by 48 pixels with a stride of 5120 need 245760
        // bytes.
        if (width == 0 || height == 0 || data.size() < static_cast<size_t>(stride) * height)
            return {};
        // QImage's ARGB32 (premultiplied) is B, G, R, A in memory on this machine.
        auto image = quillbay::adopt(
            gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, static_cast<int>(width), static_cast<int>(height)));
        guchar* pixels = gdk_pixbuf_get_pixels(image.get());
        // The two images have different row lengths, and the pixbuf may pad its rows, so each side
        // uses its own stride.
        const int out_stride = gdk_pixbuf_get_rowstride(image.get());
        for (guint y = 0; y < height; ++y) {
            for (guint x = 0; x < width; ++x) {
                // Four bytes per pixel come in and three go out. With strides of 5120 and 3840,
                // the pixel at x 2, y 1 is read at 5128 and written at 3846. Red and blue change
                // places and alpha is dropped.
                const auto* p
                    = reinterpret_cast<const guchar*>(data.data()) + size_t { y } * stride + size_t { x } * 4;
                guchar* q = pixels + size_t { y } * static_cast<size_t>(out_stride) + size_t { x } * 3;
                q[0] = p[2];
                q[1] = p[1];
                q[2] = p[0];
            }
        }
        gdk_pixbuf_save(image.get(), path.c_str(), "png", nullptr, nullptr);
        return image;
    }
    // The panel is at the bottom here, so the strip starts at y 752 of the 800 given to KWin.
    Rect tray_strip() const override { return { 0, 800 - 48, 1280, 48 }; }

private:
    static void close_fd(int fd) { ::close(fd); }

    Env plasma_env() const {
        Env env = base_env();
        env["XDG_SESSION_TYPE"] = "wayland";
        env["XDG_CURRENT_DESKTOP"] = "KDE";
        env["KDE_FULL_SESSION"] = "true";
        env["KDE_SESSION_VERSION"] = "5";
        env["QT_QPA_PLATFORM"] = "wayland";
        return env;
    }

    // Tells whether something draws the watcher's items. kded5 only keeps the list, so without a
    // host an item could be registered and still not be seen. A missing watcher or a value of
    // another type counts as no.
    bool host_registered() const {
        GVariant* reply = call(bus_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
            "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
            G_VARIANT_TYPE("(v)"), 5000);
        if (!reply)
            return false;
        GVariant* v = nullptr;
        g_variant_get(reply, "(v)", &v);
        bool yes = g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
        g_variant_unref(v);
        g_variant_unref(reply);
        return yes;
    }

    // Serves the object to which KWin's scripts report. The object is registered before the name
    // is requested, so the name is not visible without it. Reports are delivered through GLib's
    // main context and arrive only while that is being run.
    void register_probe() {
        static const char* xml = "<node><interface name='org.quillbay.TestProbe'><method name='Report'>"
                                 "<arg type='s' direction='in'/></method></interface></node>";
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vtable
            = { [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                    GDBusMethodInvocation* invocation, gpointer data) {
                   const char* text = nullptr;
                   g_variant_get(params, "(&s)", &text);
                   static_cast<Plasma*>(data)->reports_.emplace_back(text ? text : "");
                   g_dbus_method_invocation_return_value(invocation, nullptr);
               },
                  nullptr, nullptr, {} };
        probe_registration_ = g_dbus_connection_register_object(
            bus_, "/probe", info->interfaces[0], &vtable, this, nullptr, nullptr);
        // The registration holds its own reference to the interface's description, so this one can
        // go.
        g_dbus_node_info_unref(info);
        g_bus_own_name_on_connection(
            bus_, "org.quillbay.TestProbe", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
    }

    // Runs a KWin script that ends by reporting one text to the probe; that text, "" without a report.
    std::string script(const std::string& body) {
        // The number goes on counting across instances, giving names such as quillbaytest1 and
        // quillbaytest2, so KWin does not take a new script for one it has already loaded.
        static int counter = 0;
        const std::string plugin = "quillbaytest" + std::to_string(++counter);
        const std::string file = home() + "/" + plugin + ".js";
        write_owned(file, body);
        // Emptied before the script can run, so that the first entry afterwards is not an answer
        // received for an earlier one.
        reports_.clear();
        GVariant* loaded = call(bus_, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "loadScript",
            g_variant_new("(ss)", file.c_str(), plugin.c_str()), G_VARIANT_TYPE("(i)"));
        if (!loaded)
            return "";
        gint32 id = -1;
        g_variant_get(loaded, "(i)", &id);
        g_variant_unref(loaded);
        (void)id;
        // start() runs every script loaded and not yet running: this one.
        GVariant* ran
            = call(bus_, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "start", nullptr, nullptr);
        if (ran)
            g_variant_unref(ran);
        // Waiting also lets the probe's callback run, which fills reports_. A script that fails
        // before its last line never reports, and costs the full ten seconds.
        wait_until([&] { return !reports_.empty(); }, 10s);
        // Done whether or not a report came, so that scripts do not pile up in KWin.
        GVariant* gone = call(bus_, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "unloadScript",
            g_variant_new("(s)", plugin.c_str()), nullptr);
        if (gone)
            g_variant_unref(gone);
        return reports_.empty() ? "" : reports_.front();
    }

    // 0 while nothing is registered, which the destructor checks.
    guint probe_registration_ = 0;
    std::vector<std::string> reports_;
};

// ---------------------------------------------------------------------------------------------------------
// XFCE on Xvfb: xfwm4 without its compositor, xfce4-panel with its default layout (the tray in the top
// panel), xfce4-notifyd started by the bus when the first notification comes.
class Xfce : public Desktop {
public:
    // The X server is a member and so is up before the body runs, and its display can be handed to
    // the bus for the services it starts. The window manager comes before the panel. The
    // notification server is not waited for, as the bus starts it on demand.
    Xfce()
        : Desktop(DesktopKind::Xfce)
        , x_(1280, 800) {
        start_session({ "org.xfce.Xfconf.service", "org.xfce.xfce4-notifyd.Notifications.service" },
            { { "DISPLAY", x_.display() } });
        // The default panel layout as the user's own, which skips the first start's question.
        write_owned(home() + "/.config/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml",
            read_file("/etc/xdg/xfce4/panel/default.xml"));
        Env env = session_env();
        processes_.push_back(
            std::make_unique<Process>(as_user({ "xfwm4", "--compositor=off" }), env, logs_.path()));
        // A window manager announces itself by setting this property on the root window. xprop
        // prints "not found." without it and a "window id" with it, so both tests have to agree
        // before the panel is started.
        if (!wait_until(
                [&] {
                    return !capture(
                               { "xprop", "-display", x_.display(), "-root", "_NET_SUPPORTING_WM_CHECK" })
                                .ends_with("not found.")
                        && capture({ "xprop", "-display", x_.display(), "-root", "_NET_SUPPORTING_WM_CHECK" })
                               .find("window id")
                        != std::string::npos;
                },
                30s))
            throw std::runtime_error("xfwm4 did not start: " + processes_.back()->err());
        processes_.push_back(std::make_unique<Process>(as_user({ "xfce4-panel" }), env, logs_.path()));
        if (!wait_for_name("org.kde.StatusNotifierWatcher", 60s))
            throw std::runtime_error("xfce4-panel's tray took no watcher name: " + processes_.back()->err());
    }

    Env session_env() const override {
        Env env = base_env();
        env["DISPLAY"] = x_.display();
        env["GDK_BACKEND"] = "x11";
        env["XDG_SESSION_TYPE"] = "x11";
        env["XDG_CURRENT_DESKTOP"] = "XFCE";
        return env;
    }

    // Finds the windows by class name with xdotool and reads their state from xprop's text, one
    // window at a time. A window that disappears in between lacks the expected text or gives no
    // info, and is left out.
    std::vector<DesktopWindow> windows(const std::string& app) override {
        std::vector<DesktopWindow> out;
        const std::string active = capture({ "xdotool", "getactivewindow" }, { { "DISPLAY", x_.display() } });
        std::string ids = capture(
            { "xdotool", "search", "--classname", "^" + app + "$" }, { { "DISPLAY", x_.display() } });
        std::istringstream lines(ids);
        for (std::string line; std::getline(lines, line);) {
            if (line.empty())
                continue;
            const std::string& id = line;
            std::string state = capture({ "xprop", "-display", x_.display(), "-id", id, "_NET_WM_STATE",
                "WM_STATE", "_NET_WM_ICON", "_NET_WM_NAME", "_NET_FRAME_EXTENTS" });
            // Only client windows the manager handles and that are not withdrawn (hidden by the program).
            if (state.find("WM_STATE(WM_STATE)") == std::string::npos
                || state.find("window state: Withdrawn") != std::string::npos)
                continue;
            auto info = window_info(x_.display(), std::stoul(id));
            if (!info)
                continue;
            DesktopWindow d;
            d.app = app;
            std::smatch m;
            if (std::regex_search(state, m, std::regex("_NET_WM_NAME\\(UTF8_STRING\\) = \"([^\"]*)\"")))
                d.title = m[1];
            // The property lists left, right, top and bottom. A client area at 100,80 of 600 by
            // 400 with extents 4, 4, 24, 4 gives a frame at 96,56 of 608 by 428. Without the
            // property the extents stay 0 and the frame is the client area.
            int left = 0, right = 0, top = 0, bottom = 0;
            if (std::regex_search(state, m,
                    std::regex("_NET_FRAME_EXTENTS\\(CARDINAL\\) = (\\d+), (\\d+), (\\d+), (\\d+)"))) {
                left = std::stoi(m[1]);
                right = std::stoi(m[2]);
                top = std::stoi(m[3]);
                bottom = std::stoi(m[4]);
            }
            d.frame
                = { info->x - left, info->y - top, info->width + left + right, info->height + top + bottom };
            // Either sign is enough: the hint that the window manager sets on hidden windows, or
            // the older iconic state.
            d.minimized = state.find("_NET_WM_STATE_HIDDEN") != std::string::npos
                || state.find("window state: Iconic") != std::string::npos;
            d.focused = active == id;
            // GTK gives the icon as _NET_WM_ICON where the window manager lists that hint as supported,
            // else as a pixmap in WM_HINTS (as it does under xfwm4).
            const std::string icon
                = capture({ "xprop", "-display", x_.display(), "-id", id, "_NET_WM_ICON", "WM_HINTS" });
            // xprop prints the properties in the order asked, so a window with an icon of its own
            // starts the text with it. Otherwise the text starts with a "not found" line and the
            // pixmap hint decides.
            d.has_icon = icon.starts_with("_NET_WM_ICON(CARDINAL) =")
                || icon.find("bitmap id # to use for icon:") != std::string::npos;
            out.push_back(d);
        }
        return out;
    }
    bool minimize(const std::string& app) override {
        bool any = false;
        for (const auto& id : ids(app)) {
            // Starts as a failure, so only a reported 0 counts. The loop goes on after a failure,
            // and one minimized window is enough for true.
            int status = -1;
            capture({ "xdotool", "windowminimize", id }, { { "DISPLAY", x_.display() } }, &status);
            any = any || status == 0;
        }
        return any;
    }
    bool close(const std::string& app) override {
        bool any = false;
        // The request stands on the left of || so that it is sent to each window; the other way
        // round, the first success would skip the rest.
        for (const auto& id : ids(app))
            any = send_close_request(x_.display(), std::stoul(id)) || any;
        return any;
    }
    quillbay::GObjectPtr<GdkPixbuf> screenshot(const std::string& path, Rect area) override {
        return x_screenshot(x_.display(), path, area);
    }
    // The top 40 pixels of the Xvfb screen, where the default layout has the panel with the tray.
    Rect tray_strip() const override { return { 0, 0, 1280, 40 }; }

private:
    // The same choice of windows as in windows(), without the details. Withdrawn windows are left
    // out, since a program keeps some that it does not show and that must not be minimized or
    // closed.
    std::vector<std::string> ids(const std::string& app) const {
        std::vector<std::string> out;
        std::string text = capture(
            { "xdotool", "search", "--classname", "^" + app + "$" }, { { "DISPLAY", x_.display() } });
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            std::string state = capture({ "xprop", "-display", x_.display(), "-id", line, "WM_STATE" });
            if (!line.empty() && state.find("WM_STATE(WM_STATE)") != std::string::npos
                && state.find("window state: Withdrawn") == std::string::npos)
                out.push_back(line);
        }
        return out;
    }
    Xvfb x_;
};

// Names the first absent tool, or gives "" when all are there, which callers read as nothing
// lacking.
std::string missing(const std::vector<std::string>& tools) {
    for (const auto& tool : tools) {
        if (!on_path(tool))
            return tool + " is not installed (scripts/install-deps.sh test installs it)";
    }
    return "";
}

} // namespace

// Gives null both when the machine lacks something and when the desktop failed to start;
// `cannot_run` tells the two apart, so a test can skip in the first case and fail in the second.
// Both pointers may be null, and `why` is written only on failure.
std::unique_ptr<Desktop> Desktop::start(DesktopKind kind, std::string* why, bool* cannot_run) {
    // Set before the checks, so that the return for something lacking already carries the right
    // answer.
    if (cannot_run)
        *cannot_run = true;
    std::string lack;
    switch (kind) {
    case DesktopKind::GnomeWithAppIndicator:
        lack = missing({ "gnome-shell", "gjs", "Xwayland" });
        if (lack.empty() && !exists("/usr/share/gnome-shell/extensions/ubuntu-appindicators@ubuntu.com"))
            lack = "the AppIndicator extension is not installed (gnome-shell-extension-appindicator)";
        break;
    case DesktopKind::GnomeWithoutTray:
        lack = missing({ "gnome-shell", "gjs", "Xwayland" });
        break;
    case DesktopKind::Plasma:
        lack = missing({ "kwin_wayland", "kded5", "plasmashell" });
        if (lack.empty() && !exists("/usr/share/plasma/shells/org.kde.plasma.desktop"))
            lack = "Plasma's desktop shell is not installed (plasma-desktop)";
        break;
    case DesktopKind::Xfce:
        lack = missing({ "Xvfb", "xfwm4", "xfce4-panel", "xdotool", "xprop", "import" });
        // The notification server is started by the bus, from outside PATH.
        if (lack.empty()
            && !exists("/usr/share/dbus-1/services/org.xfce.xfce4-notifyd.Notifications.service"))
            lack = "xfce4-notifyd is not installed (scripts/install-deps.sh test installs it)";
        if (lack.empty() && !exists("/etc/xdg/xfce4/panel/default.xml"))
            lack = "xfce4-panel's default layout is missing";
        break;
    }
    // Each later check runs only while nothing is lacking, so the message names the first problem
    // found.
    if (lack.empty())
        lack = missing({ "dbus-daemon", "setpriv" });
    // Without this check as_user would leave the commands unchanged and the desktop would run as
    // root.
    if (lack.empty() && !session_user())
        lack = "running as root, and no user \"nobody\" to run the desktop as";
    if (lack.empty() && !exists(build_dir() + "/tests/desktop_helper"))
        lack = "the desktop helper is not built";
    if (!lack.empty()) {
        if (why)
            *why = desktop_name(kind) + ": " + lack;
        return nullptr;
    }
    // The requirements are met, so from here a failure is the desktop's and not the machine's,
    // unless the handler below finds a refused permission.
    if (cannot_run)
        *cannot_run = false;
    // The constructors report trouble by throwing. ~Desktop then still runs for the finished base
    // part and ends what had been started. The messages often include the process's error output,
    // which is how a refused operation can be recognised by its text.
    try {
        switch (kind) {
        case DesktopKind::GnomeWithAppIndicator:
        case DesktopKind::GnomeWithoutTray:
            return std::make_unique<Gnome>(kind);
        case DesktopKind::Plasma:
            return std::make_unique<Plasma>();
        case DesktopKind::Xfce:
            return std::make_unique<Xfce>();
        }
    } catch (const std::exception& e) {
        if (why)
            *why = desktop_name(kind) + " did not start: " + e.what();
        // A sandbox that refuses what the desktop needs (KWin's capability, say) is this machine's limit.
        if (cannot_run && std::string(e.what()).find("Operation not permitted") != std::string::npos)
            *cannot_run = true;
    }
    return nullptr;
}

} // namespace qtest
