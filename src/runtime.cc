#include "runtime.h"

#include "gobj.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace quillbay::runtime {
namespace {

gboolean run_job(gpointer data) {
    (*static_cast<Job*>(data))();
    return G_SOURCE_REMOVE;
}

void free_job(gpointer data) {
    delete static_cast<Job*>(data);
}

void invoke_on(GMainContext* context, Job job) {
    g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, run_job, new Job(std::move(job)), free_job);
}

struct AsyncThread {
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    AsyncThread() {
        g_thread_unref(g_thread_new(
            "quillbay-tareas",
            [](gpointer self) -> gpointer {
                auto* t = static_cast<AsyncThread*>(self);
                g_main_context_push_thread_default(t->context);
                g_main_loop_run(t->loop);
                return nullptr;
            },
            this));
    }
};

AsyncThread& async_thread() {
    // Lives for the whole process: poll loops and notifications may be in flight at exit.
    static auto* thread = new AsyncThread();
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
    invoke_on(g_main_context_default(), std::move(job));
}

void run_async(Job job) {
    invoke_on(async_thread().context, std::move(job));
}

GMainContext* async_context() {
    return async_thread().context;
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
