// The keyboard and wheel shortcuts that users of a web app's own window expect from it: zoom in, out and
// back to 100 % (for this run only; nothing is saved) and reload. Which key does what is decided by pure
// functions; attach() wires them into the main window and its web view.
#pragma once

#include <array>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace quillbay::shortcuts {

enum class Action { None, ZoomIn, ZoomOut, ZoomReset, Reload };

// The modifiers that tell one shortcut from another; lock keys (Caps Lock, Num Lock) are not among them.
struct Modifiers {
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    bool super = false;
};

// Ctrl with plus, equals (plus without Shift on a US keyboard) or the keypad's plus zooms in, Ctrl with
// minus zooms out, Ctrl with 0 goes back to 100 %; F5 and Ctrl+R reload. Shift does not change these
// (on some layouts it is how plus is typed); Alt or Super make any of them another key.
Action for_key(unsigned keyval, Modifiers modifiers);

// The zoom levels of the shortcuts, as browsers step them.
inline constexpr std::array<double, 13> kZoomLevels
    = { 0.3, 0.5, 0.67, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0 };

// The level after a zoom action: the next level up or down from `level` (which need not be one of the
// steps), 1.0 for a reset; at either end the level stays.
double zoom_after(double level, Action action);

// Ctrl with the wheel: a wheel notch, or touchpad motion adding up to one, is one zoom step. Wheel up
// (negative `delta_y`) zooms in. Motion that turns back starts counting again.
class WheelZoom {
public:
    // The zoom steps that this scroll completes: positive in, negative out, 0 for none yet.
    int steps(double delta_y);

private:
    double pending_ = 0.0;
};

// Main thread: key presses of `window` and Ctrl+wheel over `view` act on `view`. On the embedded launch
// screen a reload is its "try now" button rather than a reload of the page.
void attach(GtkWidget* window, WebKitWebView* view);

} // namespace quillbay::shortcuts
