// Test fixtures: temporary folders, subprocesses, a private X server and D-Bus, and the program itself
// started in a clean per-test home.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

struct _XDisplay; // Xlib's Display

namespace qtest {

std::string build_dir();
std::string source_dir();
std::string read_file(const std::string& path);
// `root` and every process below it, from /proc; root first.
std::vector<int> descendants(int root);
// Proportional set size of `root` and every process below it, in KiB.
long tree_pss_kib(int root);
// The same for the program (`root`) and, apart, the web engine's web and network processes below it.
struct TreePss {
    long ui = 0, web = 0, net = 0;
    long total() const { return ui + web + net; }
};
TreePss tree_pss_by_process(int root);
// The median of `v` (0 when empty), for benchmarks.
double median(std::vector<double> v);
void write_file(const std::string& path, const std::string& content);
bool exists(const std::string& path);
// Whether any temporary file of `path` (what a whole-file replacement writes aside, under any name) is in
// its folder.
bool has_temporary(const std::string& path);

// Runs `fn` in a forked child and gives the text it returned ("child failed" when it did not end well).
std::string in_child(const std::function<std::string()>& fn);

// In a child made by in_child: a private mount namespace (a user namespace too when needed) with a small
// tmpfs of `size` (e.g. "64k") mounted on `folder`, nothing of which leaks into the machine's mounts.
// Gives "" on success, else "skip: <why>" for a machine that does not allow it.
std::string mount_small_tmpfs(const std::string& folder, const std::string& size);

// Writes into `folder` until its file system has no room left.
void fill_disk(const std::string& folder);

// Pumps the default main context until `done` is true or `timeout` passes; returns the last `done()`.
bool wait_until(
    const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Pumps the default main context for `d`.
void pump_for(std::chrono::milliseconds d);

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

using Env = std::map<std::string, std::string>;

// A copy of the built program with its resource folders (and `extra` files of the build tree, by their
// paths in it), in a folder that anyone can read, as an installed program is: for the tests that run it
// as another user (a desktop's, a tray host's), who may not be able to look into the build tree (a clone
// in root's 0700 home).
std::unique_ptr<TempDir> readable_program_copy(const std::vector<std::string>& extra = {});

// A child process with its standard output and error captured in files.
class Process {
public:
    Process(std::vector<std::string> argv, const Env& env, const std::string& log_dir,
        const std::string& cwd = "");
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Exit status (or 128 + signal) once it has ended within `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool running();
    void terminate(); // SIGTERM, then SIGKILL after 3 s
    void kill_now();
    int pid() const { return pid_; }
    std::string out() const;
    std::string err() const;

private:
    int pid_ = -1;
    std::optional<int> status_;
    std::string out_path_, err_path_;
};

// Runs a command to its end and returns its standard output (trailing line feed removed).
std::string capture(const std::vector<std::string>& argv, const Env& env = {}, int* status = nullptr);

// Runs the current test again as a child in namespaces of its own (`unshare_args`, e.g. {"--net"}, inside a
// user namespace that maps root), with `flag` set in its environment so that the child does the work, and
// expects it to pass. False, having run nothing, when the system allows no such namespace.
bool rerun_current_test_in_namespace(const std::string& flag, const std::vector<std::string>& unshare_args);

// A private X server (Xvfb) for one test program.
class Xvfb {
public:
    explicit Xvfb(int width = 1920, int height = 1080);
    ~Xvfb();
    const std::string& display() const { return display_; }

private:
    std::unique_ptr<Process> process_;
    std::string display_;
    TempDir logs_;
};

// A private session bus (dbus-daemon) whose address the program receives. `any_user`: also accepts
// connections of other users (a compositor that the tests run as another user, and its tray host).
class PrivateBus {
public:
    explicit PrivateBus(bool any_user = false);
    ~PrivateBus();
    const std::string& address() const { return address_; }
    GDBusConnection* connection() const { return connection_; } // the test's own connection

private:
    std::unique_ptr<Process> process_;
    std::string address_;
    GDBusConnection* connection_ = nullptr;
    TempDir logs_;
};

// The environment of the program under test: a fresh HOME with its XDG folders, the private display and
// bus, and nothing of the developer's own session.
Env program_env(const TempDir& home, const std::string& display, const std::string& bus_address);

// X11 helpers over xdotool/xwininfo: windows of the program by WM class.
struct WindowInfo {
    unsigned long id = 0;
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
    std::string title;
};
std::vector<WindowInfo> windows_of_class(const std::string& display, const std::string& wm_class);
std::optional<WindowInfo> window_info(const std::string& display, unsigned long id);
// How many colours the part of `window` that lies on the screen shows, read from the screen every 7 pixels
// and counted up to `enough`: a window that nothing has drawn into shows one. 0 when it cannot be read.
size_t colours_on_screen(::_XDisplay* dpy, unsigned long window, size_t enough = 3);
size_t colours_on_screen(const std::string& display, unsigned long window, size_t enough = 3);

} // namespace qtest

#include <nlohmann/json.hpp>

namespace qtest {

// The stand-in web service on the port of the configured service origin, with its control port next to it
// (+1) and a second https origin on the same host (+2). Needs a build configured with QUILLBAY_DEV_CERT and
// a localhost service origin (scripts/configure.sh does both).
class Standin {
public:
    Standin();
    ~Standin();
    static bool available(); // false when the build's service origin is not a local stand-in
    int port() const { return port_; }
    std::string origin() const; // the service origin
    std::string second_origin() const; // same host, another port
    nlohmann::json log() const; // requests the service ports saw
    void clear_log() const;
    void set_mode(const std::string& key, const std::string& value) const;
    // A control request: "GET /log", "POST /mode?x=y", …; returns the body.
    std::string control(const std::string& method, const std::string& path_and_query) const;

private:
    int port_ = 0;
    std::unique_ptr<Process> process_;
    TempDir logs_;
};

} // namespace qtest

namespace qtest {
// What a window manager sends when the user closes a window: WM_DELETE_WINDOW.
bool send_close_request(const std::string& display, unsigned long window);
} // namespace qtest
