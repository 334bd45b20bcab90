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
// What the launcher entry's "Salir" runs: the running instance ends as by the tray's "Salir"; with none
// running nothing starts. Only the launcher entry and the hand-over use it.
inline constexpr std::string_view kQuitFlag = "--quit";
inline constexpr std::string_view kTrayHintMarker = "tray-hint-shown";
inline constexpr std::string_view kTrayHintBody
    = "Quillbay sigue abierto en la bandeja; los avisos te van a seguir llegando";

// True when one argument (the program path included) is exactly "--autostart".
bool started_by_autostart(const std::vector<std::string>& argv);
// True when one argument after the program path is exactly "--quit".
bool asks_to_quit(const std::vector<std::string>& argv);

// What a later start's hand-over does here: "--quit" ends the program as the tray's "Salir" does; anything
// else brings the window back with the activation that came with it.
void on_hand_over(AppContext& app, const std::vector<std::string>& argv, const Activation& activation);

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
