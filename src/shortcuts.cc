#include "shortcuts.h"

#include "asset_scheme.h"

#include <cmath>
#include <gdk/gdkkeysyms.h>
#include <string>

namespace quillbay::shortcuts {

Action for_key(unsigned keyval, Modifiers modifiers) {
    if (modifiers.alt || modifiers.super)
        return Action::None;
    // Caps Lock turns r into R.
    keyval = gdk_keyval_to_lower(keyval);
    if (keyval == GDK_KEY_F5)
        return Action::Reload;
    if (!modifiers.ctrl)
        return Action::None;
    switch (keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
        return Action::ZoomIn;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
        return Action::ZoomOut;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
        return Action::ZoomReset;
    case GDK_KEY_r:
        return Action::Reload;
    default:
        return Action::None;
    }
}

double zoom_after(double level, Action action) {
    // Levels read back from the engine carry rounding: a hair away from a step is that step.
    constexpr double kSlack = 0.005;
    switch (action) {
    case Action::ZoomIn:
        for (double step : kZoomLevels) {
            if (step > level + kSlack)
                return step;
        }
        return std::max(level, kZoomLevels.back());
    case Action::ZoomOut:
        for (auto it = kZoomLevels.rbegin(); it != kZoomLevels.rend(); ++it) {
            if (*it < level - kSlack)
                return *it;
        }
        return std::min(level, kZoomLevels.front());
    case Action::ZoomReset:
        return 1.0;
    case Action::None:
    case Action::Reload:
        break;
    }
    return level;
}

int WheelZoom::steps(double delta_y) {
    if (delta_y == 0.0)
        return 0;
    if ((pending_ < 0.0) != (delta_y < 0.0))
        pending_ = 0.0;
    pending_ += delta_y;
    // Whole notches only; the remainder waits for more motion in the same direction.
    const double whole = std::trunc(pending_);
    pending_ -= whole;
    return -static_cast<int>(whole);
}

namespace {

Modifiers modifiers_of(guint state) {
    return {
        .ctrl = (state & GDK_CONTROL_MASK) != 0,
        .shift = (state & GDK_SHIFT_MASK) != 0,
        .alt = (state & GDK_MOD1_MASK) != 0,
        .super = (state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) != 0,
    };
}

bool on_launch_screen(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && std::string_view(uri).starts_with(asset_scheme::url_for(""));
}

void zoom(WebKitWebView* view, Action action) {
    webkit_web_view_set_zoom_level(view, zoom_after(webkit_web_view_get_zoom_level(view), action));
}

void reload(WebKitWebView* view) {
    if (!on_launch_screen(view)) {
        webkit_web_view_reload(view);
        return;
    }
    // Reloading the embedded page would start it over with its waits forgotten; its own button tries at
    // once and keeps them. A world of our own: the page's scripts never see this one.
    static constexpr char kTryNow[] = "var b = document.getElementById('retry'); if (b) b.click();";
    webkit_web_view_evaluate_javascript(
        view, kTryNow, -1, "quillbay-shortcuts", nullptr, nullptr, nullptr, nullptr);
}

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* view = static_cast<WebKitWebView*>(data);
    switch (Action action = for_key(event->keyval, modifiers_of(event->state))) {
    case Action::ZoomIn:
    case Action::ZoomOut:
    case Action::ZoomReset:
        zoom(view, action);
        return TRUE;
    case Action::Reload:
        reload(view);
        return TRUE;
    case Action::None:
        break;
    }
    return FALSE;
}

gboolean on_scroll(GtkWidget* widget, GdkEventScroll* event, gpointer data) {
    if (!modifiers_of(event->state).ctrl)
        return FALSE;
    auto* wheel = static_cast<WheelZoom*>(data);
    double delta = 0.0;
    switch (event->direction) {
    case GDK_SCROLL_UP:
        delta = -1.0;
        break;
    case GDK_SCROLL_DOWN:
        delta = 1.0;
        break;
    case GDK_SCROLL_SMOOTH:
        delta = event->delta_y;
        break;
    default:
        // Sideways scrolling with Ctrl held is left to the page.
        return FALSE;
    }
    auto* view = WEBKIT_WEB_VIEW(widget);
    for (int n = wheel->steps(delta); n != 0; n += n > 0 ? -1 : 1)
        zoom(view, n > 0 ? Action::ZoomIn : Action::ZoomOut);
    return TRUE;
}

} // namespace

void attach(GtkWidget* window, WebKitWebView* view) {
    // On the window, ahead of the web view, so that a page cannot swallow them.
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), view);
    auto* wheel = new WheelZoom;
    g_object_set_data_full(
        G_OBJECT(view), "quillbay-wheel-zoom", wheel, [](gpointer p) { delete static_cast<WheelZoom*>(p); });
    gtk_widget_add_events(GTK_WIDGET(view), GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK);
    g_signal_connect(view, "scroll-event", G_CALLBACK(on_scroll), wheel);
}

} // namespace quillbay::shortcuts
