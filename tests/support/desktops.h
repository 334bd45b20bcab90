// The desktops people use, started headless for end-to-end tests: GNOME Shell on Wayland (with the
// AppIndicator extension and without it), KDE Plasma on Wayland (KWin's virtual backend, kded5,
// plasmashell) and XFCE on Xvfb (xfwm4, xfce4-panel, xfce4-notifyd). Each runs as an unprivileged user
// with its own home, runtime folder and session bus, which the program under test shares as a user's
// program would. What a person would see or do comes from the desktop itself: screenshots, its window
// list, minimizing and closing through its own scripting, launching through GIO with the desktop's token.
#pragma once

#include "gobj.h"
#include "support/harness.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace qtest {

enum class DesktopKind { GnomeWithAppIndicator, GnomeWithoutTray, Plasma, Xfce };
std::string desktop_name(DesktopKind kind);

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

// One window as the desktop's window manager knows it.
struct DesktopWindow {
    std::string app; // Wayland app id or X11 class
    std::string title;
    Rect frame;
    bool minimized = false;
    bool focused = false;
    bool has_icon = false; // the desktop found an icon for it (its launcher entry, or one the window set)
};

// Notify calls seen on the session bus, with the answer of the server that took them.
struct SeenNotification {
    std::string summary, body;
    std::string server_process; // the process that answered (e.g. "gnome-shell", "plasmashell")
    std::string sender_process; // the process that asked (a server may pass a call on to another)
    bool answered = false;
};

class Desktop {
public:
    // Starts `kind`; null, with the reason in `why`, when it did not start. `cannot_run` tells whether that
    // is this machine's limit (a package missing, a capability refused) rather than a fault.
    static std::unique_ptr<Desktop> start(DesktopKind kind, std::string* why, bool* cannot_run);
    virtual ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    DesktopKind kind() const { return kind_; }
    std::string name() const { return desktop_name(kind_); }
    int screen_width() const { return 1280; }
    int screen_height() const { return 800; }
    virtual bool has_tray() const { return true; }
    // Before each case: the desktop's own services that a case relies on answer (false, with nothing
    // else to do, where they never will).
    virtual bool services_ready() { return true; }

    // The user's home, shared by the desktop and the program (as in a real session).
    const std::string& home() const { return home_->path(); }
    // The environment a program started in this session gets.
    virtual Env session_env() const;
    GDBusConnection* bus() const { return bus_; }
    // Starts `argv` in the session as the session's user.
    std::unique_ptr<Process> run(const std::vector<std::string>& argv, const Env& extra = {}) const;

    // The program under test, copied where the session's user can run it and read its resources.
    std::string program() const { return *program_tree_ / "quillbay"; }
    // The test helper (windows of another program, launches through GIO), copied beside it.
    std::string helper() const;

    // The launcher entry of the program under test, installed in the session's data folder.
    const std::string& launcher_entry() const { return launcher_entry_; }
    // Launches the entry (or one of its actions) as the desktop's own launcher does: through GIO with
    // the launch context (and so the activation token) the desktop gives. By default the helper does it
    // in the session.
    virtual bool launch_entry(const std::string& action = "");

    virtual std::vector<DesktopWindow> windows(const std::string& app) = 0;
    virtual bool minimize(const std::string& app) = 0;
    virtual bool close(const std::string& app) = 0; // the window's close button, as the desktop sends it
    // A picture of `area` of the screen, saved at `path` too; null when the desktop gave none.
    virtual quillbay::GObjectPtr<GdkPixbuf> screenshot(const std::string& path, Rect area) = 0;
    // The strip of the screen where the desktop's panel shows tray icons.
    virtual Rect tray_strip() const = 0;

    // Presses `label` in the tray menu of the item of process `pid`: through the host's own menu where the
    // test can drive it (GNOME's extension), else over com.canonical.dbusmenu as a host sends the click.
    virtual bool click_tray_menu(int pid, const std::string& label);
    // The item of process `pid` among those the watcher lists: its bus name and object path.
    std::optional<std::pair<std::string, std::string>> tray_item_of(int pid) const;
    // Items the desktop's StatusNotifierWatcher lists, as it lists them.
    std::vector<std::string> tray_items() const;
    std::vector<SeenNotification> notifications() const;
    // Removes what a previous program left in the home, so that each case starts as a first run.
    void forget_program_state(const std::string& app_id) const;
    // Ends every process of the session's user that is not the desktop's own (programs a case left).
    void end_programs() const;

protected:
    explicit Desktop(DesktopKind kind);
    // Common start: the user's home and bus; the desktop's processes follow in the subclass.
    void start_session(const std::vector<std::string>& service_files, const Env& bus_env);
    Env base_env() const;
    bool wait_for_name(const std::string& name, std::chrono::milliseconds timeout) const;
    std::string pictures_dir() const;

    DesktopKind kind_;
    std::unique_ptr<TempDir> home_;
    std::string runtime_;
    std::string bus_address_;
    GDBusConnection* bus_ = nullptr;
    std::unique_ptr<Process> monitor_; // dbus-monitor: its output is the bus's notifications
    std::string launcher_entry_;
    // The build's program and the helper, readable by the session's user wherever the build tree lies.
    std::unique_ptr<TempDir> program_tree_;
    TempDir logs_;
    std::vector<std::unique_ptr<Process>> processes_; // started in order, stopped in reverse
};

} // namespace qtest
