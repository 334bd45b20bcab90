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

} // namespace quillbay
