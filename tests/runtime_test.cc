// Where queued work runs: jobs for the main loop run on the thread that runs it, and never on the thread
// that queued them, also once that loop has ended.
#include "runtime.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct Seen {
    std::mutex mutex;
    std::optional<std::thread::id> ran_on;
    void mark() {
        std::lock_guard lock(mutex);
        ran_on = std::this_thread::get_id();
    }
    std::optional<std::thread::id> get() {
        std::lock_guard lock(mutex);
        return ran_on;
    }
};

// Queues a job from a worker thread of its own and returns once it has queued it.
void post_from_worker(const std::shared_ptr<Seen>& seen) {
    std::thread worker([&] { quillbay::runtime::run_on_main([seen] { seen->mark(); }); });
    worker.join();
}

// Both cases in one test, in this order: ending the main loop cannot be undone within a process.
TEST(RunOnMain, RunsOnTheLoopThreadWhileItRunsAndNowhereOnceItHasEnded) {
    const auto main_id = std::this_thread::get_id();

    // While the loop runs: on the loop's thread.
    auto during = std::make_shared<Seen>();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread worker([&] {
        quillbay::runtime::run_on_main([during, loop] {
            during->mark();
            g_main_loop_quit(loop);
        });
    });
    g_main_loop_run(loop);
    worker.join();
    g_main_loop_unref(loop);
    ASSERT_TRUE(during->get());
    EXPECT_EQ(*during->get(), main_id);

    // The loop has ended, and no thread iterates the main context: a worker's job must not run on the
    // worker (GLib's invoke would acquire the idle context and run it there, off the main thread).
    quillbay::runtime::end_main();
    auto after = std::make_shared<Seen>();
    post_from_worker(after);
    EXPECT_FALSE(after->get()) << "ran on the worker that queued it";
    // Dropped, even when the main thread iterates its context once more.
    qtest::pump_for(200ms);
    EXPECT_FALSE(after->get());
}

TEST(RunAsync, NeverRunsOnTheCallerAndNothingRunsOnceStopped) {
    auto first = std::make_shared<Seen>();
    std::atomic<bool> done { false };
    quillbay::runtime::run_async([first, &done] {
        first->mark();
        done = true;
    });
    ASSERT_TRUE(qtest::wait_until([&] { return done.load(); }, 5s));
    ASSERT_TRUE(first->get());
    EXPECT_NE(*first->get(), std::this_thread::get_id());

    EXPECT_TRUE(quillbay::runtime::stop_async(5s));
    auto after = std::make_shared<Seen>();
    quillbay::runtime::run_async([after] { after->mark(); });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(after->get()) << "ran after the runtime thread was stopped";
}

} // namespace
