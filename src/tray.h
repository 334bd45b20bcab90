// The tray icon, realised through libayatana-appindicator3 (or the legacy libappindicator3), which is
// loaded at run time so that the program builds and links without it.
#pragma once

#include "activation.h"
#include "result.h"

#include <array>
#include <functional>
#include <gtk/gtk.h>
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

} // namespace quillbay::tray
