// Addresses as the web engine hands them over (navigations, page addresses, downloads), parsed so that
// GLib sees the same host as the engine.
#pragma once

#include "gobj.h"

#include <string>
#include <string_view>

namespace quillbay::engine_url {

// `url` parsed with its escapes left as they are, or null when it does not parse. Accepts what the
// engine loads and GLib's strict parser refuses: a "%" that starts no escape ("/?q=50%") and escapes of
// bytes that are not UTF-8 ("#%F1"); the host comes out as the engine reads it.
GUriPtr parse(std::string_view url);

// The scheme of `url` in lower case, or "" when it has none. Unlike g_uri_peek_scheme this interns
// nothing: a page can make up any number of schemes, and interned strings live as long as the process.
std::string scheme(std::string_view url);

} // namespace quillbay::engine_url
