// The yardstick for the CPU of one poll: a bare libsoup client GETting the stand-in's pending-notices
// endpoint some seconds apart, with nothing else in its process.
//   get_bench [spacing seconds (6)] [polls (12)] [MiB touched first... (0 100 200)]
//   get_bench --child spacing polls MiB   one such process, printing "<CPU ms per poll> <resident KiB>"
//                                         (notices_bench runs it beside the program, at the program's size)
// For each size, a fresh process touches that much private memory, makes one warm-up request, then `polls`
// more, each `spacing` seconds after the last answer, from a GLib main loop on its main thread, over one TLS
// connection kept alive. It reports that process's CPU time per poll (all its threads, GIO's own workers
// included) and its resident size. Set beside the program's own figure (notices_bench, part 3), it tells
// what the client library alone costs on this machine, and what a process's size adds to it.
#include "gobj.h"
#include "quillbay_config.h"
#include "support/harness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <libsoup/soup.h>
#include <string>
#include <vector>

namespace {

double process_cpu_ms() {
    timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

long resident_kib() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Client {
    quillbay::GObjectPtr<SoupSession> session;
    quillbay::GMainLoopPtr loop;
    std::string url;
    unsigned spacing = 6;
    int polls = 12;
    int answered = 0;
    double started_ms = 0;
    double per_poll_ms = -1;

    void send() {
        auto message = quillbay::adopt(soup_message_new(SOUP_METHOD_GET, url.c_str()));
        SoupMessageHeaders* headers = soup_message_get_request_headers(message.get());
        // Not the program's device in notices_bench, so that the stand-in's log tells the two apart.
        soup_message_headers_replace(headers, "X-Desktop-Device", "0b5e7a1c-2d3f-4a6b-9c8d-7e6f5a4b3c2d");
        soup_message_headers_replace(headers, "X-Desktop-Secret", "AbCdEfGh_ij-KLmn0123");
        soup_session_send_and_read_async(
            session.get(), message.get(), G_PRIORITY_DEFAULT, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                static_cast<Client*>(data)->on_answer(SOUP_SESSION(source), result);
            },
            this);
    }

    void on_answer(SoupSession* s, GAsyncResult* result) {
        quillbay::GBytesPtr body(soup_session_send_and_read_finish(s, result, nullptr));
        if (!body) {
            g_main_loop_quit(loop.get());
            return;
        }
        ++answered;
        if (answered == 1)
            started_ms = process_cpu_ms();
        if (answered == polls + 1) {
            per_poll_ms = (process_cpu_ms() - started_ms) / polls;
            g_main_loop_quit(loop.get());
            return;
        }
        g_timeout_add_seconds(
            spacing,
            [](gpointer data) {
                static_cast<Client*>(data)->send();
                return G_SOURCE_REMOVE;
            },
            this);
    }
};

// In a process of its own: prints "<CPU ms per poll> <resident KiB>", or nothing when a request failed.
int child(unsigned spacing, int polls, long mib) {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (long i = 0; i < mib; ++i) {
        blocks.emplace_back(new char[size_t { 1 } << 20]);
        std::memset(blocks.back().get(), 1, size_t { 1 } << 20);
    }
    quillbay::GErrorOut error;
    auto roots = quillbay::adopt(
        g_tls_file_database_new(std::string(quillbay::config::kDevCertPath).c_str(), error));
    if (!roots) {
        std::fprintf(stderr, "get_bench: %s\n", error.message().c_str());
        return 1;
    }
    Client c;
    c.session = quillbay::adopt(soup_session_new_with_options("tls-database", roots.get(), "user-agent",
        "get_bench", "timeout", 0U, "max-conns-per-host", 1, nullptr));
    c.loop.reset(g_main_loop_new(nullptr, FALSE));
    c.url = std::string(quillbay::config::kServiceOrigin) + "/api/push/desktop/pending";
    c.spacing = spacing;
    c.polls = polls;
    c.send();
    g_main_loop_run(c.loop.get());
    if (c.per_poll_ms < 0)
        return 1;
    std::printf("%.3f %ld\n", c.per_poll_ms, resident_kib());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--child")
        return child(static_cast<unsigned>(std::atoi(argv[2])), std::atoi(argv[3]), std::atol(argv[4]));
    unsigned spacing = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 6;
    int polls = argc > 2 ? std::atoi(argv[2]) : 12;
    std::vector<long> sizes;
    for (int i = 3; i < argc; ++i)
        sizes.push_back(std::atol(argv[i]));
    if (sizes.empty())
        sizes = { 0, 100, 200 };
    if (!qtest::Standin::available() || quillbay::config::kDevCertPath.empty()) {
        std::fprintf(stderr, "this build's service origin is not the local stand-in\n");
        return 1;
    }
    quillbay::GCharPtr self(g_file_read_link("/proc/self/exe", nullptr));
    if (!self)
        return 1;
    qtest::Standin standin;
    standin.control("POST", "/pending/reset");
    std::printf("bare libsoup GET, %u s apart, %d polls after one warm-up\n", spacing, polls);
    std::printf("%-22s %12s %16s\n", "memory touched first", "resident", "CPU per poll");
    for (long mib : sizes) {
        int status = 0;
        std::string out = qtest::capture(
            { self.get(), "--child", std::to_string(spacing), std::to_string(polls), std::to_string(mib) },
            {}, &status);
        double ms = 0;
        long kib = 0;
        if (status != 0 || std::sscanf(out.c_str(), "%lf %ld", &ms, &kib) != 2) {
            std::fprintf(stderr, "get_bench: the client with %ld MiB failed\n", mib);
            return 1;
        }
        std::printf("%-22s %8.1f MiB %13.3f ms\n", (std::to_string(mib) + " MiB").c_str(),
            static_cast<double>(kib) / 1024, ms);
    }
    return 0;
}
