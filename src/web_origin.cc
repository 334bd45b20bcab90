#include "web_origin.h"

#include "engine_url.h"

#include <array>
#include <glib.h>
#include <utility>

namespace quillbay::web_origin {
namespace {

// Schemes whose addresses carry a (scheme, host, port) origin, with their default ports.
constexpr std::array<std::pair<std::string_view, int>, 5> kTupleSchemes = { {
    { "http", 80 },
    { "https", 443 },
    { "ws", 80 },
    { "wss", 443 },
    { "ftp", 21 },
} };

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        c = g_ascii_tolower(c);
    return out;
}

// As the engine reads it: a bare "%" or a non-UTF-8 escape does not make a page's address unreadable.
GUriPtr parse(std::string_view url) {
    return engine_url::parse(url);
}

// Some(origin) for an address of a tuple scheme, Some("null") for any other scheme, none when unparsable
// or when a tuple scheme comes without a host.
std::optional<std::string> origin_of_parsed(GUri* uri) {
    std::string scheme = ascii_lower(to_string_or_empty(g_uri_get_scheme(uri)));
    for (const auto& [name, default_port] : kTupleSchemes) {
        if (scheme != name)
            continue;
        std::string host = ascii_lower(to_string_or_empty(g_uri_get_host(uri)));
        if (host.empty())
            return std::nullopt;
        std::string out = scheme + "://";
        out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
        int port = g_uri_get_port(uri);
        if (port >= 0 && port != default_port)
            out += ":" + std::to_string(port);
        return out;
    }
    return std::string("null");
}

} // namespace

std::optional<std::string> of(std::string_view url) {
    auto uri = parse(url);
    if (!uri)
        return std::nullopt;
    if (ascii_lower(to_string_or_empty(g_uri_get_scheme(uri.get()))) == "blob") {
        // The origin of a blob: address is that of the http(s) address it wraps; anything else is opaque.
        auto inner = parse(to_string_or_empty(g_uri_get_path(uri.get())));
        if (!inner)
            return std::string("null");
        std::string inner_scheme = ascii_lower(to_string_or_empty(g_uri_get_scheme(inner.get())));
        if (inner_scheme != "http" && inner_scheme != "https")
            return std::string("null");
        auto origin = origin_of_parsed(inner.get());
        return origin ? origin : std::string("null");
    }
    return origin_of_parsed(uri.get());
}

bool matches(std::string_view url, std::string_view pattern) {
    if (!pattern.ends_with("/*"))
        return false;
    pattern.remove_suffix(2);
    auto wanted = of(pattern);
    // The pattern must name a real origin exactly as its serialisation writes it.
    if (!wanted || *wanted == "null" || *wanted != pattern)
        return false;
    auto uri = parse(url);
    if (!uri || ascii_lower(to_string_or_empty(g_uri_get_scheme(uri.get()))) == "blob")
        return false;
    auto origin = origin_of_parsed(uri.get());
    return origin && *origin == *wanted;
}

} // namespace quillbay::web_origin
