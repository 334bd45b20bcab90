// Addresses that the web engine loads every day but GLib's strict parser refuses, and addresses where a
// lenient parser would read another host than the engine: the navigation policy and the page origin must
// both see the engine's host.
#include "engine_url.h"
#include "nav.h"
#include "quillbay_config.h"
#include "web_origin.h"

#include <gtest/gtest.h>

namespace {

using quillbay::nav::Verdict;

constexpr Verdict kLoad { .allow = true, .open_outside = false };
constexpr Verdict kOutside { .allow = false, .open_outside = true };

const std::string kOrigin(quillbay::config::kServiceOrigin);
const std::string kHost(quillbay::config::kServiceHost);
// ":<port>" of the service origin, or "" when it uses the default port.
const std::string kPort = kOrigin.substr(std::string("https://").size() + kHost.size());

TEST(EngineAddresses, PolicyAndOriginSeeTheEnginesHost) {
    struct Case {
        std::string url;
        Verdict verdict;
        std::optional<std::string> origin;
    } cases[] = {
        // A "%" that starts no escape, where the engine keeps it as it is.
        { kOrigin + "/?q=50%", kLoad, kOrigin },
        { kOrigin + "/precio%", kLoad, kOrigin },
        { kOrigin + "/?q=%zz#%", kLoad, kOrigin },
        // Escapes of bytes that are not UTF-8 (what escape("ñ") gives), and of a zero byte.
        { kOrigin + "/#%F1", kLoad, kOrigin },
        { kOrigin + "/%F1?%F1#%F1", kLoad, kOrigin },
        { kOrigin + "/%00?q=%00", kLoad, kOrigin },
        // User information plays no part, escaped or not.
        { "https://ana:pa%40ss@" + kHost + kPort + "/", kLoad, kOrigin },
        { "https://ana:50%@" + kHost + kPort + "/?q=50%", kLoad, kOrigin },
        // The engine's host follows the last "@"; GLib alone would stop at the first.
        { "https://a@" + kHost + kPort + "@example.org/", kOutside, "https://example.org" },
        { "https://a@example.org@" + kHost + kPort + "/", kLoad, kOrigin },
        // Other hosts stay other hosts with the same oddities.
        { "https://[::1]:8443/?q=50%", kOutside, "https://[::1]:8443" },
        { "https://[::1]/#%F1", kOutside, "https://[::1]" },
        { "https://" + kHost + "." + kPort + "/?q=50%", kOutside, "https://" + kHost + "." + kPort },
        { "https://example.org/?h=" + kHost + "&q=50%", kOutside, "https://example.org" },
        // The engine reads a host up to "/", "?" or "#", never up to ";".
        { "https://" + kHost + ";evil.example" + kPort + "/", kOutside,
            "https://" + kHost + ";evil.example" + kPort },
        // Addresses that wrap or carry data keep their own rule.
        { "data:text/html,<p>50%</p>", kLoad, "null" },
        { "blob:" + kOrigin + "/6f1c2d3e?q=50%", kLoad, kOrigin },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quillbay::nav::navigation_verdict(c.url), c.verdict) << c.url;
        EXPECT_EQ(quillbay::web_origin::of(c.url), c.origin) << c.url;
    }
}

TEST(EngineAddresses, EscapesAreKeptAsTheyCame) {
    auto uri = quillbay::engine_url::parse("https://example.org/a%2Fb%?q=50%&r=%F1#%00");
    ASSERT_TRUE(uri);
    EXPECT_STREQ(g_uri_get_host(uri.get()), "example.org");
    EXPECT_STREQ(g_uri_get_path(uri.get()), "/a%2Fb%25");
    EXPECT_STREQ(g_uri_get_query(uri.get()), "q=50%25&r=%F1");
    EXPECT_STREQ(g_uri_get_fragment(uri.get()), "%00");
    // What does not parse as an address still does not.
    for (const char* bad : { "", "no es una dirección", "https://example.org:99999/", "https://[::1/" })
        EXPECT_FALSE(quillbay::engine_url::parse(bad)) << bad;
}

} // namespace
