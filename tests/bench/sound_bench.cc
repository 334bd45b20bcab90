// Measures the sound player: how long play() takes when two threads call it at once (it only looks the
// name up and queues the path), and how long it takes from play() to the first frame reaching the device.
// The device is ALSA's `file` plugin writing into a named pipe under a temporary HOME.
//   sound_bench [calls per thread] [latency runs]
#include "app_context.h"
#include "sound.h"
#include "support/harness.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Spread {
    double median = 0, p90 = 0, p99 = 0;
};

Spread spread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    auto at
        = [&](double q) { return values[static_cast<size_t>(q * static_cast<double>(values.size() - 1))]; };
    return { at(0.5), at(0.9), at(0.99) };
}

// Reads and throws away whatever the device writes, until `stop`.
void drain(int fd, const std::atomic<bool>& stop) {
    char buffer[65536];
    while (!stop) {
        pollfd p { fd, POLLIN, 0 };
        if (poll(&p, 1, 50) > 0 && ::read(fd, buffer, sizeof buffer) <= 0)
            std::this_thread::sleep_for(1ms);
    }
}

// Waits until no writer has held the pipe for `quiet`, reading what comes meanwhile. A stream that was
// opened and closed leaves the pipe hung up, which is the only sign of an idle device.
void wait_idle(int fd, std::chrono::milliseconds quiet) {
    char buffer[65536];
    auto idle_since = Clock::now();
    while (Clock::now() - idle_since < quiet) {
        pollfd p { fd, POLLIN, 0 };
        int ready = poll(&p, 1, 20);
        if (ready > 0 && (p.revents & POLLIN))
            while (::read(fd, buffer, sizeof buffer) > 0) { }
        if (!(ready > 0 && (p.revents & POLLHUP) && !(p.revents & POLLIN)))
            idle_since = Clock::now();
        else
            std::this_thread::sleep_for(2ms);
    }
}

// Per-call times of `calls` play() calls on each of `threads` threads started together.
std::vector<double> play_from_threads(
    quillbay::SoundPlayer& player, const quillbay::AppContext& app, int threads, int calls) {
    std::vector<std::vector<double>> times(static_cast<size_t>(threads));
    std::atomic<int> ready = 0;
    std::vector<std::thread> callers;
    callers.reserve(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&, t] {
            auto& mine = times[static_cast<size_t>(t)];
            mine.reserve(static_cast<size_t>(calls));
            ++ready;
            while (ready < threads) { }
            for (int i = 0; i < calls; ++i) {
                auto name = quillbay::SOUND_FILES[static_cast<size_t>(i + t) % quillbay::SOUND_FILES.size()];
                auto start = Clock::now();
                auto played = player.play(app, name);
                auto end = Clock::now();
                if (!played)
                    std::abort();
                mine.push_back(std::chrono::duration<double, std::nano>(end - start).count());
            }
        });
    }
    for (auto& caller : callers)
        caller.join();
    std::vector<double> all;
    for (auto& mine : times)
        all.insert(all.end(), mine.begin(), mine.end());
    return all;
}

} // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 21;

    qtest::TempDir home;
    const std::string device = home / "device";
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    qtest::write_file(home / ".asoundrc",
        "pcm.!default { type file; slave.pcm null; file \"" + device + "\"; format raw }\n");
    signal(SIGPIPE, SIG_IGN);
    mkfifo(device.c_str(), 0600);
    int fd = open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::perror("pipe");
        return 1;
    }

    auto app = std::make_shared<quillbay::AppContext>(qtest::build_dir());
    auto player = quillbay::SoundPlayer::create();

    // play() while the audio thread takes requests off the queue and plays the newest of them.
    std::atomic<bool> stop = false;
    std::thread drainer(drain, fd, std::cref(stop));
    play_from_threads(*player, *app, 2, calls / 10); // warm-up
    auto one = spread(play_from_threads(*player, *app, 1, calls));
    auto two = spread(play_from_threads(*player, *app, 2, calls));
    stop = true;
    drainer.join();
    std::printf("play(), 1 thread,  %d calls: median %.0f ns, p90 %.0f ns, p99 %.0f ns\n", calls, one.median,
        one.p90, one.p99);
    std::printf(
        "play(), 2 threads, %d calls each: median %.0f ns, p90 %.0f ns, p99 %.0f ns (median %.2fx of 1 "
        "thread)\n",
        calls, two.median, two.p90, two.p99, two.median / one.median);

    // From play() to the first frame the device receives, with the player idle beforehand.
    std::vector<double> latencies;
    for (int run = 0; run < runs; ++run) {
        wait_idle(fd, 300ms);
        auto start = Clock::now();
        if (!player->play(*app, "quillbay_moneda.wav"))
            return 1;
        pollfd p { fd, POLLIN, 0 };
        if (poll(&p, 1, 10000) <= 0) {
            std::fprintf(stderr, "no frame arrived\n");
            return 1;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    wait_idle(fd, 300ms);
    auto latency = spread(latencies);
    std::printf("play() to first frame, %d runs: median %.0f us, p90 %.0f us, max %.0f us\n", runs,
        latency.median, latency.p90, *std::max_element(latencies.begin(), latencies.end()));
    close(fd);
    return 0;
}
