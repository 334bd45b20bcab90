// Where work runs: the main thread (GTK/WebKit only), one runtime thread with its own main context for
// asynchronous tasks and timers (poll loop, D-Bus calls), and a pool of workers for blocking jobs.
#pragma once

#include <functional>
#include <glib.h>

namespace quillbay::runtime {

using Job = std::move_only_function<void()>;

// Queues `job` on the default main context (the GTK thread). The job is freed even if it never runs.
void run_on_main(Job job);

// Queues `job` on the runtime thread's context; starts that thread on first use.
void run_async(Job job);

// The runtime thread's context, for sources and async GIO/libsoup calls that must finish there.
GMainContext* async_context();

// Runs `job` on a pool worker; it may block. Jobs run concurrently and independently.
void spawn_blocking(Job job);

} // namespace quillbay::runtime
