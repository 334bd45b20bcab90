// Origins of web addresses as browsers serialise them, and the address patterns ("<origin>/*") with
// which the command capability names the pages it trusts. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillbay::web_origin {

// The serialised origin of `url`: "scheme://host" plus ":port" only when the port is not the scheme's
// default, an IPv6 host in brackets; "null" for an opaque origin (custom schemes, data:, about:, file:);
// a blob: address has the origin of the address inside it. No value when `url` does not parse.
std::optional<std::string> of(std::string_view url);

// True when `url` itself (not a blob: wrapping it) lies on the origin that `pattern` names. Only patterns
// of the form "<origin>/*" are understood; any other pattern matches nothing.
bool matches(std::string_view url, std::string_view pattern);

} // namespace quillbay::web_origin
