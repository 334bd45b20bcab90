// What a thread pays in CPU to wake after an idle wait, as its process's resident memory grows:
//   wake_bench [idle_seconds (6)] [rounds (5)] [file (the web engine's library)]
// For each size, a fresh child process touches that much private memory (or maps and reads the file), then
// one thread sleeps idle_seconds and wakes `rounds` times. It reports the median CPU time of the wake (the
// thread's clock across the sleep, nothing done after it) and of a second wake 0.5 ms later.
// A poll of the program is one such wake plus its work, so this is the floor under the CPU per poll that
// the program's own resident size sets on a given machine.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

double thread_cpu_us() {
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

long resident_kib() {
    FILE* f = fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Result {
    long resident_kib = 0;
    double first_us = 0;
    double next_us = 0;
};

// In the child: make the process the given size, then measure.
Result measure(long anon_mib, const std::string& file, unsigned idle_s, unsigned rounds) {
    std::vector<char*> blocks;
    for (long i = 0; i < anon_mib; ++i) {
        auto* b = static_cast<char*>(malloc(size_t { 1 } << 20));
        memset(b, 1, size_t { 1 } << 20);
        blocks.push_back(b);
    }
    long sum = 0;
    if (!file.empty()) {
        int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st { };
        if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0) {
            const auto* m = static_cast<const volatile char*>(
                mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0));
            if (m != MAP_FAILED) {
                for (off_t o = 0; o < st.st_size; o += 4096)
                    sum += m[o];
            }
        }
        if (fd >= 0)
            close(fd);
    }
    (void)sum; // the reads are volatile: they happen, and make the pages resident
    Result r;
    r.resident_kib = resident_kib();
    std::vector<double> first, next;
    std::thread t([&] {
        usleep(idle_s * 1000000U);
        for (unsigned i = 0; i < rounds; ++i) {
            double a = thread_cpu_us();
            usleep(idle_s * 1000000U);
            double b = thread_cpu_us();
            usleep(500);
            double c = thread_cpu_us();
            first.push_back(b - a);
            next.push_back(c - b);
        }
    });
    t.join();
    r.first_us = median(first);
    r.next_us = median(next);
    return r;
}

} // namespace

int main(int argc, char** argv) {
    unsigned idle_s = argc > 1 ? static_cast<unsigned>(atoi(argv[1])) : 6;
    unsigned rounds = argc > 2 ? static_cast<unsigned>(atoi(argv[2])) : 5;
    std::string file = argc > 3 ? argv[3] : "/usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0";
    struct Case {
        long anon_mib;
        bool with_file;
    };
    const Case cases[]
        = { { 0, false }, { 50, false }, { 100, false }, { 150, false }, { 200, false }, { 0, true } };
    printf("wake after %u s idle, median of %u\n", idle_s, rounds);
    printf("%-34s %12s %14s %16s\n", "process", "resident", "first wake", "wake 0.5 ms on");
    for (const auto& c : cases) {
        int fds[2];
        if (pipe(fds) != 0)
            return 1;
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            Result r = measure(c.anon_mib, c.with_file ? file : "", idle_s, rounds);
            ssize_t n = write(fds[1], &r, sizeof r);
            _exit(n == static_cast<ssize_t>(sizeof r) ? 0 : 1);
        }
        close(fds[1]);
        Result r;
        ssize_t n = read(fds[0], &r, sizeof r);
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        if (n != static_cast<ssize_t>(sizeof r))
            return 1;
        std::string what = c.with_file ? "reads " + file.substr(file.rfind('/') + 1)
                                       : "+" + std::to_string(c.anon_mib) + " MiB private";
        printf("%-34s %8.1f MiB %11.0f us %13.0f us\n", what.c_str(),
            static_cast<double>(r.resident_kib) / 1024, r.first_us, r.next_us);
    }
    return 0;
}
