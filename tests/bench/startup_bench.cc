// Start-up and memory of the program against a bare WebKitGTK window, side by side in one run.
//   startup_bench [runs]
// Each run starts, in alternation, the program and the bare window (tools/bench/bare_webview) in a fresh
// home on the same X server, bus and stand-in service, and measures:
//   paint  — from exec until the window shows more than one colour (its first painted content);
//   page   — from exec until the stand-in serves the application's page "/";
//   pss    — proportional set size summed over the process and its web engine children, 10 s after exec.
// Then one program run idles 60 s with its window hidden and reports each thread's context switches.
#include "quillbay_config.h"
#include "support/desktop_fakes.h"
#include "support/harness.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

long pss_kib(int root) {
    long total = 0;
    for (int pid : qtest::descendants(root)) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string key;
        long value;
        std::string unit;
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("Pss:", 0) == 0) {
                std::istringstream(line.substr(4)) >> value;
                total += value;
            }
        }
    }
    return total;
}

// True once a window of `cls` (or titled `title`) is viewable and shows more than one colour.
bool painted(Display* dpy, const std::string& display, const std::string& cls) {
    for (const auto& w : qtest::windows_of_class(display, cls)) {
        if (!w.viewable || w.width < 100)
            continue;
        XImage* img = XGetImage(dpy, w.id, 0, 0, w.width, w.height, AllPlanes, ZPixmap);
        if (!img)
            continue;
        std::set<unsigned long> colours;
        for (int y = 0; y < w.height && colours.size() < 3; y += 7)
            for (int x = 0; x < w.width && colours.size() < 3; x += 7)
                colours.insert(XGetPixel(img, x, y));
        XDestroyImage(img);
        if (colours.size() >= 3)
            return true;
    }
    return false;
}

struct Sample {
    double paint_ms = -1, page_ms = -1;
    long pss = 0;
};

Sample measure(const std::vector<std::string>& argv, const std::string& cls, qtest::Standin& standin,
    qtest::PrivateBus& bus, const std::string& display, Display* dpy) {
    qtest::TempDir home;
    auto env = qtest::program_env(home, display, bus.address());
    standin.clear_log();
    auto t0 = steady_clock::now();
    qtest::Process p(argv, env, home.path());
    Sample s;
    while (steady_clock::now() - t0 < 30s && (s.paint_ms < 0 || s.page_ms < 0)) {
        auto ms = duration<double, std::milli>(steady_clock::now() - t0).count();
        if (s.paint_ms < 0 && painted(dpy, display, cls))
            s.paint_ms = ms;
        if (s.page_ms < 0) {
            for (const auto& r : standin.log())
                if (r["path"] == "/")
                    s.page_ms = ms;
        }
        qtest::pump_for(5ms);
    }
    while (steady_clock::now() - t0 < 10s)
        qtest::pump_for(50ms);
    s.pss = pss_kib(p.pid());
    p.kill_now();
    for (int pid : qtest::descendants(p.pid()))
        kill(pid, SIGKILL);
    return s;
}

} // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    qtest::Xvfb xvfb;
    Display* dpy = XOpenDisplay(xvfb.display().c_str());
    qtest::PrivateBus bus;
    qtest::FakeNotifications notifications(bus.connection());
    qtest::FakeWatcher watcher(bus.connection());
    qtest::Standin standin;
    std::string program = qtest::build_dir() + "/quillbay";
    std::string bare = qtest::build_dir() + "/tools/bare_webview";
    std::string cert = qtest::build_dir() + "/devcert/cert.pem";

    std::vector<double> p_paint, p_page, b_paint, b_page, p_pss, b_pss;
    for (int i = 0; i < runs; ++i) {
        auto a
            = measure({ program }, std::string(quillbay::config::kAppId), standin, bus, xvfb.display(), dpy);
        auto b = measure(
            { bare, standin.origin() + "/", cert }, "bare_webview", standin, bus, xvfb.display(), dpy);
        std::printf("run %d: program paint %.0f ms page %.0f ms pss %ld KiB | bare paint %.0f ms page %.0f "
                    "ms pss %ld KiB\n",
            i + 1, a.paint_ms, a.page_ms, a.pss, b.paint_ms, b.page_ms, b.pss);
        std::fflush(stdout);
        p_paint.push_back(a.paint_ms);
        p_page.push_back(a.page_ms);
        p_pss.push_back(static_cast<double>(a.pss));
        b_paint.push_back(b.paint_ms);
        b_page.push_back(b.page_ms);
        b_pss.push_back(static_cast<double>(b.pss));
    }
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    std::printf("median paint: program %.0f ms, bare %.0f ms, ratio %.3f\n", median(p_paint), median(b_paint),
        ratio(median(p_paint), median(b_paint)));
    std::printf("median page:  program %.0f ms, bare %.0f ms, ratio %.3f\n", median(p_page), median(b_page),
        ratio(median(p_page), median(b_page)));
    std::printf("median PSS:   program %.1f MiB, bare %.1f MiB, ratio %.3f\n", median(p_pss) / 1024,
        median(b_pss) / 1024, ratio(median(p_pss), median(b_pss)));

    // Idle wake-ups: the program hidden in the tray for 60 s, per thread.
    qtest::TempDir home;
    auto env = qtest::program_env(home, xvfb.display(), bus.address());
    qtest::Process p({ program, "--autostart" }, env, home.path());
    qtest::pump_for(10s);
    auto switches = [&] {
        std::map<std::string, long> out;
        std::string task_dir = "/proc/" + std::to_string(p.pid()) + "/task";
        DIR* d = opendir(task_dir.c_str());
        while (d && (errno = 0, true)) {
            dirent* e = readdir(d);
            if (!e)
                break;
            if (e->d_name[0] == '.')
                continue;
            std::string base = task_dir + "/" + e->d_name;
            std::string name = qtest::read_file(base + "/comm");
            name.erase(name.find_last_not_of('\n') + 1);
            std::ifstream status(base + "/status");
            std::string line;
            long total = 0;
            while (std::getline(status, line)) {
                if (line.find("ctxt_switches:") != std::string::npos)
                    total += std::atol(line.substr(line.find(':') + 1).c_str());
            }
            out[name + "/" + e->d_name] = total;
        }
        if (d)
            closedir(d);
        return out;
    };
    auto before = switches();
    qtest::pump_for(60s);
    auto after = switches();
    std::printf("context switches per thread over 60 s idle, window hidden:\n");
    for (const auto& [name, n] : after)
        std::printf("  %-32s %ld\n", name.c_str(), n - (before.count(name) ? before[name] : 0));
    p.kill_now();
    XCloseDisplay(dpy);
    return 0;
}
