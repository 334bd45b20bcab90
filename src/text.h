// Text helpers shared by the modules that read what users and the service send.
#pragma once

#include <string_view>

namespace quillbay {

// `text` without Unicode White_Space characters at either end. Text that is not valid UTF-8 comes back
// unchanged.
std::string_view trim_white_space(std::string_view text);

} // namespace quillbay
