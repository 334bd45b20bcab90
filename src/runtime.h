// Where work runs: the main thread (GTK/WebKit only), one runtime thread with its own main context for
// asynchronous tasks and timers (poll loop, D-Bus calls), and a pool of workers for blocking jobs.
#pragma once

#include <chrono>
#include <functional>
#include <glib.h>

namespace quillbay::runtime {

using Job = std::move_only_function<void()>;

// Queues `job` on the default main context (the GTK thread); it never runs on the caller's thread. Once
// end_main() has been called the job is dropped unrun. A job that never runs is never freed off the main
// thread either: it may hold engine objects.
void run_on_main(Job job);

// The main loop has ended for good: jobs queued for it from now on are dropped. Main thread.
void end_main();

// Queues `job` on the runtime thread's context; starts that thread on first use. Never runs on the
// caller's thread; dropped once stop_async() has run.
void run_async(Job job);

// The runtime thread's context, for sources and async GIO/libsoup calls that must finish there.
GMainContext* async_context();

// Ends the runtime thread's loop after the job it is running and waits for the thread, at most `limit`;
// false when it did not end in time. Nothing runs on that context afterwards.
bool stop_async(std::chrono::milliseconds limit);

// Runs `job` on a pool worker; it may block. Jobs run concurrently and independently.
void spawn_blocking(Job job);

} // namespace quillbay::runtime
