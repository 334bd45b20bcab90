// Moments worth a poll outside the rhythm: the machine waking from suspend (logind's PrepareForSleep on
// the system bus) and the network coming back (GNetworkMonitor). A laptop that opens after a night should
// not wait out a back-off of up to a minute before its notices arrive.
#pragma once

#include "gobj.h"

#include <functional>
#include <gio/gio.h>
#include <memory>

namespace quillbay {

class AppContext;

namespace poll_triggers {

// Network availability reports, one after another: true only when one says "available" after the last
// said "unavailable". Reports that repeat the state (route changes, a second address) are no return.
class NetworkReturn {
public:
    explicit NetworkReturn(bool available_now)
        : available_(available_now) { }
    bool came_back(bool available);

private:
    bool available_;
};

// True for the arguments of PrepareForSleep that mean "resumed": a single boolean false.
bool is_resume(GVariant* parameters);

// Watches `system_bus` (may be null: no resume trigger) for logind's PrepareForSleep and `monitor` (may be
// null) for the network's return, and calls `on_trigger` for each, in the thread-default main context of
// the caller. Watching ends when the returned handle goes.
class Watch {
public:
    Watch(GDBusConnection* system_bus, GNetworkMonitor* monitor, std::function<void()> on_trigger);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

private:
    GObjectPtr<GDBusConnection> bus_;
    GObjectPtr<GNetworkMonitor> monitor_;
    std::function<void()> on_trigger_;
    guint subscription_ = 0;
    gulong network_handler_ = 0;
    NetworkReturn network_ { true };
};

// The program's watch: on the runtime thread, the system bus (connected there, asynchronously) and the
// default network monitor; each trigger asks the Poller to poll now. Lives until the process ends.
void start_watching(const AppContext& app);

} // namespace poll_triggers
} // namespace quillbay
