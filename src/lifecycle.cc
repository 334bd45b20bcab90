#include "lifecycle.h"

#include "app_context.h"
#include "gobj.h"
#include "instance_guard.h"
#include "poller.h"
#include "runtime.h"
#include "sound.h"
#include "window_state.h"

#include <cstdio>
#include <gtk/gtk.h>
#include <optional>
#include <unistd.h>

namespace quillbay::lifecycle {

std::unique_ptr<CommandGate::Ticket> CommandGate::enter(const std::shared_ptr<CommandGate>& gate) {
    std::lock_guard lock(gate->mutex_);
    if (gate->closed_)
        return nullptr;
    ++gate->running_;
    return std::make_unique<Ticket>(gate);
}

void CommandGate::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

bool CommandGate::idle() const {
    std::lock_guard lock(mutex_);
    return running_ == 0;
}

void CommandGate::leave() {
    std::lock_guard lock(mutex_);
    --running_;
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr guint kTick = 20; // ms between looks at the step being waited for

// The steps that wait, in their order; each ends when its condition holds or its time is up. The main
// loop keeps turning meanwhile, so that the answers of running commands still reach their pages.
struct Ending {
    enum class Step { PollLoop, Audio, Commands };

    std::shared_ptr<AppContext> app;
    QuitLimits limits;
    std::optional<PollTask> poll_task;
    Step step = Step::PollLoop;
    Clock::time_point deadline;

    void begin(Step next, std::chrono::milliseconds limit) {
        step = next;
        deadline = Clock::now() + limit;
    }

    bool step_done() const {
        switch (step) {
        case Step::PollLoop:
            return !poll_task || poll_task->finished();
        case Step::Audio: {
            // Stopping is idempotent; with no time to wait it only says whether the thread has ended.
            auto player = app->try_state<SoundPlayer>();
            return !player || player->stop(std::chrono::milliseconds(0));
        }
        case Step::Commands: {
            auto gate = app->try_state<CommandGate>();
            return !gate || gate->idle();
        }
        }
        return true;
    }

    // One turn of the timer: false once the main loop has been told to end.
    bool tick() {
        if (!step_done() && Clock::now() < deadline)
            return true;
        switch (step) {
        case Step::PollLoop:
            begin(Step::Audio, limits.audio);
            return true;
        case Step::Audio:
            begin(Step::Commands, limits.commands);
            return true;
        case Step::Commands:
            gtk_main_quit();
            return false;
        }
        return false;
    }
};

bool quitting = false;

} // namespace

void quit(const std::shared_ptr<AppContext>& app, QuitLimits limits) {
    if (quitting)
        return;
    quitting = true;
    if (auto ending = app->try_state<instance_guard::EndingMark>())
        ending->set = true;
    if (auto gate = app->try_state<CommandGate>())
        gate->close();
    auto* ending = new Ending;
    ending->app = app;
    ending->limits = limits;
    if (auto poller = app->try_state<Poller>())
        poller->with_lock([&](PollerState& state) { ending->poll_task = state.close(); });
    ending->begin(Ending::Step::PollLoop, limits.poll_loop);
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kTick,
        [](gpointer data) -> gboolean {
            return static_cast<Ending*>(data)->tick() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        ending, [](gpointer data) { delete static_cast<Ending*>(data); });
}

void finish(const AppContext& app, QuitLimits limits) {
    // Whatever a command still running hands to the main thread from now on is dropped.
    runtime::end_main();
    if (auto placement = app.try_state<window_state::Store>())
        placement->save();
    (void)runtime::stop_async(limits.runtime_thread);
    std::fflush(nullptr);
    // Not exit(): a command past its time, or a thread of the engine, may still run, and static and
    // library destructors must not pull the ground from under it. Everything worth keeping is written.
    _exit(0);
}

} // namespace quillbay::lifecycle
