// The notice poller: the shared registration state behind one lock, and the loop that asks the service
// for pending notices every few seconds and hands them to the presentation. The file device.json is not
// its business: the registration module changes both together.
#pragma once

#include "device_store.h"
#include "gobj.h"
#include "pending.h"
#include "present.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <gio/gio.h>
#include <memory>
#include <mutex>
#include <optional>

namespace quillbay {

class AppContext;

inline constexpr unsigned BASE_DELAY = 6; // seconds
inline constexpr unsigned MAX_DELAY = 60;

// The wait after a failed poll: doubled, at most MAX_DELAY.
constexpr unsigned backed_off(unsigned delay) {
    return delay * 2 < MAX_DELAY ? delay * 2 : MAX_DELAY;
}

// Time scales of a loop. The program uses the defaults; tests shorten them so that back-off series take
// moments, and watch the waits the loop chooses.
struct PollTuning {
    std::chrono::milliseconds second { 1000 }; // one second of the poll delays
    std::chrono::milliseconds connect_limit { 10000 };
    std::chrono::milliseconds request_limit { 20000 };
    // Called on the runtime thread with the loop's generation and each delay, in seconds, before it waits.
    std::function<void(uint64_t generation, unsigned seconds)> on_wait;
};

// The handle of one running loop. Cancelling it stops the loop at its next wait; dropping it without
// cancelling leaves the loop running to its own end.
class PollTask {
public:
    PollTask();
    void cancel() const;
    // Asks the loop to poll at once instead of waiting out its current delay; nothing while a request is in
    // flight or once the loop has ended.
    void poll_now() const;
    void set_wake(std::function<void()> wake) { wake_ = std::move(wake); }
    bool finished() const { return finished_->load(); }
    GCancellable* cancellable() const { return token_.get(); }
    const std::shared_ptr<std::atomic<bool>>& finished_flag() const { return finished_; }

private:
    GObjectPtr<GCancellable> token_;
    std::shared_ptr<std::atomic<bool>> finished_;
    std::function<void()> wake_;
};

// What a loop does when the service answers that it no longer knows the device: called on the runtime
// thread, without the Poller's lock, with the loop's generation, after the loop has logged it.
using Retire = std::function<void(uint64_t generation)>;

struct PollerState {
    std::optional<Creds> creds;
    std::optional<PollTask> task;
    uint64_t generation = 0;
    PollTuning tuning;
    bool closed = false; // the program is ending: no loop starts again

    // Replaces any running loop with a new one for `creds`; its first request goes out at once. A closed
    // state keeps the registration but starts no loop. The caller holds the Poller's lock.
    void start(const AppContext& app, const Creds& creds, Retire on_retired);
    // Cancels the running loop, if any, and drops the registration. The caller holds the Poller's lock.
    void stop();
    // At the program's end: cancels the running loop and starts none again; gives the cancelled task, so
    // that the caller can wait for it to end. The caller holds the Poller's lock.
    std::optional<PollTask> close();
    // The machine woke up or the network came back: the running loop, if any, polls once at once; the wait
    // after that poll follows the usual series. The caller holds the Poller's lock.
    void poll_now() const;
};

// One blocking lock around PollerState. When a holder ends abnormally (its function throws), the lock
// carries a broken mark for good and no later holder gets to the state.
class Poller {
public:
    // Runs fn(state) under the lock; returns false without running fn when the lock is broken, and false
    // when fn throws, which breaks it.
    bool with_lock(const std::function<void(PollerState&)>& fn);
    bool broken() const;

private:
    mutable std::mutex mutex_;
    bool broken_ = false;
    PollerState state_;
};

} // namespace quillbay
