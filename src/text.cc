#include "text.h"

#include <glib.h>

namespace quillbay {
namespace {

// Unicode's White_Space property. GLib's g_unichar_isspace leaves out U+000B and U+0085, which the property
// includes, so the exact list is spelled out.
bool is_white_space(gunichar c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000;
}

} // namespace

std::string_view trim_white_space(std::string_view text) {
    if (text.empty() || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return text;
    const char* begin = text.data();
    const char* end = begin + text.size();
    while (begin < end && is_white_space(g_utf8_get_char(begin)))
        begin = g_utf8_next_char(begin);
    while (end > begin) {
        const char* last = g_utf8_prev_char(end);
        if (!is_white_space(g_utf8_get_char(last)))
            break;
        end = last;
    }
    return { begin, static_cast<size_t>(end - begin) };
}

std::string url_as_browsers_read(std::string_view url) {
    while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20)
        url.remove_prefix(1);
    while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20)
        url.remove_suffix(1);
    std::string out;
    out.reserve(url.size());
    for (char c : url) {
        if (c != '\t' && c != '\n' && c != '\r')
            out += c;
    }
    // No ":" means no scheme: a relative reference, left as it is.
    std::string scheme;
    size_t colon = out.find(':');
    for (size_t i = 0; colon != std::string::npos && i < colon; ++i)
        scheme += g_ascii_tolower(out[i]);
    // The schemes browsers call special: they read "\\" as "/", and all but "file" have a host.
    const bool with_host
        = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
    if (with_host || scheme == "file") {
        for (char& c : out) {
            if (c == '?' || c == '#')
                break;
            if (c == '\\')
                c = '/';
        }
    }
    // Any run of slashes, or none, starts the authority of an address with a host ("https:/x", "https:x").
    if (with_host) {
        size_t rest = scheme.size() + 1;
        while (rest < out.size() && out[rest] == '/')
            ++rest;
        out = out.substr(0, scheme.size() + 1) + "//" + out.substr(rest);
    }
    return out;
}

std::string_view url_authority(std::string_view url) {
    size_t colon = url.find(':');
    if (colon == std::string_view::npos
        || url.substr(0, colon).find_first_of("/?#") != std::string_view::npos)
        return {};
    std::string_view rest = url.substr(colon + 1);
    while (!rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    return rest.substr(0, rest.find_first_of("/?#"));
}

} // namespace quillbay
