// Background failures go to standard error as one line: "[area] message: detail".
#pragma once

#include <string_view>

namespace quillbay {

// Writes `line` and a line feed in one write(2), so lines from several threads never interleave.
void log_line(std::string_view line);

} // namespace quillbay
