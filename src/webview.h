// The web engine side of the shell: one web context for the process (its sandbox, data folders, the asset
// scheme, the development certificate) and web-view windows built from a window definition.
#pragma once

#include "quillbay_config.h"

#include <functional>
#include <gtk/gtk.h>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <webkit2/webkit2.h>

namespace quillbay {

class AppContext;

// Created on first use, on the main thread; lives for the process.
WebKitWebContext* shared_web_context();

// A download of the web view is about to start; the hook may change where it goes.
struct DownloadRequested {
    std::string url;
    std::string destination; // the proposed path: XDG download folder (or current directory), free name
};

// A download ended; a failed one reports no path.
struct DownloadFinished {
    std::string url;
    std::optional<std::string> path;
    bool success = false;
};

using DownloadEvent = std::variant<DownloadRequested, DownloadFinished>;

// Decisions that the shell asks of the program for one web view; each may be left empty.
struct WebViewHooks {
    // Before every navigation of the top frame and of subframes: false ignores it. Windows that pages
    // open take the opener's.
    std::function<bool(std::string_view url)> navigation_allowed;
    // A page asks for a new window: true opens a top-level window of the shell on `url`. Windows that
    // pages open take the opener's.
    std::function<bool(std::string_view url)> new_window_allowed;
    // Downloads started by this web view, saved without a dialog. On a request, false cancels; the
    // answer to a finish is ignored. Each download reports exactly one finish.
    std::function<bool(DownloadEvent& event)> download;
    // Once the web view exists, before it loads anything: scripts and message handlers go in here.
    // Windows that pages open never get it.
    std::function<void(WebKitWebView* view)> prepare_view;
};

// A top-level window with a web view showing `url`. The window keeps the hooks alive.
GtkWidget* create_web_window(
    const config::WindowDef& def, bool visible, const std::string& url, WebViewHooks hooks);

// The web view inside a window made by create_web_window, or null.
WebKitWebView* web_view_of(GtkWidget* window);

// The default window icon, built from the pixels compiled into the program.
GdkPixbuf* default_icon();

} // namespace quillbay
