// The tray icon, realised through libayatana-appindicator3 (or the legacy libappindicator3), which is
// loaded at run time so that the program builds and links without it.
#pragma once

#include "activation.h"
#include "result.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <gtk/gtk.h>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillbay::tray {

inline constexpr std::array<const char*, 4> kLibraries = {
    "libayatana-appindicator3.so.1",
    "libappindicator3.so.1",
    "libayatana-appindicator3.so",
    "libappindicator3.so",
};

struct Api;

// Loads the first library of `names` that opens and has the functions we call; the error text names
// every library tried.
Result<const Api*> load(std::span<const char* const> names = kLibraries);

struct MenuItem {
    std::string id;
    std::string text;
};

struct Options {
    std::string id; // "main"
    std::string tooltip; // "Quillbay"
    // The icon is offered as a folder and a plain name that resolves in it ("<folder>/<name>.png"):
    // hosts that look names up only in icon themes and in the item's theme path (swaybar) draw their
    // "missing icon" face for an absolute file name. Both empty: no icon.
    std::string icon_theme_path;
    std::string icon_name;
    std::vector<MenuItem> items;
    // With what the host handed over for the click (an activation token, the event's time), if anything.
    std::function<void(std::string_view item_id, const Activation& activation)> on_menu;
    // The one click AppIndicator hosts hand over (middle click); it opens the window like "open".
    std::string secondary_item_id;
};

// Builds the icon and its menu; they live until the process ends. Main thread only.
Result<void> create(const Options& options);

// Whether an entry of a watcher's RegisteredStatusNotifierItems names an item of the connection
// `unique_name`. Watchers write the bare bus name, the name and the object path
// (":1.17/org/ayatana/NotificationItem/main") or the two joined by '@' (":1.166@/org/…").
bool names_owner(std::string_view entry, std::string_view unique_name);

// What a host handed over for the next activation of the item, filled from the bus's thread and emptied on
// the main thread: a token goes with one activation only, and only while it is fresh (compositors refuse
// old ones anyway, and one left behind must not raise the window on some unrelated later click).
class HandOver {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMostTokenBytes = 512;
    static constexpr auto kFreshFor = std::chrono::seconds(30);
    // The menu event is followed at once by the item's activation.
    static constexpr auto kEventFreshFor = std::chrono::seconds(5);

    // A token that is empty, too long or not printable ASCII is refused and drops the one kept before.
    bool put_token(std::string_view token, Clock::time_point now);
    std::string take_token(Clock::time_point now);
    // The time of the host's click on a menu item, from the host's menu event (an X11 server time on X11).
    void put_event_time(std::uint32_t time, Clock::time_point now);
    std::uint32_t take_event_time(Clock::time_point now);

private:
    std::mutex mutex_;
    std::string token_;
    Clock::time_point token_at_;
    std::uint32_t event_time_ = 0;
    Clock::time_point event_time_at_;
};

} // namespace quillbay::tray
