// Confinement of the web content: the engine runs its web processes inside bubblewrap, which needs bwrap
// and xdg-dbus-proxy and a kernel that lets it make namespaces. Whether that works here is found out once,
// before the first web process starts, by running bwrap itself on a trivial command; where it does not,
// the web content runs unconfined (a window that stays blank would be worse) and one line says why.
#pragma once

#include "gobj.h"
#include "result.h"

#include <chrono>
#include <gio/gio.h>
#include <optional>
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

// A trial run of bwrap, started at once and answered later: it runs beside whatever the caller does
// meanwhile. Everything it needs (the tools, the environment it runs with) is taken when it starts, and it
// is answered on the same thread: no other thread reads the environment that start-up goes on changing.
class Trial {
public:
    // Starts bwrap with the process's environment as it is now.
    static Trial start(const Tools& tools);

    // Succeeds when both tools are there and bwrap could confine a trivial command in new namespaces; else
    // the reason, a Spanish text (with bwrap's own words after ": " when it said any). `limit` counts from
    // the start; a bwrap still running then is stopped and reaped. Call once, on the thread that started it.
    Result<void> finish(std::chrono::milliseconds limit = kProbeLimit);

private:
    Tools tools_;
    std::optional<std::string> failed_;
    GObjectPtr<GSubprocess> process_;
    std::chrono::steady_clock::time_point started_;
};

// The trial, started and answered at once.
Result<void> probe(const Tools& tools, std::chrono::milliseconds limit = kProbeLimit);

// The line written when the sandbox cannot start.
std::string fallback_line(const std::string& reason);

// Starts the trial for the web context, so that its milliseconds pass while the rest of start-up runs
// rather than before the first web process. Call once, on the main thread, as soon as the program knows
// that this start is the instance.
void start_probe();

// Turns the sandbox on for `context` when the trial succeeds (the one start_probe began, or else one run
// now), else writes fallback_line. Call once, on the main thread, before the context starts any web process.
void enable_or_explain(WebKitWebContext* context);

} // namespace quillbay::sandbox
