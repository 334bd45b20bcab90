// Text helpers shared by the modules that read what users and the service send.
#pragma once

#include <string>
#include <string_view>

namespace quillbay {

// `text` without Unicode White_Space characters at either end. Text that is not valid UTF-8 comes back
// unchanged.
std::string_view trim_white_space(std::string_view text);

// URL text as browsers read it before parsing (the URL Standard): C0 controls and blanks at either end
// dropped, tabs and line breaks anywhere removed, for the special schemes (http, https, ws, wss, ftp,
// file) a backslash before the query taken as a slash, and for those with a host any number of slashes
// after the scheme taken as two. GLib's URI parser does none of this, and would
// otherwise see another host than the web engine does in text such as "https://a.example\@b.example/".
std::string url_as_browsers_read(std::string_view url);

// The authority of URL text already read as above: after "scheme:" and any slashes, up to the first "/",
// "?" or "#". Empty when the text has no scheme.
std::string_view url_authority(std::string_view url);

} // namespace quillbay
