// Confinement of the web content: the engine runs its web processes inside bubblewrap, which needs bwrap
// and xdg-dbus-proxy and a kernel that lets it make namespaces. Whether that works here is found out once,
// before the first web process starts, by running bwrap itself on a trivial command; where it does not,
// the web content runs unconfined (a window that stays blank would be worse) and one line says why.
#pragma once

#include "result.h"

#include <chrono>
#include <future>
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
// the reason, a Spanish text (with bwrap's own words after ": " when it said any). The trial runs with
// `launcher`'s environment, or with a copy of the process's taken now when there is none.
Result<void> probe(const Tools& tools, std::chrono::milliseconds limit = kProbeLimit,
    GSubprocessLauncher* launcher = nullptr);

// The same trial on a thread of its own. Everything it needs of the environment (the tools, and the
// environment the trial runs with) is read here, on the calling thread: the main thread changes the
// environment while the trial runs (the renderer's switch, GDK's startup token, GDK itself), and a getenv
// or a spawn on another thread during a setenv reads freed memory.
std::future<Result<void>> probe_in_background(
    const Tools& tools, std::chrono::milliseconds limit = kProbeLimit);

// The line written when the sandbox cannot start.
std::string fallback_line(const std::string& reason);

// Starts the probe in the background (probe_in_background), so that its few milliseconds pass while the
// engine sets itself up rather than before the first web process. Call once, on the main thread, after
// the last change to the environment and before the web context is made.
void start_probe();

// Turns the sandbox on for `context` when the probe succeeds (the one start_probe began, or else one run
// now), else writes fallback_line. Call once, on the main thread, before the context starts any web process.
void enable_or_explain(WebKitWebContext* context);

} // namespace quillbay::sandbox
