#include "web_origin.h"

#include <gtest/gtest.h>

namespace {

using quillbay::web_origin::matches;
using quillbay::web_origin::of;

TEST(WebOrigin, SerialisesLikeBrowsers) {
    struct Case {
        const char* url;
        std::optional<std::string> origin;
    } cases[] = {
        { "https://localhost:47550/x", "https://localhost:47550" },
        // Default ports are left out, other ports kept, per scheme.
        { "https://example.com:443/", "https://example.com" },
        { "http://example.com:80/a", "http://example.com" },
        { "http://example.com:443/", "http://example.com:443" },
        { "https://example.com:80/", "https://example.com:80" },
        { "wss://example.com:443/s", "wss://example.com" },
        { "ws://example.com:80/s", "ws://example.com" },
        { "ftp://example.com:21/f", "ftp://example.com" },
        { "https://example.com", "https://example.com" },
        // Scheme and host fold to lower case; user info, path, query and fragment are not part of it.
        { "HTTPS://Example.COM/Path", "https://example.com" },
        { "https://user:pw@example.com:8443/p?q=1#f", "https://example.com:8443" },
        // Text the engine reads otherwise than a strict URI parser: a bare "%", controls at the ends, and a
        // backslash, which ends the host of an http(s) address.
        { "https://example.com/?q=50%", "https://example.com" },
        { "https://example.com\x01", "https://example.com" },
        { "https://evil.example\\@localhost:47550/", "https://evil.example" },
        // The engine reads on past a ";" in the host, so this is a host of its own, never the service.
        { "https://localhost;.evil.example/", "https://localhost;.evil.example" },
        // IPv6 hosts go in brackets, with and without a port.
        { "https://[::1]:8443/", "https://[::1]:8443" },
        { "https://[::1]:443/", "https://[::1]" },
        { "http://[2001:db8::7]/", "http://[2001:db8::7]" },
        // Opaque origins.
        { "quillbay://quillbay.localhost/index.html", "null" },
        { "about:blank", "null" },
        { "data:text/html,hola", "null" },
        { "file:///tmp/x.html", "null" },
        // A blob: address has the origin of the http(s) address inside it.
        { "blob:https://localhost:47550/3f1c", "https://localhost:47550" },
        { "blob:https://example.com:443/3f1c", "https://example.com" },
        { "blob:quillbay://quillbay.localhost/3f1c", "null" },
        { "blob:nada", "null" },
        { "blob:http", "null" },
        // Nothing to serialise.
        { "", std::nullopt },
        { "no es una dirección", std::nullopt },
        { "https://", std::nullopt },
        // Browsers take any number of slashes after a special scheme as the start of the host.
        { "https:///otro-host", "https://otro-host" },
        { "https:/otro-host/x", "https://otro-host" },
        { "https://example.com:99999/", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(of(c.url), c.origin) << c.url;
}

TEST(WebOrigin, PatternMatchesOnlyTheNamedOriginItself) {
    const std::string pattern = "https://localhost:47550/*";
    struct Case {
        const char* url;
        bool expected;
    } cases[] = {
        { "https://localhost:47550/", true },
        { "https://localhost:47550/deep/path?x=1#y", true },
        { "https://localhost:47550", true },
        { "https://LOCALHOST:47550/", true },
        { "https://localhost:47552/", false },
        { "http://localhost:47550/", false },
        { "https://localhost/", false },
        { "https://localhost.evil.example:47550/", false },
        { "https://localhost:47550@evil.example/", false },
        { "https://evil.example/https://localhost:47550/", false },
        { "blob:https://localhost:47550/3f1c", false },
        { "quillbay://quillbay.localhost/index.html", false },
        { "about:blank", false },
        { "", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(matches(c.url, pattern), c.expected) << c.url;

    // Only "<origin>/*" is understood; anything else grants nothing.
    for (const char* other : { "https://localhost:47550", "https://localhost:47550/app/*",
             "https://localhost:47550*", "https://localhost:443/*", "null/*", "*" })
        EXPECT_FALSE(matches("https://localhost:47550/app/x", other)) << other;
}

} // namespace
