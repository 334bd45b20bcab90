// The main web view's navigation policy: what loads inside the window, what goes to the desktop's
// default handlers (browser, mail, telephony) and what is refused; the link opener behind it; and the
// announcement of the main web view's downloads.
#pragma once

#include "result.h"
#include "webview.h"

#include <optional>
#include <string>
#include <string_view>

namespace quillbay {

class AppContext;

namespace nav {

// What the policy does with one URL: let it load (or open its window) and/or hand it to the desktop.
struct Verdict {
    bool allow = false;
    bool open_outside = false;
    bool operator==(const Verdict&) const = default;
};

// Parsed scheme (lower case) and host (lower case, "" when there is none); port, user information,
// path, query and fragment play no part.
Verdict navigation_verdict(std::string_view url);
Verdict new_window_verdict(std::string_view url);

// Asked before every navigation of the main web view, top frame and subframes alike: true loads it.
// Hands the URL to the desktop first when the policy says so and the navigation is the user's doing
// (`by_user`): without that, any page or embedded frame could start the user's browser or mail program
// at will, so a refused navigation that nobody asked for just stays refused.
bool navigation_allowed(const AppContext& app, std::string_view url, bool by_user);

enum class NewWindowResponse { Allow, Deny };

// Asked when a page of the main web view wants a new window. The window features the page asked for
// play no part (the engine does not hand them over before the window exists).
NewWindowResponse new_window_response(const AppContext& app, std::string_view url);

// The desktop's default handler for URLs: `launcher` (found on PATH) started detached with the URL as
// its one argument, never through a shell. Registered once at start-up.
class LinkOpener {
public:
    explicit LinkOpener(std::string launcher = "xdg-open");
    // Returns once the launcher runs (it is not waited for), or with the reason it could not start.
    Result<void> launch(const std::string& url) const;

private:
    std::string launcher_;
};

// Hands `url` to the registered LinkOpener on a blocking worker and returns at once. A launcher that
// cannot start gives one line "[enlaces] no se pudo abrir el navegador: …" on standard error.
void open_in_browser(const AppContext& app, std::string url);

struct Notice {
    std::string summary;
    std::string body;
    bool operator==(const Notice&) const = default;
};

// The notification a download event calls for: none for a request, one for every finish.
std::optional<Notice> download_notice(const DownloadEvent& event);

// Download hook of the main web view: requests go ahead to the proposed destination, finishes are
// announced (without a sound hint). Always true.
bool handle_download(const AppContext& app, DownloadEvent& event);

} // namespace nav
} // namespace quillbay
