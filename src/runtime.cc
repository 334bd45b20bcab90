#include "runtime.h"

#include "gobj.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

namespace quillbay::runtime {
namespace {

std::atomic<bool> main_ended { false };
std::atomic<bool> async_ended { false };

struct Queued {
    Job job;
    const std::atomic<bool>* ended;
};

gboolean run_job(gpointer data) {
    auto* queued = static_cast<Queued*>(data);
    if (!queued->ended->load())
        queued->job();
    return G_SOURCE_REMOVE;
}

void free_job(gpointer data) {
    delete static_cast<Queued*>(data);
}

// An attached source, never g_main_context_invoke: with no thread running `context`'s loop, invoke
// acquires the context and runs the job right here, on the caller's thread. A source that is never
// dispatched keeps its job (and whatever engine objects it holds) until the process ends, rather than
// freeing it on a thread that must not touch them.
void post(GMainContext* context, Job job, const std::atomic<bool>& ended) {
    GSourcePtr source(g_idle_source_new());
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    g_source_set_callback(source.get(), run_job, new Queued { std::move(job), &ended }, free_job);
    g_source_attach(source.get(), context);
}

struct AsyncThread {
    GMainContextPtr context { g_main_context_new() };
    GMainLoopPtr loop { g_main_loop_new(context.get(), FALSE) };
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;

    AsyncThread() {
        g_thread_unref(g_thread_new(
            "quillbay-tareas",
            [](gpointer self) -> gpointer {
                auto* t = static_cast<AsyncThread*>(self);
                g_main_context_push_thread_default(t->context.get());
                g_main_loop_run(t->loop.get());
                g_main_context_pop_thread_default(t->context.get());
                std::lock_guard lock(t->mutex);
                t->done = true;
                t->done_signal.notify_all();
                return nullptr;
            },
            this));
    }
};

std::atomic<AsyncThread*> started_thread { nullptr };

AsyncThread& async_thread() {
    // Lives for the whole process: poll loops and notifications may be in flight at exit.
    static auto* thread = [] {
        auto* t = new AsyncThread();
        started_thread.store(t);
        return t;
    }();
    return *thread;
}

GThreadPool* pool() {
    static GThreadPool* p = [] {
        GErrorOut error;
        GThreadPool* created = g_thread_pool_new(
            [](gpointer data, gpointer) {
                std::unique_ptr<Job> job(static_cast<Job*>(data));
                (*job)();
            },
            nullptr, 32, FALSE, error);
        return created;
    }();
    return p;
}

} // namespace

void run_on_main(Job job) {
    post(g_main_context_default(), std::move(job), main_ended);
}

void end_main() {
    main_ended.store(true);
}

void run_async(Job job) {
    post(async_thread().context.get(), std::move(job), async_ended);
}

GMainContext* async_context() {
    return async_thread().context.get();
}

bool stop_async(std::chrono::milliseconds limit) {
    async_ended.store(true);
    AsyncThread* thread = started_thread.load();
    if (!thread)
        return true;
    // Through its own context as well: a quit that came before the thread entered its loop would be lost.
    g_main_loop_quit(thread->loop.get());
    GSourcePtr quit(g_idle_source_new());
    g_source_set_callback(
        quit.get(),
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        thread->loop.get(), nullptr);
    g_source_attach(quit.get(), thread->context.get());
    std::unique_lock lock(thread->mutex);
    return thread->done_signal.wait_for(lock, limit, [thread] { return thread->done; });
}

void spawn_blocking(Job job) {
    auto* boxed = new Job(std::move(job));
    GErrorOut error;
    if (!pool() || !g_thread_pool_push(pool(), boxed, error)) {
        // No worker could take it: run it on a thread of its own rather than lose it.
        GThread* thread = g_thread_try_new(
            "quillbay-worker",
            [](gpointer data) -> gpointer {
                std::unique_ptr<Job> owned(static_cast<Job*>(data));
                (*owned)();
                return nullptr;
            },
            boxed, nullptr);
        if (thread)
            g_thread_unref(thread);
        else
            delete boxed;
    }
}

} // namespace quillbay::runtime
