// What the trial run of bwrap costs at start-up, before the first web process: wall time and the CPU of
// the program and its children, over many runs.
//   sandbox_probe_bench [runs (50)]
#include "sandbox.h"
#include "support/harness.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>

namespace {

double cpu_ms(int who) {
    rusage usage {};
    getrusage(who, &usage);
    auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_usec) / 1000;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

} // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 50;
    auto tools = quillbay::sandbox::engine_tools();
    std::vector<double> wall, cpu;
    for (int i = 0; i < runs; ++i) {
        double cpu0 = cpu_ms(RUSAGE_SELF) + cpu_ms(RUSAGE_CHILDREN);
        auto t0 = std::chrono::steady_clock::now();
        auto ready = quillbay::sandbox::probe(tools);
        wall.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        cpu.push_back(cpu_ms(RUSAGE_SELF) + cpu_ms(RUSAGE_CHILDREN) - cpu0);
        if (!ready) {
            std::fprintf(stderr, "the trial failed: %s\n", ready.error().c_str());
            return 1;
        }
    }
    std::sort(wall.begin(), wall.end());
    std::printf("trial run of %s, %d runs: wall median %.2f ms (min %.2f, max %.2f), CPU median %.2f ms\n",
        tools.bwrap.c_str(), runs, qtest::median(wall), wall.front(), wall.back(), qtest::median(cpu));
    return 0;
}
