// Gives the C heap's free pages back to the system a little after a burst of work (a page load, a batch of
// notices, the window going to the tray). The program lives for days, mostly waiting: memory freed in the
// middle of the heap would otherwise stay counted against it until the process ends.
#pragma once

#include <chrono>

namespace quillbay::heap {

inline constexpr std::chrono::milliseconds kReleaseDelay { 5000 };

// From any thread. One release runs on the main loop `delay` after the first call since the last release;
// calls in between add nothing.
void release_soon(std::chrono::milliseconds delay = kReleaseDelay);

} // namespace quillbay::heap
