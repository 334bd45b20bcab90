// The launch screen in a real web view, for the launch-screen tests and the screenshot tool: a web context
// that serves the test build of the page, a window of a given size around one view, script evaluation, the
// page's visible state and a record of what its hint said.
#pragma once

#include "assets.h"

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <webkit2/webkit2.h>

namespace quillbay::assets {
// The test build of the launch screen, generated beside the program's own table: the same page and loader,
// except that the loader may take its waits and time limits from the page address.
std::span<const EmbeddedAsset> launch_test_assets();
} // namespace quillbay::assets

namespace qtest {

// A private context set up as the program's own (asset scheme, stand-in certificate trusted for the
// service host) but serving the test build. It accepts cookies from every site, so that a probe that sent
// them would be seen doing it.
WebKitWebContext* launch_test_context();

// The launch page of the asset scheme followed by `query`, e.g. "?delays=1,2&probe=900&edge=600".
std::string launch_url(const std::string& query = "");

class PageWindow {
public:
    PageWindow(WebKitWebContext* context, int width, int height);
    ~PageWindow();
    PageWindow(const PageWindow&) = delete;
    PageWindow& operator=(const PageWindow&) = delete;

    void load(const std::string& url);
    bool wait_loaded(); // the last load reached its end
    // The value of `script` in the page as text, or "ERROR: " and the engine's message.
    std::string eval(const std::string& script);
    // `script` must give JSON text; null when it does not.
    nlohmann::json eval_json(const std::string& script);
    std::string uri() const;
    WebKitWebView* view() const { return view_; }
    // What the view shows, as a PNG file.
    bool snapshot(const std::string& png_path);

    // The launch page's visible state: {"loading", "offline" (shown or not), "title", "offTitle", "offMsg",
    // "hint", "button", "disabled", "online"}; {"app": href} once the page has left for the service.
    nlohmann::json state();
    // Every text the hint showed since the page loaded, in order: [{"ms", "text", "button", "disabled"}].
    nlohmann::json hints();
    // Content-security-policy violations the document reported: [{"directive", "blocked"}].
    nlohmann::json violations();

private:
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool loaded_ = false;
};

} // namespace qtest
