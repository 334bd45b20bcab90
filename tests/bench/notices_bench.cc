// What polling costs, against the stand-in service:
//   notices_bench [idle_minutes (10)] [latency_rounds (20)] [fast_polls (3000)] [loop_second_ms (1)]
//                 [program (build/quillbay)] [wake_rounds (10)] [day_polls (0)] [day_show_hide (50)]
// A zero skips that part; a negative idle_minutes measures only the registered idle.
// 1. In this process, one poll loop whose "second" lasts loop_second_ms (so 6 ms between polls by default):
//    CPU time and scheduling of the runtime thread per empty poll, and the TLS connections the stand-in saw.
// 2. The real program with its window hidden (closed, as a user would): time from the stand-in having a
//    notice to the Notify call, and from the answer leaving the stand-in to the Notify call.
// 3. The same program idle for the given minutes with a registration and, for comparison, without one: CPU
//    time of the program (all its threads, and its web engine children) and each thread's wake-ups. With a
//    registration, and get_bench built beside this bench, a bare libsoup client in a process grown to the
//    program's resident size polls the same stand-in 6 s apart over the same minutes, and the ratio of the
//    program's CPU per poll to the bare client's is printed.
// 4. The program backed off after failed polls, then the machine wakes from suspend (logind's
//    PrepareForSleep on a private bus playing the system bus): from the wake to the next poll, and from
//    that poll's answer to the Notify call of the notice it carried.
// 5. An accelerated day: the program's loop driven by wake signals as fast as it answers (day_polls polls,
//    every answer with a notice) with day_show_hide hide/show cycles of the window spread over them; PSS
//    of the process tree 10 s after the app loaded, and 10 s after the day.
#include "app_context.h"
#include "device_store.h"
#include "gobj.h"
#include "poller.h"
#include "quillbay_config.h"
#include "registration.h"
#include "runtime.h"
#include "support/desktop_fakes.h"
#include "support/harness.h"

#include <X11/Xlib.h>
#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <unistd.h>

using namespace std::chrono;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const std::string kDevice = "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b";
const std::string kSecret = "AbCdEfGh_ij-KLmn0123";
std::string program_path = qtest::build_dir() + "/quillbay";

std::string escape(const std::string& s) {
    quillbay::GCharPtr e(g_uri_escape_string(s.c_str(), nullptr, TRUE));
    return e.get();
}

// Per thread: name, CPU nanoseconds and times scheduled, from /proc/<pid>/task/<tid>/schedstat.
struct ThreadUse {
    std::string name;
    double cpu_ns = 0;
    long runs = 0;
};
std::map<int, ThreadUse> threads_of(int pid) {
    std::map<int, ThreadUse> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    while (d) {
        dirent* e = readdir(d);
        if (!e)
            break;
        if (e->d_name[0] == '.')
            continue;
        std::string base = dir + "/" + e->d_name;
        ThreadUse use;
        use.name = qtest::read_file(base + "/comm");
        use.name.erase(use.name.find_last_not_of('\n') + 1);
        std::istringstream stat(qtest::read_file(base + "/schedstat"));
        long wait_ns = 0;
        stat >> use.cpu_ns >> wait_ns >> use.runs;
        out[std::atoi(e->d_name)] = use;
    }
    if (d)
        closedir(d);
    return out;
}

long resident_kib(int pid) {
    std::istringstream status(qtest::read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return 0;
}

// CPU nanoseconds of every thread of a process.
double process_cpu_ns(int pid) {
    double total = 0;
    for (const auto& [tid, use] : threads_of(pid))
        total += use.cpu_ns;
    return total;
}

json pending_log(const qtest::Standin& standin) {
    auto log = json::parse(standin.control("GET", "/pending/log"), nullptr, false);
    return log.is_discarded() ? json::object() : log;
}

// 1. One loop in this process.
void fast_polls(const qtest::Standin& standin, int polls, milliseconds second) {
    standin.control("POST", "/pending/reset");
    auto app = std::make_shared<quillbay::AppContext>(qtest::build_dir());
    auto poller = std::make_shared<quillbay::Poller>();
    app->manage(poller);
    std::atomic<int> waits { 0 };
    poller->with_lock([&](quillbay::PollerState& s) {
        s.tuning.second = second;
        s.tuning.on_wait = [&](uint64_t, unsigned) { ++waits; };
    });
    auto creds = quillbay::validate_creds(quillbay::config::kServiceOrigin, kDevice, kSecret);
    poller->with_lock([&](quillbay::PollerState& s) { quillbay::registration::start(*app, s, *creds); });
    // The first polls include building the client and the handshake; measure after them.
    qtest::wait_until([&] { return waits >= 3; }, 60s);
    // The runtime thread's name is too long for the kernel, so it is found by its id.
    std::atomic<int> runtime_tid { 0 };
    quillbay::runtime::run_async([&] { runtime_tid = static_cast<int>(gettid()); });
    qtest::wait_until([&] { return runtime_tid != 0; });
    auto runtime_use = [&] { return threads_of(getpid())[runtime_tid]; };
    ThreadUse before = runtime_use();
    int start = waits;
    qtest::wait_until([&] { return waits >= start + polls; }, second * 6 * polls + 600s);
    ThreadUse after = runtime_use();
    int done = waits - start;
    poller->with_lock([&](quillbay::PollerState& s) { quillbay::registration::forget(*app, s); });
    json log = pending_log(standin);
    std::printf("1. in-process loop, %d empty polls %lld ms apart after warm-up:\n", done,
        static_cast<long long>((second * 6).count()));
    std::printf("   runtime thread CPU per poll: %.1f us; scheduled %.2f times per poll\n",
        (after.cpu_ns - before.cpu_ns) / 1000.0 / done, static_cast<double>(after.runs - before.runs) / done);
    std::printf("   requests seen by the stand-in: %zu over %u TLS connection(s)\n", log["requests"].size(),
        log["connections"].get<unsigned>());
}

// Asks the window to close, as a window manager would on a click on its close button.
void close_window(const std::string& display, unsigned long window) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy)
        return;
    XEvent ev {};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, window, False, NoEventMask, &ev);
    XFlush(dpy);
    XCloseDisplay(dpy);
}

struct Desktop {
    qtest::Xvfb x;
    qtest::PrivateBus bus;
    qtest::PrivateBus system; // plays the system bus, where logind announces sleep and wake
    qtest::FakeNotifications notifications { bus.connection() };
    qtest::FakeWatcher watcher { bus.connection() };
};

// Starts the program in a fresh home, with or without a stored registration, and hides its window.
std::unique_ptr<qtest::Process> start_hidden(Desktop& desk, const qtest::TempDir& home, bool registered) {
    if (registered) {
        std::string folder = home / (".config/" + std::string(quillbay::config::kAppId));
        qtest::capture({ "mkdir", "-p", folder });
        auto creds = quillbay::validate_creds(quillbay::config::kServiceOrigin, kDevice, kSecret);
        qtest::write_file(folder + "/device.json", quillbay::serialize_creds(*creds));
    }
    auto env = qtest::program_env(home, desk.x.display(), desk.bus.address());
    env["DBUS_SYSTEM_BUS_ADDRESS"] = desk.system.address();
    auto p = std::make_unique<qtest::Process>(std::vector<std::string> { program_path }, env, home.path());
    std::vector<qtest::WindowInfo> windows;
    qtest::wait_until(
        [&] {
            windows = qtest::windows_of_class(desk.x.display(), std::string(quillbay::config::kAppId));
            return !windows.empty() && windows.front().viewable;
        },
        60s);
    // Let the page load before closing, as a user would.
    qtest::pump_for(10s);
    for (const auto& w : windows)
        close_window(desk.x.display(), w.id);
    qtest::wait_until(
        [&] {
            auto now = qtest::windows_of_class(desk.x.display(), std::string(quillbay::config::kAppId));
            return std::none_of(now.begin(), now.end(), [](const auto& w) { return w.viewable; });
        },
        20s);
    return p;
}

// 2. Latency of a notice.
void latency(const qtest::Standin& standin, Desktop& desk, int rounds) {
    standin.control("POST", "/pending/reset");
    qtest::TempDir home;
    auto p = start_hidden(desk, home, true);
    qtest::wait_until([&] { return pending_log(standin)["requests"].size() >= 2; }, 60s);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> offset_ms(0, 6000);
    std::vector<double> from_notice, from_answer;
    for (int i = 0; i < rounds; ++i) {
        qtest::pump_for(milliseconds(offset_ms(random)));
        desk.notifications.clear();
        std::string title = "aviso " + std::to_string(i);
        json script = json::array({ { { "status", 200 },
            { "body", json { { "items", json::array({ { { "title", title } } }) } }.dump() } } });
        standin.control("POST", "/pending/script?json=" + escape(script.dump()));
        double t0 = static_cast<double>(g_get_real_time());
        double t2 = 0;
        auto deadline = steady_clock::now() + 30s;
        // Wakes the blocking iteration now and then, so that the deadline holds; a D-Bus call wakes it at
        // once.
        guint tick = g_timeout_add(
            100, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
        while (steady_clock::now() < deadline) {
            g_main_context_iteration(nullptr, TRUE);
            const auto& calls = desk.notifications.calls();
            if (std::any_of(calls.begin(), calls.end(), [&](const auto& c) { return c.summary == title; })) {
                t2 = static_cast<double>(g_get_real_time());
                break;
            }
        }
        g_source_remove(tick);
        if (t2 == 0)
            continue;
        // The answer that carried it: the last one served.
        json requests = pending_log(standin)["requests"];
        double t1 = 0;
        for (const auto& r : requests) {
            if (r.contains("answered_us"))
                t1 = r["answered_us"].get<double>();
        }
        from_notice.push_back((t2 - t0) / 1000);
        from_answer.push_back((t2 - t1) / 1000);
    }
    std::printf("2. real program, window hidden, %zu notices:\n", from_notice.size());
    std::printf("   stand-in has the notice -> Notify call: median %.0f ms, max %.0f ms\n",
        qtest::median(from_notice),
        from_notice.empty() ? 0 : *std::max_element(from_notice.begin(), from_notice.end()));
    std::printf("   answer leaves the stand-in -> Notify call: median %.1f ms, max %.1f ms\n",
        qtest::median(from_answer),
        from_answer.empty() ? 0 : *std::max_element(from_answer.begin(), from_answer.end()));
    p->kill_now();
}

// 3. Idle cost over some minutes.
void idle(const qtest::Standin& standin, Desktop& desk, int minutes, bool registered) {
    standin.control("POST", "/pending/reset");
    qtest::TempDir home;
    auto p = start_hidden(desk, home, registered);
    qtest::pump_for(20s);
    auto children_cpu = [&] {
        double total = 0;
        for (int pid : qtest::descendants(p->pid())) {
            if (pid != p->pid())
                total += process_cpu_ns(pid);
        }
        return total;
    };
    // The yardstick, started beside it once the program has its working size. Its own warm-up request
    // and handshake come before it counts.
    std::unique_ptr<qtest::Process> bare;
    long program_kib = resident_kib(p->pid());
    std::string get_bench = qtest::build_dir() + "/tests/get_bench";
    if (registered && access(get_bench.c_str(), X_OK) == 0) {
        // A bare client process with nothing touched holds about this much.
        const long bare_base_mib = 22;
        long mib = std::max(0L, program_kib / 1024 - bare_base_mib);
        int bare_polls = std::max(1, minutes * 60 / 6 - 2);
        bare = std::make_unique<qtest::Process>(std::vector<std::string> { get_bench, "--child", "6",
                                                    std::to_string(bare_polls), std::to_string(mib) },
            qtest::Env {}, home.path());
    }
    auto own_polls = [](const json& log) {
        size_t n = 0;
        for (const auto& r : log["requests"])
            n += r.value("device", "") == kDevice ? 1 : 0;
        return n;
    };
    auto before = threads_of(p->pid());
    double children_before = children_cpu();
    size_t polls_before = own_polls(pending_log(standin));
    qtest::pump_for(minutes * 60s);
    auto after = threads_of(p->pid());
    double children_after = children_cpu();
    json log = pending_log(standin);
    size_t polls = own_polls(log) - polls_before;
    double cpu = 0;
    for (const auto& [tid, use] : after)
        cpu += use.cpu_ns - (before.count(tid) ? before[tid].cpu_ns : 0);
    double per_hour = 60.0 / minutes;
    std::printf("3. real program, window hidden, %s, %d min: %zu polls over %u TLS connection(s)\n",
        registered ? "registered" : "not registered", minutes, polls, log["connections"].get<unsigned>());
    std::printf("   program CPU: %.1f ms (%.0f ms per hour); web engine children: %.1f ms\n", cpu / 1e6,
        cpu / 1e6 * per_hour, (children_after - children_before) / 1e6);
    if (polls > 0)
        std::printf("   program CPU per poll: %.3f ms; resident %.1f MiB\n",
            cpu / 1e6 / static_cast<double>(polls), static_cast<double>(program_kib) / 1024);
    if (bare) {
        double bare_ms = 0;
        long bare_kib = 0;
        auto status = bare->wait(120s);
        if (status == 0 && std::sscanf(bare->out().c_str(), "%lf %ld", &bare_ms, &bare_kib) == 2
            && polls > 0) {
            double ours = cpu / 1e6 / static_cast<double>(polls);
            std::printf("   bare libsoup GET at %.1f MiB resident, same minutes: %.3f ms per poll; "
                        "program / bare = %.3f\n",
                static_cast<double>(bare_kib) / 1024, bare_ms, ours / bare_ms);
        } else {
            std::printf("   the bare libsoup client failed\n");
        }
    }
    std::printf("   per thread: CPU ms, times scheduled (per poll)\n");
    for (const auto& [tid, use] : after) {
        long runs = use.runs - (before.count(tid) ? before[tid].runs : 0);
        double ms = (use.cpu_ns - (before.count(tid) ? before[tid].cpu_ns : 0)) / 1e6;
        if (runs == 0)
            continue;
        std::string name = tid == p->pid() ? "main" : use.name + "/" + std::to_string(tid);
        std::printf("     %-24s %8.2f ms %7ld", name.c_str(), ms, runs);
        if (polls > 0)
            std::printf(" (%.2f)", static_cast<double>(runs) / static_cast<double>(polls));
        std::printf("\n");
    }
    p->kill_now();
}

// 4. Wake from suspend after a back-off.
void wake(const qtest::Standin& standin, Desktop& desk, int rounds) {
    standin.control("POST", "/pending/reset");
    guint owner = g_bus_own_name_on_connection(desk.system.connection(), "org.freedesktop.login1",
        G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
    qtest::TempDir home;
    auto p = start_hidden(desk, home, true);
    std::vector<double> to_poll, to_notify;
    for (int i = 0; i < rounds; ++i) {
        // Two failures: the loop now waits 24 s or more.
        json fail
            = json::array({ { { "status", 500 }, { "body", "" } }, { { "status", 500 }, { "body", "" } } });
        standin.control("POST", "/pending/script?json=" + escape(fail.dump()));
        size_t seen = pending_log(standin)["requests"].size();
        qtest::wait_until([&] { return pending_log(standin)["requests"].size() >= seen + 2; }, 120s);
        qtest::pump_for(1s);
        desk.notifications.clear();
        std::string title = "despierto " + std::to_string(i);
        json script = json::array({ { { "status", 200 },
            { "body", json { { "items", json::array({ { { "title", title } } }) } }.dump() } } });
        standin.control("POST", "/pending/script?json=" + escape(script.dump()));
        size_t before = pending_log(standin)["requests"].size();
        double t0 = static_cast<double>(g_get_real_time());
        g_dbus_connection_emit_signal(desk.system.connection(), nullptr, "/org/freedesktop/login1",
            "org.freedesktop.login1.Manager", "PrepareForSleep", g_variant_new("(b)", FALSE), nullptr);
        bool shown = qtest::wait_until(
            [&] {
                const auto& calls = desk.notifications.calls();
                return std::any_of(
                    calls.begin(), calls.end(), [&](const auto& c) { return c.summary == title; });
            },
            60s);
        double t2 = static_cast<double>(g_get_real_time());
        json requests = pending_log(standin)["requests"];
        if (!shown || requests.size() <= before)
            continue;
        to_poll.push_back((requests[before]["time_us"].get<double>() - t0) / 1000);
        to_notify.push_back((t2 - requests[before].value("answered_us", t2)) / 1000);
    }
    std::printf("4. real program, window hidden, %zu wakes after a back-off:\n", to_poll.size());
    std::printf("   wake -> next poll: median %.0f ms, max %.0f ms\n", qtest::median(to_poll),
        to_poll.empty() ? 0 : *std::max_element(to_poll.begin(), to_poll.end()));
    std::printf("   that poll's answer -> Notify call: median %.1f ms, max %.1f ms\n",
        qtest::median(to_notify),
        to_notify.empty() ? 0 : *std::max_element(to_notify.begin(), to_notify.end()));
    p->kill_now();
    g_bus_unown_name(owner);
}

// 5. An accelerated day.
void accelerated_day(const qtest::Standin& standin, Desktop& desk, int polls, int cycles) {
    standin.control("POST", "/pending/reset");
    json notice
        = { { "status", 200 }, { "body", R"({"items":[{"title":"Nueva venta","body":"BTC 0,25"}]})" } };
    standin.control("POST", "/pending/default?json=" + escape(notice.dump()));
    guint owner = g_bus_own_name_on_connection(desk.system.connection(), "org.freedesktop.login1",
        G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
    qtest::TempDir home;
    std::string folder = home / (".config/" + std::string(quillbay::config::kAppId));
    qtest::capture({ "mkdir", "-p", folder });
    auto creds = quillbay::validate_creds(quillbay::config::kServiceOrigin, kDevice, kSecret);
    qtest::write_file(folder + "/device.json", quillbay::serialize_creds(*creds));
    auto env = qtest::program_env(home, desk.x.display(), desk.bus.address());
    env["DBUS_SYSTEM_BUS_ADDRESS"] = desk.system.address();
    standin.clear_log();
    qtest::Process p({ program_path }, env, home.path());
    auto cls = std::string(quillbay::config::kAppId);
    qtest::wait_until([&] { return !qtest::windows_of_class(desk.x.display(), cls).empty(); }, 60s);
    // From the app's page on, as the start-up bench measures: before it the web process has not grown to
    // its working size, and the day would seem to cost what the first load does.
    auto app_requested = [&] {
        for (const auto& r : standin.log()) {
            if (r["path"] == "/")
                return true;
        }
        return false;
    };
    if (!qtest::wait_until(app_requested, 60s))
        std::printf("5. the app's page was never requested\n");
    qtest::pump_for(10s);
    auto pss_start = qtest::tree_pss_by_process(p.pid());

    auto start = steady_clock::now();
    size_t done = pending_log(standin)["requests"].size();
    size_t next_cycle = done;
    int cycles_done = 0;
    const size_t target = done + static_cast<size_t>(polls);
    const size_t cycle_every = cycles > 0 ? static_cast<size_t>(polls / cycles) : SIZE_MAX;
    auto last_count = steady_clock::now();
    while (done < target && steady_clock::now() - start < 30min) {
        g_dbus_connection_emit_signal(desk.system.connection(), nullptr, "/org/freedesktop/login1",
            "org.freedesktop.login1.Manager", "PrepareForSleep", g_variant_new("(b)", FALSE), nullptr);
        qtest::pump_for(3ms);
        if (steady_clock::now() - last_count > 1s) {
            last_count = steady_clock::now();
            done = pending_log(standin)["requests"].size();
            desk.notifications.clear();
        }
        if (cycles_done < cycles && done >= next_cycle + cycle_every) {
            next_cycle = done;
            ++cycles_done;
            for (const auto& w : qtest::windows_of_class(desk.x.display(), cls))
                close_window(desk.x.display(), w.id);
            qtest::pump_for(200ms);
            // A later start hands over to the running program, which shows its window again.
            qtest::Process again({ program_path }, env, home.path());
            again.wait(30s);
        }
    }
    double minutes = duration<double>(steady_clock::now() - start).count() / 60;
    qtest::pump_for(10s);
    auto pss_end = qtest::tree_pss_by_process(p.pid());
    std::printf("5. accelerated day: %zu polls with a notice each and %d hide/show cycles in %.1f min\n",
        done - (target - static_cast<size_t>(polls)), cycles_done, minutes);
    auto line = [](const char* what, long start, long end) {
        std::printf("   PSS of %-18s %6.1f MiB 10 s after load, %6.1f MiB after the day (%+.1f %%)\n", what,
            static_cast<double>(start) / 1024, static_cast<double>(end) / 1024,
            start > 0 ? 100.0 * static_cast<double>(end - start) / static_cast<double>(start) : 0.0);
    };
    line("the process tree:", pss_start.total(), pss_end.total());
    line("the program:", pss_start.ui, pss_end.ui);
    line("its web process:", pss_start.web, pss_end.web);
    line("its network process:", pss_start.net, pss_end.net);
    p.kill_now();
    g_bus_unown_name(owner);
}

} // namespace

int main(int argc, char** argv) try {
    int minutes = argc > 1 ? std::atoi(argv[1]) : 10;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
    int polls = argc > 3 ? std::atoi(argv[3]) : 3000;
    milliseconds second(argc > 4 ? std::atoi(argv[4]) : 1);
    if (argc > 5 && *argv[5])
        program_path = argv[5];
    int wakes = argc > 6 ? std::atoi(argv[6]) : 10;
    int day_polls = argc > 7 ? std::atoi(argv[7]) : 0;
    int day_cycles = argc > 8 ? std::atoi(argv[8]) : 50;
    if (!qtest::Standin::available()) {
        std::fprintf(stderr, "this build's service origin is not the local stand-in\n");
        return 1;
    }
    qtest::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    qtest::Standin standin;
    if (polls > 0)
        fast_polls(standin, polls, second);
    if (rounds == 0 && minutes == 0 && wakes == 0 && day_polls == 0)
        return 0;
    Desktop desk;
    if (rounds > 0)
        latency(standin, desk, rounds);
    if (minutes != 0) {
        idle(standin, desk, std::abs(minutes), true);
        if (minutes > 0)
            idle(standin, desk, minutes, false);
    }
    if (wakes > 0)
        wake(standin, desk, wakes);
    if (day_polls > 0)
        accelerated_day(standin, desk, day_polls, day_cycles);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "notices_bench: %s\n", e.what());
    return 1;
}
