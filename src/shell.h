// Start-up and assembly of the program, the main window's close behaviour, the tray and the hand-over
// from a later start. Everything here runs on the main thread unless it says otherwise.
#pragma once

#include "activation.h"
#include "quillbay_config.h"
#include "result.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

namespace quillbay {

class AppContext;

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kAutostartFlag = "--autostart";
inline constexpr std::string_view kTrayHintMarker = "tray-hint-shown";
inline constexpr std::string_view kTrayHintBody
    = "Quillbay sigue abierto en la bandeja; los avisos te van a seguir llegando";

// True when one argument (the program path included) is exactly "--autostart".
bool started_by_autostart(const std::vector<std::string>& argv);

// The definition labelled `label`, or "falta la ventana \"main\" en app.json".
Result<const config::WindowDef*> find_window_def(
    std::span<const config::WindowDef> windows, std::string_view label);

// The windows the shell built, by label. Main thread only.
struct Windows {
    std::vector<std::pair<std::string, GtkWidget*>> by_label;
    GtkWidget* find(std::string_view label) const;
};

// Un-minimize, show and focus the window `main`, with the activation the desktop handed over when there is
// one; nothing when the window does not exist.
void show_main_window(const AppContext& app, const Activation& activation = {});

// Close request of `main`: hide it and, the first time, tell the user it stays in the tray.
void on_main_window_close(const AppContext& app, GtkWidget* window);

// What the tray's menu items do: "open" shows the window, "quit" ends the program, in order, with
// status 0.
void on_tray_menu(AppContext& app, std::string_view item_id, const Activation& activation = {});

// The whole program. Returns the exit status of a start that ends early (a hand-over, a failure); once
// the main loop has run, the program's end (lifecycle::finish) ends the process itself.
int run(int argc, char** argv);

} // namespace quillbay
