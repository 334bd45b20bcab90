// The navigation decision and the page origin of arbitrary URL text, held to the way the web engine reads
// the same text: only the service host (and the two in-app hosts) load in place over https, a service page
// always does, nothing the engine would see elsewhere is taken for the service's origin, and only the
// service's own pages match the command capability's pattern.
#include "asset_scheme.h"
#include "fuzz_check.h"
#include "nav.h"
#include "quillbay_config.h"
#include "url_model.h"
#include "web_origin.h"

#include <algorithm>

namespace {

bool in_app(std::string_view host) {
    return std::ranges::find(quillbay::config::kInAppHosts, host) != quillbay::config::kInAppHosts.end();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view url = fuzz::split_at_nul(fuzz::text(data, size)).first;
    auto verdict = quillbay::nav::navigation_verdict(url);
    auto window = quillbay::nav::new_window_verdict(url);
    auto origin = quillbay::web_origin::of(url);
    std::string pattern = std::string(quillbay::config::kServiceOrigin) + "/*";
    bool trusted = quillbay::web_origin::matches(url, pattern);

    fuzz::check(!(verdict.allow && verdict.open_outside), "a navigation both loads and leaves", url);
    fuzz::check(!(window.allow && window.open_outside), "a new window both opens and leaves", url);

    auto view = fuzz::engine_view(url);
    if (!view)
        return 0;
    const auto& scheme = view->scheme;
    bool sure = view->parses && view->judged;

    if (verdict.allow) {
        bool known_scheme = scheme == "https" || scheme == "http" || scheme == quillbay::asset_scheme::kScheme
            || scheme == "about" || scheme == "data" || scheme == "blob" || scheme == "chrome-error";
        fuzz::check(known_scheme, "only the schemes of the policy load in place", url);
        if (scheme == "https" && sure)
            fuzz::check(view->host == quillbay::config::kServiceHost || in_app(view->host),
                "over https only the service host and the in-app hosts load in place", url);
        fuzz::check(scheme != "http" || !sure, "nothing loads in place over http", url);
    }
    if (scheme == "https" && sure && view->host == quillbay::config::kServiceHost && fuzz::plain(url)
        && std::string_view(url).find('@') == std::string_view::npos)
        fuzz::check(verdict.allow, "a page of the service host loads in place", url);

    if ((scheme == "https" || scheme == "http") && sure && origin) {
        std::string expected = scheme + "://" + view->host;
        unsigned default_port = scheme == "https" ? 443 : 80;
        if (view->port && *view->port != default_port)
            expected += ":" + std::to_string(*view->port);
        fuzz::check(*origin == expected, "the page origin is the one the engine sees", url);
    }
    if (trusted) {
        fuzz::check(scheme == "https", "only https pages match the capability", url);
        fuzz::check(!sure
                || (std::string("https://") + view->host
                       + (view->port && *view->port != 443 ? ":" + std::to_string(*view->port) : ""))
                    == quillbay::config::kServiceOrigin,
            "only pages of the service origin match the capability", url);
    }
    return 0;
}
