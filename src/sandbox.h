// Confinement of the web content: the engine runs its web processes inside bubblewrap, which needs bwrap
// and xdg-dbus-proxy and a kernel that lets it make namespaces. Whether that works here is found out once,
// before the first web process starts, by running bwrap itself on a trivial command; where it does not,
// the web content runs unconfined (a window that stays blank would be worse) and one line says why.
#pragma once

#include "result.h"

#include <chrono>
#include <string>
#include <webkit2/webkit2.h>

namespace quillbay::sandbox {

// The programs the engine starts for its sandbox, at the paths it starts them from.
struct Tools {
    std::string bwrap;
    std::string dbus_proxy;
};
Tools engine_tools();

// How long the trial run may take: bwrap on a working system ends in a few milliseconds.
inline constexpr std::chrono::milliseconds kProbeLimit { 2000 };

// Succeeds when both tools are there and bwrap could confine a trivial command in new namespaces; else
// the reason, a Spanish text (with bwrap's own words after ": " when it said any).
Result<void> probe(const Tools& tools, std::chrono::milliseconds limit = kProbeLimit);

// The line written when the sandbox cannot start.
std::string fallback_line(const std::string& reason);

// Starts the probe on a thread of its own, so that its few milliseconds pass while the program opens its
// display and builds its tray rather than before the first web process. Call once, early.
void start_probe();

// Turns the sandbox on for `context` when the probe succeeds (the one start_probe began, or else one run
// now), else writes fallback_line. Call once, on the main thread, before the context starts any web process.
void enable_or_explain(WebKitWebContext* context);

} // namespace quillbay::sandbox
