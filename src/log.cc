/*
 * Writes a line to standard error, continuing after partial writes and giving up silently on
 * failure.
 */
#include "log.h"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace quillbay {

void log_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        // Interrupted before writing anything, so the same bytes are tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

} // namespace quillbay
