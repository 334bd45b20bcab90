#include "heap.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <glib.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

long resident_kib() {
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// 64 MiB in small blocks, of which one in sixteen stays: the free space lies between live blocks, where
// freeing alone never gives it back.
std::vector<void*> leave_holes() {
    std::vector<void*> all(16384);
    for (auto& p : all) {
        p = std::malloc(4000);
        std::memset(p, 1, 4000);
    }
    std::vector<void*> kept;
    for (size_t i = 0; i < all.size(); ++i) {
        if (i % 16 == 15)
            kept.push_back(all[i]);
        else
            std::free(all[i]);
    }
    return kept;
}

void pump_for(std::chrono::milliseconds span) {
    auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        while (g_main_context_iteration(nullptr, FALSE)) { }
        std::this_thread::sleep_for(5ms);
    }
}

TEST(HeapRelease, FreePagesGoBackOnTheMainLoopAfterTheDelayOncePerBurst) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps a heap of its own, which the C library cannot trim";
#endif
    for (int round = 0; round < 2; ++round) {
        auto kept = leave_holes();
        long holding = resident_kib();
        // From other threads, as a batch of notices calls it; twice, as a burst does.
        std::thread([] { quillbay::heap::release_soon(100ms); }).join();
        std::thread([] { quillbay::heap::release_soon(100ms); }).join();
        std::this_thread::sleep_for(200ms);
        EXPECT_GT(resident_kib(), holding - 8L * 1024)
            << "released before the main loop ran, round " << round;
        pump_for(400ms);
        EXPECT_LT(resident_kib(), holding - 40L * 1024) << "not released, round " << round;
        for (void* p : kept)
            std::free(p);
    }
}

} // namespace
