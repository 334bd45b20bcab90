#include "heap.h"

#include <atomic>
#include <glib.h>
#include <malloc.h>

namespace quillbay::heap {
namespace {

std::atomic<bool> pending { false };

} // namespace

void release_soon(std::chrono::milliseconds delay) {
    if (pending.exchange(true))
        return;
    // Low priority: it waits for whatever the main loop still has to do with the burst.
    g_timeout_add_full(
        G_PRIORITY_LOW, static_cast<guint>(delay.count()),
        [](gpointer) -> gboolean {
            pending.store(false);
            malloc_trim(0);
            return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
}

} // namespace quillbay::heap
