// A long soak of the notice road: one poll loop in this process, with its "second" shortened, against the
// stand-in service answering at random (normal batches, empty answers, 5xx, 429, 401, garbage, truncated
// bodies, hung connections, resets, slow bodies), while registrations are set, cleared and made again
// between polls, as the desktop commands do (under the Poller's lock, file first).
//   notices_soak [polls (10000)] [seed (1)] [loop second in ms (1)] [request limit in ms (400)]
// Reports polls per answer kind; notices served against notifications shown (none lost, none twice); the
// process's resident memory and open descriptors at the start, middle and end; and CPU time per poll.
#include "app_context.h"
#include "device_store.h"
#include "gobj.h"
#include "poller.h"
#include "quillbay_config.h"
#include "registration.h"
#include "runtime.h"
#include "support/desktop_fakes.h"
#include "support/harness.h"

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <libsoup/soup.h>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

using namespace std::chrono;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const std::string kDeviceA = "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b";
const std::string kSecretA = "AbCdEfGh_ij-KLmn0123";
const std::string kDeviceB = "00000000-0000-4000-a000-000000000001";
const std::string kSecretB = "ZZZZZZZZZZZZZZZZZZZZZZZZ";

// What the stand-in is told to answer, one per request, in order.
struct Planned {
    std::string kind;
    json answer;
    std::vector<std::string> titles; // the notices it serves, when it is read whole
};

const std::vector<std::pair<std::string, int>> kKinds = {
    // kind, weight
    { "batch", 30 },
    { "empty", 25 },
    { "5xx", 8 },
    { "429", 5 },
    { "401", 3 },
    { "garbage", 6 },
    { "truncated", 5 },
    { "hung", 2 },
    { "reset", 5 },
    { "slow", 6 },
};

class Plan {
public:
    explicit Plan(unsigned seed)
        : random_(seed) { }

    Planned next() {
        int total = 0;
        for (const auto& [kind, weight] : kKinds)
            total += weight;
        int pick = std::uniform_int_distribution<int>(0, total - 1)(random_);
        std::string kind;
        for (const auto& [k, weight] : kKinds) {
            if (pick < weight) {
                kind = k;
                break;
            }
            pick -= weight;
        }
        Planned p { kind, json::object(), {} };
        if (kind == "batch" || kind == "slow" || kind == "truncated") {
            int n = std::uniform_int_distribution<int>(1, 5)(random_);
            json items = json::array();
            std::vector<std::string> titles;
            for (int i = 0; i < n; ++i) {
                std::string title = "aviso " + std::to_string(++serial_);
                items.push_back({ { "title", title }, { "body", "cuerpo " + std::to_string(serial_) } });
                titles.push_back(title);
            }
            p.answer = { { "status", 200 }, { "body", json { { "items", items } }.dump() } };
            if (kind == "slow")
                p.answer["kind"] = "slow", p.answer["delay_ms"] = 60;
            if (kind == "truncated")
                p.answer["kind"] = "truncate";
            else
                p.titles = std::move(titles);
        } else if (kind == "empty") {
            static const char* kEmpty[] = { R"({"items":[]})", "{}", R"({"items":[],"extra":1})", "[]" };
            p.answer = { { "status", 200 },
                { "body", kEmpty[std::uniform_int_distribution<int>(0, 3)(random_)] } };
        } else if (kind == "5xx") {
            static const unsigned kCodes[] = { 500, 502, 503, 504 };
            p.answer = { { "status", kCodes[std::uniform_int_distribution<int>(0, 3)(random_)] },
                { "body", "caído" } };
        } else if (kind == "429") {
            p.answer = { { "status", 429 }, { "body", "" } };
        } else if (kind == "401") {
            // A little late, so that a registration made meanwhile races the retirement.
            p.answer = { { "status", 401 }, { "body", "" }, { "delay_ms", 15 } };
        } else if (kind == "garbage") {
            static const char* kGarbage[] = { "<html>502</html>", R"({"items":[{"title":1}]})",
                R"({"items":[]} x)", R"({"items":[],"items":[]})", "\xEF\xBB\xBF{}", "", "nul\x01l" };
            p.answer = { { "status", 200 },
                { "body", kGarbage[std::uniform_int_distribution<int>(0, 6)(random_)] } };
        } else if (kind == "hung") {
            p.answer = { { "status", 200 }, { "hang", true } };
        } else if (kind == "reset") {
            p.answer = { { "kind", "reset" } };
        }
        return p;
    }
    std::mt19937& random() { return random_; }

private:
    std::mt19937 random_;
    unsigned serial_ = 0;
};

std::string post(int port, const std::string& path, const std::string& body) {
    quillbay::GObjectPtr<SoupSession> session = quillbay::adopt(soup_session_new());
    std::string url = "http://127.0.0.1:" + std::to_string(port + 1) + path;
    auto msg = quillbay::adopt(soup_message_new("POST", url.c_str()));
    quillbay::GBytesPtr request(g_bytes_new(body.data(), body.size()));
    soup_message_set_request_body_from_bytes(msg.get(), "application/json", request.get());
    quillbay::GBytesPtr reply(soup_session_send_and_read(session.get(), msg.get(), nullptr, nullptr));
    if (!reply)
        return "";
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(reply.get(), &size));
    return std::string(data, size);
}

long resident_kib() {
    std::istringstream status(qtest::read_file("/proc/self/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:"))
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

int open_fds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d) {
        dirent* e = readdir(d);
        if (!e)
            break;
        if (e->d_name[0] != '.')
            ++n;
    }
    if (d) {
        closedir(d);
        --n; // the one opendir held
    }
    return n;
}

double cpu_seconds() {
    rusage use {};
    getrusage(RUSAGE_SELF, &use);
    return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec)
        + static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

struct Sample {
    int polls;
    long rss_kib;
    int fds;
};

} // namespace

int main(int argc, char** argv) try {
    int polls = argc > 1 ? std::atoi(argv[1]) : 10000;
    unsigned seed = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 1U;
    milliseconds second(argc > 3 ? std::atoi(argv[3]) : 1);
    milliseconds request_limit(argc > 4 ? std::atoi(argv[4]) : 400);
    if (!qtest::Standin::available()) {
        std::fprintf(stderr, "notices_soak: this build's service origin is not the local stand-in\n");
        return 2;
    }
    qtest::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    qtest::PrivateBus bus;
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    qtest::FakeNotifications notifications(bus.connection());
    // The bus goes away before this process ends; GLib would end the process with SIGTERM then, before
    // the report on standard output is flushed.
    quillbay::GObjectPtr<GDBusConnection> session
        = quillbay::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (session)
        g_dbus_connection_set_exit_on_close(session.get(), FALSE);
    qtest::Standin standin;
    standin.control("POST", "/pending/reset");

    auto app = std::make_shared<quillbay::AppContext>(qtest::build_dir());
    auto poller = std::make_shared<quillbay::Poller>();
    app->manage(poller);
    std::atomic<int> waits { 0 };
    poller->with_lock([&](quillbay::PollerState& s) {
        s.tuning.second = second;
        s.tuning.connect_limit = request_limit;
        s.tuning.request_limit = request_limit;
        s.tuning.on_wait = [&](uint64_t, unsigned) { ++waits; };
    });

    Plan plan(seed);
    std::vector<Planned> planned;
    auto feed = [&](int n) {
        json list = json::array();
        for (int i = 0; i < n; ++i) {
            planned.push_back(plan.next());
            list.push_back(planned.back().answer);
        }
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (!post(standin.port(), "/pending/script", list.dump()).empty())
                break;
        }
    };
    feed(400);

    // The desktop commands, as they change the registration: file and Poller together, under the lock.
    std::vector<int64_t> command_times_us;
    std::map<std::string, int> commands;
    auto set_device = [&](const std::string& device, const std::string& secret, const char* what) {
        auto creds = quillbay::validate_creds(quillbay::config::kServiceOrigin, device, secret);
        (void)quillbay::registration::set(*app, *poller, *creds);
        command_times_us.push_back(g_get_real_time());
        ++commands[what];
    };
    auto clear_device = [&] {
        quillbay::registration::clear(*app, *poller);
        command_times_us.push_back(g_get_real_time());
        ++commands["clear"];
    };
    // Whenever the lock is free, the Poller and device.json agree.
    int disagreements = 0;
    auto file = *quillbay::device_file_path(*app);
    auto check_agreement = [&] {
        poller->with_lock([&](quillbay::PollerState& s) {
            if (s.creds.has_value() != qtest::exists(file))
                ++disagreements;
        });
    };
    auto registered = [&] {
        bool has = false;
        poller->with_lock([&](quillbay::PollerState& s) { has = s.creds.has_value(); });
        return has;
    };

    set_device(kDeviceA, kSecretA, "set");
    // Warm-up polls (answered from the same random plan, so a 401 may retire the loop here too).
    while (waits < 20) {
        qtest::pump_for(5ms);
        if (!registered())
            set_device(kDeviceA, kSecretA, "set after retirement");
    }
    // Warm: the client, the handshake code and the bus connection are in place.
    std::vector<Sample> samples;
    int base_waits = waits;
    double cpu_start = cpu_seconds();
    auto t_start = steady_clock::now();
    samples.push_back({ 0, resident_kib(), open_fds() });
    bool middle_taken = false;
    int retirements_answered = 0;

    std::uniform_int_distribution<int> action(0, 999);
    while (waits - base_waits < polls) {
        qtest::pump_for(5ms);
        int done = waits - base_waits;
        // Each poll and each command's first request takes one scripted answer: never let the script run dry.
        if (planned.size() < static_cast<size_t>(done) + command_times_us.size() + 300)
            feed(400);
        check_agreement();
        if (!registered()) {
            // Retired by a 401 (or cleared): the web application registers again a moment later.
            ++retirements_answered;
            qtest::pump_for(10ms);
            set_device(action(plan.random()) % 2 ? kDeviceA : kDeviceB,
                action(plan.random()) % 2 ? kSecretA : kSecretB, "set after retirement");
            continue;
        }
        int roll = action(plan.random());
        if (roll < 4)
            clear_device();
        else if (roll < 10)
            set_device(kDeviceB, kSecretB, "re-register");
        else if (roll < 14)
            set_device(kDeviceA, kSecretA, "set");
        if (!middle_taken && done >= polls / 2) {
            samples.push_back({ done, resident_kib(), open_fds() });
            middle_taken = true;
        }
    }
    int done = waits - base_waits;
    double cpu = cpu_seconds() - cpu_start;
    double wall = duration<double>(steady_clock::now() - t_start).count();
    samples.push_back({ done, resident_kib(), open_fds() });
    clear_device();
    // Notifications still on their way over the bus.
    qtest::pump_for(2s);

    // What the stand-in served, request by request.
    auto log = json::parse(standin.control("GET", "/pending/log"), nullptr, false);
    const json& requests = log["requests"];
    std::map<std::string, int> kinds;
    std::set<std::string> served, at_risk;
    std::sort(command_times_us.begin(), command_times_us.end());
    for (size_t i = 0; i < requests.size(); ++i) {
        // The stand-in says which scripted answer each request got; requests cancelled before they reached
        // it took none, so position in the log is no guide.
        int64_t k = requests[i].value("script", int64_t { -1 });
        if (k < 0 || static_cast<size_t>(k) >= planned.size()) {
            ++kinds["unscripted"];
            continue;
        }
        const auto& p = planned[static_cast<size_t>(k)];
        ++kinds[p.kind];
        if (p.titles.empty() || !requests[i].contains("completed_us"))
            continue;
        // A command between the request and a moment after its answer was written may cancel the loop
        // before it reads the answer: such notices may rightly go unshown.
        int64_t from = requests[i]["time_us"].get<int64_t>();
        int64_t to = requests[i]["completed_us"].get<int64_t>() + 200000;
        auto it = std::lower_bound(command_times_us.begin(), command_times_us.end(), from);
        bool risky = it != command_times_us.end() && *it <= to;
        for (const auto& t : p.titles)
            (risky ? at_risk : served).insert(t);
    }
    std::map<std::string, int> shown;
    for (const auto& call : notifications.calls())
        ++shown[call.summary];
    int twice = 0, lost = 0, unserved = 0, risky_shown = 0;
    for (const auto& [title, n] : shown) {
        twice += n > 1;
        if (!served.contains(title) && !at_risk.contains(title))
            ++unserved;
        risky_shown += at_risk.contains(title);
    }
    for (const auto& title : served)
        lost += !shown.contains(title);

    std::printf("notice road soak: %d polls (seed %u, loop second %lld ms, request limit %lld ms), %.1f s\n",
        done, seed, static_cast<long long>(second.count()), static_cast<long long>(request_limit.count()),
        wall);
    std::printf("requests the stand-in saw: %zu; TLS connections: %d\n", requests.size(),
        log["connections"].get<int>());
    std::printf("%-12s %8s\n", "answer kind", "polls");
    for (const auto& [kind, weight] : kKinds)
        std::printf("%-12s %8d\n", kind.c_str(), kinds[kind]);
    std::printf("commands: ");
    for (const auto& [what, n] : commands)
        std::printf("%s %d; ", what.c_str(), n);
    std::printf("re-registrations after a retirement or clear seen: %d\n", retirements_answered);
    std::printf("notices served (read whole, no command in between): %zu; shown: %zu of them; lost: %d\n",
        served.size(), served.size() - static_cast<size_t>(lost), lost);
    std::printf("notices served while a command raced them: %zu; shown: %d\n", at_risk.size(), risky_shown);
    std::printf("notifications: %zu; shown twice: %d; shown but never served whole: %d\n",
        notifications.calls().size(), twice, unserved);
    std::printf("Poller and device.json disagreeing with the lock free: %d times\n", disagreements);
    std::printf("%-8s %8s %10s %8s\n", "when", "polls", "RSS (KiB)", "fds");
    const char* names[] = { "start", "middle", "end" };
    for (size_t i = 0; i < samples.size() && i < 3; ++i)
        std::printf("%-8s %8d %10ld %8d\n", names[i], samples[i].polls, samples[i].rss_kib, samples[i].fds);
    std::printf("CPU of this process (loop, bus, bench driver) per poll: %.1f us\n", cpu * 1e6 / done);
    bool ok = lost == 0 && twice == 0 && unserved == 0 && disagreements == 0;
    std::printf("%s\n", ok ? "OK" : "FAILED");
    std::fflush(stdout);
    return ok ? 0 : 1;
} catch (const std::exception& e) {
    std::fprintf(stderr, "notices_soak: %s\n", e.what());
    return 1;
}
