// A real Wayland compositor for end-to-end tests: sway on wlroots' headless backend (no screen, no input
// devices), with its own runtime folder, started by the test and stopped with it. sway refuses to run as
// root, so when the tests run as root it runs as the unprivileged user "nobody"; the program under test
// and the test's own tools reach it through the absolute path of its socket. What a window manager would
// tell about windows comes from swaymsg, pictures of the screen from grim.
#pragma once

#include "gobj.h"
#include "support/harness.h"

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace qtest {

// One window (a view of an application) in sway's tree.
struct SwayWindow {
    long id = 0;
    std::string app_id;
    std::string title;
    int x = 0, y = 0, width = 0, height = 0; // the window itself, in output pixels
    bool visible = false;
    bool focused = false; // has the keyboard focus
};

class Sway {
public:
    struct Options {
        // Windows of these application ids float at the size they ask for, rather than filling the
        // screen as sway's tiling would.
        std::vector<std::string> floating_app_ids = {};
        // A swaybar along the top edge, with its tray; it registers as the session bus's tray host.
        bool bar = false;
        // The session bus for sway and its bar (needed for the tray); it must accept the user sway runs as.
        std::string bus_address = {};
        int width = 1280, height = 1024;
        // A window whose program asks for activation (with a token) is focused, rather than only marked
        // urgent as sway does by default.
        bool focus_on_activation = false;
    };
    explicit Sway(const Options& options);
    ~Sway();
    Sway(const Sway&) = delete;
    Sway& operator=(const Sway&) = delete;

    // False, with the reason, when this machine has no sway (or no user to run it as).
    static bool available(std::string* why = nullptr);

    // WAYLAND_DISPLAY for clients: the absolute path of the compositor's socket.
    const std::string& wayland_display() const { return socket_; }
    // The environment a test's own Wayland tools need (grim, swaymsg).
    Env tool_env() const;

    // swaymsg with `args`; its standard output. `status` gets its exit status.
    std::string msg(const std::vector<std::string>& args, int* status = nullptr) const;
    // Runs a sway command (e.g. `[app_id="x"] kill`); true when sway reports success.
    bool command(const std::string& text) const;
    nlohmann::json tree() const;
    std::vector<SwayWindow> windows(const std::string& app_id) const;

    // A picture of the screen (or of a part of it) as grim takes it; null when grim failed.
    quillbay::GObjectPtr<GdkPixbuf> screenshot(
        const std::string& path, std::optional<SwayWindow> region = std::nullopt) const;

private:
    std::unique_ptr<TempDir> home_; // sway's HOME, its configuration and its runtime folder
    std::unique_ptr<Process> process_;
    TempDir logs_;
    std::string runtime_;
    std::string socket_;
    std::string ipc_;
};

// The bar along the top of the output: its height in pixels, found from the tree (0 without a bar).
int bar_height(const Sway& sway);

} // namespace qtest
