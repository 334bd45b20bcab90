#include "registration.h"

#include "app_context.h"
#include "poller.h"

namespace quillbay::registration {

void start(const AppContext& app, PollerState& state, const Creds& creds) {
    // The loop may outlive the caller: it keeps its own owner of the application.
    state.start(app, creds, [app = app.shared()](uint64_t generation) { retire(*app, generation); });
}

void forget(const AppContext& app, PollerState& state) {
    state.stop();
    remove_saved_creds(app);
}

Result<void> set(const AppContext& app, Poller& poller, const Creds& creds) {
    Result<void> outcome;
    bool held = poller.with_lock([&](PollerState& state) {
        outcome = save_creds(app, creds);
        if (outcome)
            start(app, state, creds);
    });
    if (!held)
        return fail(std::string(kStateUnavailable));
    return outcome;
}

void clear(const AppContext& app, Poller& poller) {
    poller.with_lock([&](PollerState& state) { forget(app, state); });
}

void load_saved_creds(const AppContext& app) {
    // Read without the lock: no registration exists in the Poller yet during start-up.
    auto creds = read_saved_creds(app);
    if (!creds)
        return;
    auto poller = app.try_state<Poller>();
    if (!poller)
        return;
    // A broken lock drops the registration: with_lock does not run the function then.
    poller->with_lock([&](PollerState& state) { start(app, state, *creds); });
}

void retire(const AppContext& app, uint64_t generation) {
    auto poller = app.try_state<Poller>();
    if (!poller)
        return;
    poller->with_lock([&](PollerState& state) {
        if (state.generation != generation)
            return;
        // The retiring loop itself: released, not cancelled, as it ends on its own.
        state.task.reset();
        state.creds.reset();
        remove_saved_creds(app);
    });
}

} // namespace quillbay::registration
