// Start-up and memory of the program against a bare WebKitGTK window, side by side in one run.
//   startup_bench [runs (5)] [program (build/quillbay)] [idle seconds (0)] [earlier build of the program]
//                 [other builds...]
// With an earlier build, that one runs in the same alternation too, as "before"; other builds after it run
// there as well, each named by its file name. STARTUP_BENCH_KINDS (e.g. "program,bare") keeps only the
// kinds it names.
// Three bare windows run beside it: "bare" draws the way the program draws on this machine (into shared
// memory when there is no GPU render node, as the program decides), "bare-box" draws so too with its web
// content in the engine's sandbox, as the program's is where the sandbox can start, "bare-def" with the
// engine's default renderer and no sandbox. Ratios are medians of the per-run ratios, each run's starts taken
// next to each other. The stand-in serves a page with the weight of a real single-page application (mode
// front=bench) that reports its load event. Each run starts, in alternating order, the program and the bare
// window (tools/bench/bare_webview) on the same X server, bus and stand-in: first in a fresh home (first
// start), then again in the same home (daily start, warm cache). For each start it writes a timeline from
// exec:
//   net, web — the web engine's network and web processes appear;
//   paint    — the window first shows more than one colour (the launch card; the app for the bare window);
//   probe    — the launch screen's origin probe reaches the service;
//   page     — the app's page "/" is requested;
//   loaded   — the app's load event (its beacon reaches the service);
//   cpu      — CPU of the whole process tree from exec until loaded;
//   pss      — proportional set size of the process tree 10 s after loaded.
// With idle seconds > 0, each run then starts both once more, hides the window once the app has loaded
// (a close request for the program, as a user closes it to the tray; the bare window hides itself) and
// measures the tree's CPU over that many seconds; the program runs registered there, polling the stand-in.
// A start whose process ends before its app has loaded says so with the process's status and error output.
// Run as root, the bench gives the X server's socket a folder of its own (support/x_socket_folder.h).
#include "device_store.h"
#include "quillbay_config.h"
#include "rendering.h"
#include "support/desktop_fakes.h"
#include "support/harness.h"
#include "support/x_socket_folder.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

std::string comm(int pid) {
    std::string name = qtest::read_file("/proc/" + std::to_string(pid) + "/comm");
    name.erase(name.find_last_not_of('\n') + 1);
    return name;
}

// CPU milliseconds of every thread of one process.
double process_cpu_ms(int pid) {
    double ns = 0;
    {
        std::string dir = "/proc/" + std::to_string(pid) + "/task";
        DIR* d = opendir(dir.c_str());
        while (d) {
            dirent* e = readdir(d);
            if (!e)
                break;
            if (e->d_name[0] == '.')
                continue;
            double run = 0;
            std::istringstream(qtest::read_file(dir + "/" + e->d_name + "/schedstat")) >> run;
            ns += run;
        }
        if (d)
            closedir(d);
    }
    return ns / 1e6;
}

// CPU nanoseconds of each live thread of one process, by thread id.
std::map<int, double> thread_cpu_ns(int pid) {
    std::map<int, double> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    while (d) {
        dirent* e = readdir(d);
        if (!e)
            break;
        if (e->d_name[0] == '.')
            continue;
        double run = 0;
        std::istringstream(qtest::read_file(dir + "/" + e->d_name + "/schedstat")) >> run;
        out[std::atoi(e->d_name)] = run;
    }
    if (d)
        closedir(d);
    return out;
}

// CPU milliseconds of one process from the kernel's tick counters (10 ms steps), which, unlike the sum over
// live threads, keep the time of threads that have ended.
double process_ticks_ms(int pid) {
    std::string line = qtest::read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::atof(field.c_str());
        if (i == 15)
            stime = std::atof(field.c_str());
    }
    return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU milliseconds of the whole tree.
double tree_cpu_ms(int root) {
    double ms = 0;
    for (int pid : qtest::descendants(root))
        ms += process_cpu_ms(pid);
    return ms;
}

// True once a viewable top-level window of `cls` shows three colours or more: its first painted content.
// Straight through Xlib: asking helper programs every few milliseconds would load the machine under test.
bool painted(Display* dpy, const std::string& cls) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count))
        return false;
    bool found = false;
    for (unsigned i = 0; i < count && !found; ++i) {
        XClassHint hint {};
        if (!XGetClassHint(dpy, children[i], &hint))
            continue;
        bool ours = (hint.res_name && cls == hint.res_name) || (hint.res_class && cls == hint.res_class);
        XFree(hint.res_name);
        XFree(hint.res_class);
        XWindowAttributes attributes {};
        if (!ours || !XGetWindowAttributes(dpy, children[i], &attributes) || attributes.width < 100
            || attributes.height < 100)
            continue;
        found = qtest::colours_on_screen(dpy, children[i]) >= 3;
    }
    if (children)
        XFree(children);
    return found;
}

// The end of a process's error output, for a line that says why it ended.
std::string error_tail(const qtest::Process& p) {
    std::string err = p.err();
    constexpr size_t kTail = 2000;
    return err.size() > kTail ? "..." + err.substr(err.size() - kTail) : err;
}

struct Start {
    double net = -1, web = -1, paint = -1, probe = -1, page = -1, script = -1, loaded = -1, cpu = -1;
    double cpu_ui = 0, cpu_web = 0, cpu_net = 0; // the tree's CPU until loaded, by process
    // Hidden idle: CPU of the threads alive at both ends, to the nanosecond, beside the tick figure in
    // `cpu`, whose 10 ms steps are coarse next to a program that uses a few ms a minute.
    double idle_live = 0;
    // The same from the kernel's CPU account of a control group that holds the whole tree: to the
    // nanosecond, threads that came and went included (-1 where no group could be made: not root, or no
    // cpuacct hierarchy).
    double idle_group = -1;
    long pss = 0;
    long pss_ui = 0, pss_web = 0, pss_net = 0; // the same by process
    size_t connections = 0; // TLS connections the service saw until the app had loaded
    std::set<int> web_pids; // web processes seen until the app had loaded
    bool page_reused_probe = false; // "/" came over the connection of a launch-screen probe
    bool ended = false; // the process ended before its app had loaded
};

// A cpuacct control group of its own for one started program: every process and thread it starts is
// counted in it, however short-lived, which per-thread counters read at two moments miss.
class CpuGroup {
public:
    explicit CpuGroup(int pid) {
        static int made = 0;
        std::string path = "/sys/fs/cgroup/cpuacct/quillbay-bench-" + std::to_string(getpid()) + "-"
            + std::to_string(++made);
        if (mkdir(path.c_str(), 0755) != 0)
            return;
        path_ = path;
        qtest::write_file(path_ + "/cgroup.procs", std::to_string(pid));
    }
    ~CpuGroup() {
        if (path_.empty())
            return;
        // Its processes are gone by now; anything left goes back to the parent so that the group can go.
        std::istringstream left(qtest::read_file(path_ + "/cgroup.procs"));
        for (std::string pid; std::getline(left, pid);)
            qtest::write_file("/sys/fs/cgroup/cpuacct/cgroup.procs", pid);
        rmdir(path_.c_str());
    }
    CpuGroup(const CpuGroup&) = delete;
    CpuGroup& operator=(const CpuGroup&) = delete;
    // CPU nanoseconds of everything in the group so far, or -1.
    double usage_ns() const {
        if (path_.empty())
            return -1;
        double ns = -1;
        std::istringstream(qtest::read_file(path_ + "/cpuacct.usage")) >> ns;
        return ns;
    }

private:
    std::string path_;
};

struct Kind {
    std::string name;
    std::vector<std::string> argv;
    std::string cls;
    qtest::Env env_extra {}; // on top of the program's environment
    bool bare = false;
};

// Windows come and go between a query and the next request about them: not a reason to end the benchmark.
int ignore_x_errors(Display*, XErrorEvent*) {
    return 0;
}

struct Bench {
    qtest::Xvfb x;
    Display* dpy = [this] {
        XSetErrorHandler(ignore_x_errors);
        return XOpenDisplay(x.display().c_str());
    }();
    qtest::PrivateBus bus;
    qtest::FakeNotifications notifications { bus.connection() };
    qtest::FakeWatcher watcher { bus.connection() };
    qtest::Standin standin;

    // Starts `kind` in `home` and follows it until 10 s after its app has loaded. With `hide_then_idle`,
    // hides it after load and returns the tree's CPU over that many seconds in `cpu` instead.
    Start run(const Kind& kind, const qtest::TempDir& home, int hide_then_idle = 0) {
        auto env = qtest::program_env(home, x.display(), bus.address());
        for (const auto& [key, value] : kind.env_extra)
            env[key] = value;
        standin.clear_log();
        double real0 = static_cast<double>(g_get_real_time()) / 1000;
        auto t0 = steady_clock::now();
        qtest::Process p(kind.argv, env, home.path());
        CpuGroup group(p.pid());
        auto since = [&] { return duration<double, std::milli>(steady_clock::now() - t0).count(); };
        Start s;
        auto next_log = t0;
        auto next_paint = t0;
        while (since() < 60000 && s.loaded < 0 && !s.ended) {
            // Waiting out the minute for a process that has ended would later pass for one that ends hidden.
            if (!p.running()) {
                s.ended = true;
                std::printf("  %s ended before its app loaded (status %d), its error output:\n%s\n",
                    kind.name.c_str(), p.wait(0ms).value_or(-1), error_tail(p).c_str());
                break;
            }
            for (int pid : qtest::descendants(p.pid())) {
                std::string name = comm(pid);
                if (s.net < 0 && name.rfind("WebKitNetwork", 0) == 0)
                    s.net = since();
                if (name.rfind("WebKitWebProc", 0) == 0) {
                    if (s.web < 0)
                        s.web = since();
                    s.web_pids.insert(pid);
                }
            }
            if (s.paint < 0 && steady_clock::now() >= next_paint) {
                next_paint = steady_clock::now() + 10ms;
                if (painted(dpy, kind.cls))
                    s.paint = since();
            }
            if (steady_clock::now() >= next_log) {
                next_log = steady_clock::now() + 10ms;
                for (const auto& r : standin.log()) {
                    double at = r["time_ms"].get<double>() - real0;
                    if (s.probe < 0 && r["path"] == "/assets/icons/favicon.svg")
                        s.probe = at;
                    if (s.page < 0 && r["path"] == "/")
                        s.page = at;
                    if (s.script < 0 && r["path"] == "/bench/app.js")
                        s.script = at;
                    if (s.loaded < 0 && r["path"] == "/bench/loaded") {
                        s.loaded = at;
                        s.cpu = tree_cpu_ms(p.pid());
                        for (int pid : qtest::descendants(p.pid())) {
                            std::string name = comm(pid);
                            double ms = process_cpu_ms(pid);
                            if (pid == p.pid())
                                s.cpu_ui += ms;
                            else if (name.rfind("WebKitNetwork", 0) == 0)
                                s.cpu_net += ms;
                            else
                                s.cpu_web += ms;
                        }
                    }
                }
                if (s.loaded >= 0) {
                    std::set<int> ports, probe_ports;
                    int page_port = -1;
                    for (const auto& r : standin.log()) {
                        int port = r.value("client_port", 0);
                        ports.insert(port);
                        if (r["path"] == "/assets/icons/favicon.svg" || r["path"] == "/cdn-cgi/trace")
                            probe_ports.insert(port);
                        if (r["path"] == "/" && page_port < 0)
                            page_port = port;
                    }
                    s.connections = ports.size();
                    s.page_reused_probe = probe_ports.count(page_port) > 0;
                }
            }
            qtest::pump_for(2ms);
        }
        if (hide_then_idle > 0 && s.ended) {
            s.cpu = s.idle_live = -1;
        } else if (hide_then_idle > 0) {
            qtest::pump_for(5s);
            if (!kind.bare) {
                for (const auto& w : qtest::windows_of_class(x.display(), kind.cls))
                    qtest::send_close_request(x.display(), w.id);
            }
            qtest::pump_for(5s);
            // Per process, from tick counters: threads that end in between keep their time, and a process
            // that ends does not count against the others.
            std::map<int, double> before;
            std::map<int, double> live_before;
            for (int pid : qtest::descendants(p.pid())) {
                before[pid] = process_ticks_ms(pid);
                live_before.merge(thread_cpu_ns(pid));
            }
            const double group_before = group.usage_ns();
            qtest::pump_for(seconds(hide_then_idle));
            const double group_after = group.usage_ns();
            if (group_before >= 0 && group_after >= 0)
                s.idle_group = (group_after - group_before) / 1e6;
            if (!p.running()) {
                // Nothing left to measure: a zero here would read as a program that costs nothing.
                std::printf("  %s ended while hidden (status %d), its error output:\n%s\n", kind.name.c_str(),
                    p.wait(0ms).value_or(-1), error_tail(p).c_str());
                s.cpu = s.idle_live = s.idle_group = -1;
            } else {
                s.cpu = 0;
                for (int pid : qtest::descendants(p.pid())) {
                    s.cpu += process_ticks_ms(pid) - (before.count(pid) ? before[pid] : 0);
                    for (const auto& [tid, ns] : thread_cpu_ns(pid)) {
                        if (live_before.count(tid))
                            s.idle_live += (ns - live_before[tid]) / 1e6;
                    }
                }
            }
        } else {
            // The first paint may come after the load event: it is looked for until it comes.
            while (s.loaded >= 0 && since() < s.loaded + 10000) {
                if (s.paint < 0 && painted(dpy, kind.cls))
                    s.paint = since();
                qtest::pump_for(s.paint < 0 ? 10ms : 50ms);
            }
            auto pss = qtest::tree_pss_by_process(p.pid());
            s.pss = pss.total();
            s.pss_ui = pss.ui;
            s.pss_web = pss.web;
            s.pss_net = pss.net;
        }
        auto all = qtest::descendants(p.pid());
        p.kill_now();
        for (int pid : all)
            kill(pid, SIGKILL);
        qtest::pump_for(300ms);
        return s;
    }
};

void print(const char* what, const std::string& name, const Start& s) {
    std::printf("  %-7s %-8s net %5.0f  web %5.0f  paint %5.0f  probe %5.0f  page %5.0f  script %5.0f  "
                "loaded %5.0f ms  "
                "cpu %5.0f ms (ui %4.0f web %4.0f net %4.0f)  pss %6.1f MiB (ui %5.1f web %5.1f net %4.1f)  "
                "conns %zu%s  web processes %zu\n",
        what, name.c_str(), s.net, s.web, s.paint, s.probe, s.page, s.script, s.loaded, s.cpu, s.cpu_ui,
        s.cpu_web, s.cpu_net, static_cast<double>(s.pss) / 1024, static_cast<double>(s.pss_ui) / 1024,
        static_cast<double>(s.pss_web) / 1024, static_cast<double>(s.pss_net) / 1024, s.connections,
        s.page_reused_probe ? " (page on a probe's)" : "", s.web_pids.size());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) try {
    int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    std::string program = argc > 2 && *argv[2] ? argv[2] : qtest::build_dir() + "/quillbay";
    int idle_s = argc > 3 ? std::atoi(argv[3]) : 0;
    if (!qtest::Standin::available()) {
        std::fprintf(stderr, "this build's service origin is not the local stand-in\n");
        return 1;
    }
    if (auto why = qtest::private_x_socket_folder(); !why.empty())
        std::printf("note: no folder of its own for the X socket (%s); where other X servers run beside this "
                    "one, the program's web process may reach none\n",
            why.c_str());
    Bench bench;
    bench.standin.set_mode("front", "bench");
    std::string cert = qtest::build_dir() + "/devcert/cert.pem";
    std::vector<std::string> bare_argv { qtest::build_dir() + "/tools/bare_webview",
        bench.standin.origin() + "/", cert };
    // The same test the program makes (a user's own choice in the environment wins there too).
    qtest::Env same_renderer;
    if (!std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") && !std::getenv("WEBKIT_FORCE_DMABUF_RENDERER")
        && !quillbay::rendering::has_render_node("/dev/dri"))
        same_renderer["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
    qtest::Env boxed = same_renderer;
    boxed["BARE_SANDBOX"] = "1";
    std::printf(
        "bare: %s; bare-box: the same in the engine's sandbox; bare-def: the engine's default renderer\n",
        same_renderer.empty() ? "the default renderer too (this machine has a render node)"
                              : "WEBKIT_DISABLE_DMABUF_RENDERER=1, as the program draws here");
    std::vector<Kind> kinds {
        { "program", { program }, std::string(quillbay::config::kAppId) },
        { "bare", bare_argv, "bare_webview", same_renderer, true },
        { "bare-box", bare_argv, "bare_webview", boxed, true },
        { "bare-def", bare_argv, "bare_webview", {}, true },
    };
    for (int i = 4; i < argc; ++i) {
        if (!*argv[i])
            continue;
        std::string name
            = i == 4 ? "before" : std::string(argv[i]).substr(std::string(argv[i]).rfind('/') + 1);
        kinds.push_back({ name, { argv[i] }, std::string(quillbay::config::kAppId) });
    }
    // STARTUP_BENCH_KINDS=program,bare (names, comma-separated) keeps only those, for shorter runs.
    if (const char* only = std::getenv("STARTUP_BENCH_KINDS"); only && *only) {
        std::string list = std::string(",") + only + ",";
        std::erase_if(
            kinds, [&](const Kind& k) { return list.find("," + k.name + ",") == std::string::npos; });
    }
    std::vector<std::string> compared;
    std::vector<std::string> yardsticks;
    for (const auto& k : kinds)
        (k.bare ? yardsticks : compared).push_back(k.name);
    // [kind][first|daily] → starts
    std::map<std::string, std::map<std::string, std::vector<Start>>> all;
    std::map<std::string, std::vector<double>> idle, idle_live, idle_group;
    for (int i = 0; i < runs; ++i) {
        std::printf("run %d\n", i + 1);
        // Rotate which goes first, so that drift in the machine's load falls on all alike.
        std::vector<Kind> order = kinds;
        std::rotate(order.begin(), order.begin() + (i % static_cast<int>(order.size())), order.end());
        for (const auto& kind : order) {
            qtest::TempDir home;
            auto first = bench.run(kind, home);
            print("first", kind.name, first);
            auto daily = bench.run(kind, home);
            print("daily", kind.name, daily);
            all[kind.name]["first"].push_back(first);
            all[kind.name]["daily"].push_back(daily);
        }
        if (idle_s > 0) {
            for (const auto& kind : order) {
                qtest::TempDir home;
                Kind hidden = kind;
                if (kind.bare) {
                    hidden.argv.push_back("--hide-after-load");
                } else {
                    // Hidden in the tray as it spends its days: registered, so polling the service.
                    std::string folder = home / (".config/" + std::string(quillbay::config::kAppId));
                    qtest::capture({ "mkdir", "-p", folder });
                    auto creds = quillbay::validate_creds(quillbay::config::kServiceOrigin,
                        "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b", "AbCdEfGh_ij-KLmn0123");
                    qtest::write_file(folder + "/device.json", quillbay::serialize_creds(*creds));
                }
                auto s = bench.run(hidden, home, idle_s);
                std::printf("  idle    %-8s cpu %.1f ms over %d s hidden (threads alive throughout: %.2f ms; "
                            "whole tree: %.2f ms)\n",
                    kind.name.c_str(), s.cpu, idle_s, s.idle_live, s.idle_group);
                idle[kind.name].push_back(s.cpu);
                idle_live[kind.name].push_back(s.idle_live);
                idle_group[kind.name].push_back(s.idle_group);
            }
        }
    }

    std::printf("\nmedians of %d runs: program, yardstick, and the median of the per-run ratios\n", runs);
    // Each build against each bare window, and the program against each other build (an earlier one, or
    // itself with the sandbox unavailable).
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& name : compared)
        for (const auto& bare : yardsticks)
            pairs.emplace_back(name, bare);
    for (size_t i = 1; i < compared.size(); ++i)
        pairs.emplace_back(compared[0], compared[i]);
    for (const auto& [name, bare] : pairs) {
        {
            std::printf("[%s against %s]\n", name.c_str(), bare.c_str());
            for (const char* when : { "first", "daily" }) {
                const auto& ours = all[name][when];
                const auto& theirs = all[bare][when];
                auto line = [&](const char* label, const char* unit, auto value) {
                    std::vector<double> a, b, r;
                    for (size_t i = 0; i < ours.size() && i < theirs.size(); ++i) {
                        a.push_back(value(ours[i]));
                        b.push_back(value(theirs[i]));
                        if (b.back() > 0 && a.back() >= 0)
                            r.push_back(a.back() / b.back());
                    }
                    std::printf("  %-18s %7.1f %s / %7.1f %s   paired %.3f\n", label, qtest::median(a), unit,
                        qtest::median(b), unit, r.empty() ? 0.0 : qtest::median(r));
                };
                std::printf("%s start:\n", when);
                for (auto [label, f] : std::vector<std::pair<const char*, double Start::*>> {
                         { "net process", &Start::net }, { "web process", &Start::web },
                         { "first paint", &Start::paint }, { "probe", &Start::probe },
                         { "app requested", &Start::page }, { "app script asked", &Start::script },
                         { "app loaded", &Start::loaded }, { "CPU until loaded", &Start::cpu } })
                    line(label, "ms ", [field = f](const Start& s) { return s.*field; });
                line("PSS 10 s after", "MiB",
                    [](const Start& s) { return static_cast<double>(s.pss) / 1024; });
            }
            if (idle_s > 0) {
                for (auto* figures : { &idle, &idle_live, &idle_group }) {
                    auto& ours = (*figures)[name];
                    auto& theirs = (*figures)[bare];
                    // A run where either ended while hidden (-1) has no pair, and no figure in the medians.
                    std::vector<double> r, a, b;
                    for (size_t i = 0; i < ours.size() && i < theirs.size(); ++i) {
                        if (ours[i] >= 0)
                            a.push_back(ours[i]);
                        if (theirs[i] >= 0)
                            b.push_back(theirs[i]);
                        if (theirs[i] > 0 && ours[i] >= 0)
                            r.push_back(ours[i] / theirs[i]);
                    }
                    const char* how = figures == &idle ? " (ticks)"
                        : figures == &idle_live        ? " (threads alive throughout)"
                                                       : " (whole tree, control group)";
                    if (r.empty())
                        std::printf("hidden idle CPU over %d s%s: no run where both stayed\n", idle_s, how);
                    else
                        std::printf("hidden idle CPU over %d s%s: %.1f ms / %.1f ms   paired %.3f\n", idle_s,
                            how, qtest::median(a), qtest::median(b), qtest::median(r));
                }
            }
        }
    }
    XCloseDisplay(bench.dpy);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "startup_bench: %s\n", e.what());
    return 1;
}
