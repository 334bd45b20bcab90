// The web engine side of the shell: one web context for the process (its data folders, the asset scheme,
// the development certificate) and web-view windows built from a window definition.
#pragma once

#include "quillbay_config.h"

#include <functional>
#include <gtk/gtk.h>
#include <string>
#include <string_view>
#include <webkit2/webkit2.h>

namespace quillbay {

class AppContext;

// Created on first use, on the main thread; lives for the process.
WebKitWebContext* shared_web_context();

// Decisions that the shell asks of the program for one web view; each may be left empty.
struct WebViewHooks {
    // Before every navigation of the top frame and of subframes: false ignores it.
    std::function<bool(std::string_view url)> navigation_allowed;
    // A page asks for a new window: true opens a top-level window of the shell on `url`.
    std::function<bool(std::string_view url)> new_window_allowed;
    // Once the web view exists, before it loads anything: scripts and message handlers go in here.
    // Windows that pages open never get it.
    std::function<void(WebKitWebView* view)> prepare_view;
};

// A top-level window with a web view showing `url`. The window keeps the hooks alive.
GtkWidget* create_web_window(const config::WindowDef& def, bool visible, const std::string& url,
    WebViewHooks hooks);

// The web view inside a window made by create_web_window, or null.
WebKitWebView* web_view_of(GtkWidget* window);

// The default window icon, built from the pixels compiled into the program.
GdkPixbuf* default_icon();

} // namespace quillbay
