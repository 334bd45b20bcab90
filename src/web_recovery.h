// Bringing the main window back when its web content process dies (a crash, the memory limit): the page
// is gone and the view would keep its last frame for good. The window loads its launch screen again,
// which probes the service and returns to it; a process that dies again soon after makes the next
// attempt wait longer, so that a page that kills its process at once does not spin.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace quillbay::web_recovery {

// A termination that comes sooner than this after the last reload counts as "again, quickly".
inline constexpr std::chrono::seconds kQuickly { 60 };
inline constexpr std::chrono::seconds kFirstWait { 5 };
inline constexpr std::chrono::seconds kMaxWait { 60 };

// When to load the page again after each termination. Pure: the clock is the caller's.
class Backoff {
public:
    using Clock = std::chrono::steady_clock;

    // A termination at `now`: the wait before the reload. None after a quiet spell; then 5, 10, 20, 40,
    // 60, 60 … seconds while each process dies within kQuickly of the reload before it.
    std::chrono::seconds on_terminated(Clock::time_point now);

private:
    std::optional<Clock::time_point> last_reload_;
    unsigned streak_ = 0;
};

enum class Reason { Crashed, MemoryLimit, Ended };

// The standard-error line for one termination: "[ventana] …" with the reason and the wait.
std::string report_line(Reason reason, std::chrono::seconds wait);

// Main thread: from now on, a termination of `view`'s web process reloads `address` (after the back-off's
// wait) and writes one line to standard error. Lives as long as the view.
void watch(WebKitWebView* view, std::string address);

} // namespace quillbay::web_recovery
