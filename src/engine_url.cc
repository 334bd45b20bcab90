#include "engine_url.h"

#include "text.h"

#include <glib.h>
#include <string>

namespace quillbay::engine_url {
namespace {

bool is_hex(char c) {
    return g_ascii_isxdigit(c) != 0;
}

// The engine keeps a "%" that starts no escape as it is; written as "%25" it parses everywhere without
// changing what any other part of the address means.
std::string escape_stray_percents(std::string_view url) {
    std::string out;
    out.reserve(url.size());
    for (size_t i = 0; i < url.size(); ++i) {
        out += url[i];
        if (url[i] == '%' && !(i + 2 < url.size() && is_hex(url[i + 1]) && is_hex(url[i + 2])))
            out += "25";
    }
    return out;
}

} // namespace

GUriPtr parse(std::string_view url) {
    // Not G_URI_FLAGS_PARSE_RELAXED, which also accepts a bare "%": it ends the host at a ";", where the
    // engine reads on ("https://app.example;evil.example/" is a host of its own there).
    // G_URI_FLAGS_ENCODED leaves escapes undecoded, so bytes that are not UTF-8 do not fail the parse.
    // Read first as browsers read typed or scripted text (tabs and line breaks dropped, "\\" before the
    // query taken as "/"), so that "https://evil.example\\@service/" keeps the host the engine loads.
    std::string text = url_as_browsers_read(url);
    // The engine takes the user info up to the last "@" of the authority, GLib up to the first: the
    // earlier ones, escaped, leave both with the same host.
    std::string_view authority = url_authority(text);
    if (size_t last = authority.rfind('@'); last != std::string_view::npos && last > 0) {
        const size_t begin = static_cast<size_t>(authority.data() - text.data());
        std::string user_info;
        for (char c : authority.substr(0, last))
            user_info += c == '@' ? std::string("%40") : std::string(1, c);
        text.replace(begin, last, user_info);
    }
    text = escape_stray_percents(text);
    return GUriPtr(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr));
}

std::string scheme(std::string_view url) {
    GCharPtr found(g_uri_parse_scheme(std::string(url).c_str()));
    if (!found)
        return {};
    GCharPtr lower(g_ascii_strdown(found.get(), -1));
    return lower.get();
}

} // namespace quillbay::engine_url
