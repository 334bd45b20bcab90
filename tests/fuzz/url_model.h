// How a browser's URL parser (the WHATWG URL Standard, which the web engine follows) reads the scheme,
// host and port of URL text: the yardstick the navigation and origin targets hold the program to. It
// covers the rules that decide the host of an http(s) URL; where the standard would percent-decode or
// map the host (IDNA, IPv6), it says it cannot judge rather than guess.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fuzz {

struct EngineView {
    std::string scheme; // lower case
    bool parses = true; // false: the engine would refuse the text, so it never navigates to it
    bool judged = true; // false: the host needs rules this model leaves out
    std::string host; // lower case; http(s) only
    std::optional<unsigned> port; // http(s) only, when one is written
};

inline bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// None when the text has no scheme at all (a relative reference, which the engine resolves against the
// page: never a navigation target as it stands).
inline std::optional<EngineView> engine_view(std::string_view raw) {
    // Leading and trailing C0 controls and spaces are stripped; tabs and line breaks anywhere removed.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20)
        raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20)
        raw.remove_suffix(1);
    std::string url;
    for (char c : raw) {
        if (c != '\t' && c != '\n' && c != '\r')
            url += c;
    }
    size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0 || !is_alpha(url[0]))
        return std::nullopt;
    EngineView view;
    for (size_t i = 0; i < colon; ++i) {
        char c = url[i];
        if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
            return std::nullopt;
        view.scheme += lower(c);
    }
    if (view.scheme != "http" && view.scheme != "https")
        return view;

    std::string_view rest = std::string_view(url).substr(colon + 1);
    // Special schemes: any run of slashes and backslashes starts the authority, which ends at the first
    // slash, backslash, "?" or "#"; the user information is everything up to its last "@".
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
        rest.remove_prefix(1);
    std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    if (authority.starts_with('[')) {
        view.judged = false;
        return view;
    }
    size_t port_colon = authority.find(':');
    std::string_view host = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) {
        std::string_view port = authority.substr(port_colon + 1);
        if (!port.empty()) {
            unsigned value = 0;
            for (char c : port) {
                if (c < '0' || c > '9' || (value = value * 10 + static_cast<unsigned>(c - '0')) > 65535) {
                    view.parses = false;
                    return view;
                }
            }
            view.port = value;
        }
    }
    if (host.empty()) {
        view.parses = false;
        return view;
    }
    for (char c : host) {
        auto u = static_cast<unsigned char>(c);
        if (c == '%' || u >= 0x80) {
            view.judged = false; // percent-decoding and IDNA
            return view;
        }
        if (u <= 0x20 || u == 0x7F || std::string_view(" #/:<>?@[\\]^|").find(c) != std::string_view::npos) {
            view.parses = false;
            return view;
        }
        view.host += lower(c);
    }
    // A host whose last label is a number is an IPv4 address, which the engine rewrites.
    std::string_view last = std::string_view(view.host).substr(
        view.host.rfind('.') == std::string::npos ? 0 : view.host.rfind('.') + 1);
    if (!last.empty() && last.front() >= '0' && last.front() <= '9')
        view.judged = false;
    return view;
}

// Text the engine itself could hand over: printable ASCII without blanks or backslashes.
inline bool plain(std::string_view url) {
    for (char c : url) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == '\\')
            return false;
    }
    return true;
}

} // namespace fuzz
