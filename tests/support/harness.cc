#include "support/harness.h"

#include <climits>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <ftw.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qtest {

std::string build_dir() {
    return QUILLBAY_BUILD_DIR;
}
std::string source_dir() {
    return QUILLBAY_SOURCE_DIR;
}

// A file that is missing or cannot be opened reads as an empty string. Reading goes on to the end
// of the stream without asking for a size, which matters for /proc files, as they report a size of
// 0.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The list is also the work queue: children are appended while the loop walks it, so the result
// runs generation by generation with the root first. If 10 has children 11 and 12, and 11 has
// child 13, the result is 10, 11, 12, 13.
std::vector<int> descendants(int root) {
    // From /proc/<pid>/task/<tid>/children: cheap enough to call every few milliseconds, unlike a scan of
    // all of /proc for each generation.
    std::vector<int> out { root };
    // Uses an index because push_back may move the vector's storage. A process that has ended by
    // the time it is reached stays in the list but adds no children.
    for (size_t i = 0; i < out.size(); ++i) {
        std::string dir = "/proc/" + std::to_string(out[i]) + "/task";
        DIR* d = opendir(dir.c_str());
        if (!d)
            continue;
        while (dirent* e = readdir(d)) {
            // Skips "." and ".."; the other entries are thread ids. Each thread has its own list
            // of children, so all of them have to be read.
            if (e->d_name[0] == '.')
                continue;
            std::istringstream kids(read_file(dir + "/" + e->d_name + "/children"));
            for (int pid = 0; kids >> pid;)
                out.push_back(pid);
        }
        closedir(d);
    }
    return out;
}

namespace {
// Proportional set size in KiB: shared pages are divided among the processes that map them, so the
// values can be added up over a tree. Gives 0 for a process that has gone or may not be read.
long pss_kib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        // The colon in the prefix keeps out longer keys such as "Pss_Dirty:". atol skips the
        // blanks after it and stops at the unit.
        if (line.rfind("Pss:", 0) == 0)
            return std::atol(line.c_str() + 4);
    }
    return 0;
}
} // namespace

long tree_pss_kib(int root) {
    long total = 0;
    for (int pid : descendants(root))
        total += pss_kib(pid);
    return total;
}

// Splits the same total in three: the root itself, the processes whose name begins with
// "WebKitNetwork", and everything else, which counts as web even if it is some other helper.
TreePss tree_pss_by_process(int root) {
    TreePss out;
    for (int pid : descendants(root)) {
        long kib = pss_kib(pid);
        // The name is matched by prefix because the kernel cuts comm to 15 characters, so a longer
        // process name never appears there in full.
        if (pid == root)
            out.ui += kib;
        else if (read_file("/proc/" + std::to_string(pid) + "/comm").rfind("WebKitNetwork", 0) == 0)
            out.net += kib;
        else
            out.web += kib;
    }
    return out;
}

// Takes a copy because it sorts. {4, 1, 3} gives 3, {1, 2, 3, 10} gives 2.5, and an empty list
// gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// For "/a/state.json" this looks in "/a" for names that begin with "state.json.tmp", whatever
// follows. The path must contain a slash.
bool has_temporary(const std::string& path) {
    std::string folder = path.substr(0, path.rfind('/'));
    std::string prefix = path.substr(folder.size() + 1) + ".tmp";
    std::error_code error;
    // With the error code, a folder that cannot be opened gives an empty iteration, and so false,
    // where the other overload would throw.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().filename().string().starts_with(prefix))
            return true;
    }
    return false;
}

// lstat does not follow links, so a symbolic link counts as existing even when its target does
// not.
bool exists(const std::string& path) {
    struct stat st { };
    return lstat(path.c_str(), &st) == 0;
}

// Runs fn in a forked copy of the test, so what it does to its own process, such as changing
// namespaces, does not touch the parent. Only the returned text comes back; variables set by fn
// and test failures recorded in it stay in the child.
std::string in_child(const std::function<std::string()>& fn) {
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string text = fn();
        ssize_t ignored = write(fds[1], text.data(), text.size());
        (void)ignored;
        // _exit leaves out the exit handlers and the flushing of stdio buffers, which the child
        // has as copies of the parent's.
        _exit(0);
    }
    // The parent must give up its own write end, or the read loop would never see the end of the
    // pipe.
    close(fds[1]);
    std::string out;
    char buffer[512];
    ssize_t n;
    // Reads to the end before waitpid: a child with more text than the pipe holds blocks in write
    // until someone reads, and waiting first would lock up both.
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "child failed";
}

// Returns an empty string on success and otherwise a text that begins with "skip: ". The calling
// process stays in its new mount namespace afterwards, so a caller that needs its old view of the
// mounts has to run this in a child, for example through in_child.
std::string mount_small_tmpfs(const std::string& folder, const std::string& size) {
    // Reads errno, so it has to be called straight after the call that failed.
    auto why = [](const std::string& what) { return "skip: " + what + ": " + std::strerror(errno); };
    // A privileged process gets its mount namespace at once. Otherwise a user namespace comes with
    // it, in which the process holds the rights to mount.
    if (unshare(CLONE_NEWNS) != 0) {
        // The ids are read before unshare, because in a new user namespace without mappings they
        // show up as the overflow id.
        uid_t uid = geteuid();
        gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return why("no mount namespace");
        // The kernel lets an unprivileged process write gid_map only after setgroups has been
        // denied, so this comes first. The map lines then read inside id, outside id, count: "0
        // 1000 1" makes user 1000 appear as root.
        write_file("/proc/self/setgroups", "deny");
        write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    // Mounts may be shared with the namespace this one was copied from. Without this step the
    // tmpfs could spread back and cover the folder for the rest of the system.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return why("cannot make mounts private");
    std::string options = "size=" + size + ",mode=0755";
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return why("cannot mount a tmpfs");
    return "";
}

// Meant for a small file system such as the one from mount_small_tmpfs, since it writes until no
// space is left. The filler file stays, and deleting it frees the space again.
void fill_disk(const std::string& folder) {
    std::string filler = folder + "/filler";
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) { }
    // When a whole block no longer fits, single bytes use up what is left, so that even a one-byte
    // write fails afterwards.
    while (write(fd, block.data(), 1) > 0) { }
    close(fd);
}

// The condition is tested at least once, even with a timeout of zero, and then about every 10 ms,
// so it should be cheap and bear repeated calls.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        // One last test after the deadline, for a condition that came true since the test at the
        // top of the loop.
        if (std::chrono::steady_clock::now() >= end)
            return done();
        while (g_main_context_iteration(nullptr, FALSE)) { }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void pump_for(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
        while (g_main_context_iteration(nullptr, FALSE)) { }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TempDir::TempDir() {
    std::string tmpl = (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : std::string("/tmp"))
        + "/quillbay-test-XXXXXX";
    // mkdtemp writes the final name over the X characters in place and creates the folder with
    // mode 0700, closed to other users.
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // Restore write permission first: some tests make folders read-only.
    nftw(
        path_.c_str(),
        [](const char* p, const struct stat* st, int type, FTW*) {
            // Deleting an entry needs write and search permission on its folder, not on the file,
            // so only folders are changed. Mode 0555 becomes 0755.
            if (type == FTW_D || type == FTW_DNR)
                chmod(p, (st->st_mode & 07777) | 0700);
            return 0;
        },
        16, FTW_PHYS);
    // A second walk, because the order differs: FTW_DEPTH visits the contents before the folder,
    // and remove works only on an empty one. FTW_PHYS keeps the walk from following symbolic
    // links, so a link is deleted and its target is left alone.
    nftw(
        path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// env is the child's entire environment; nothing is inherited unless the caller put it there. A
// bare program name, however, is looked up on the PATH of the test process, because execvpe
// searches before the new environment is in place.
Process::Process(
    std::vector<std::string> argv, const Env& env, const std::string& log_dir, const std::string& cwd) {
    // Counted over all Process objects, so that several sharing one log folder write to different
    // files.
    static int counter = 0;
    ++counter;
    out_path_ = log_dir + "/proc" + std::to_string(counter) + ".out";
    err_path_ = log_dir + "/proc" + std::to_string(counter) + ".err";
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env)
        env_strings.push_back(std::string(k).append("=").append(v));
    // These arrays only point into argv and env_strings, which must not change until the exec.
    // They are built before the fork to leave little work for the child.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env_strings)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);
    int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = fork();
    if (pid_ == 0) {
        // Gives the child its own process group, so that kill_now can reach its descendants in
        // that group too, and signals to the test's group do not reach it.
        setpgid(0, 0);
        // Whatever happens to the test, its children go with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The copies at 1 and 2 survive the exec, while the originals are closed by O_CLOEXEC.
        dup2(out, 1);
        dup2(err, 2);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        // A failed chdir ends as exit code 126 and a failed exec as 127. The test sees them
        // through wait, just like codes from the program itself.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        execvpe(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    close(out);
    close(err);
}

Process::~Process() {
    if (running())
        kill_now();
}

// Gives the exit code, or 128 plus the signal number (137 for SIGKILL), or nothing if the child
// still runs at the deadline. A child can be reaped only once, so the result is kept in status_
// and later calls return it without asking the kernel.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        if (std::chrono::steady_clock::now() >= end)
            break;
        while (g_main_context_iteration(nullptr, FALSE)) { }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

// A zero timeout still does one waitpid, so this call also reaps a child that has just ended and
// stores its status.
bool Process::running() {
    return !wait(std::chrono::milliseconds(0)).has_value();
}

void Process::terminate() {
    if (!running())
        return;
    ::kill(pid_, SIGTERM);
    if (!wait(std::chrono::seconds(3)))
        kill_now();
}

void Process::kill_now() {
    // Once the child is reaped its process id may be given to another process, so no signal may be
    // sent any more. Before that, the signal goes to the group and also to the child alone, which
    // covers the moment before the child has made its group.
    if (status_)
        return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
}

// Reads the file anew on each call, so it shows what a running child has written so far.
std::string Process::out() const {
    return read_file(out_path_);
}
std::string Process::err() const {
    return read_file(err_path_);
}

// Runs a program to its end and returns its standard output without trailing newlines, as $(...)
// does in a shell. Standard error is dropped. The status is -1 both when the program could not be
// started and when a signal ended it.
std::string capture(const std::vector<std::string>& argv, const Env& env, int* status) {
    gchar* out = nullptr;
    int wait_status = 0;
    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    for (const auto& a : argv)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    std::vector<std::string> env_strings;
    // A null envp hands the caller's environment on unchanged.
    char** envp = nullptr;
    std::vector<char*> cenv;
    if (!env.empty()) {
        for (char** e = environ; *e; ++e)
            env_strings.emplace_back(*e);
        for (const auto& [k, v] : env)
            env_strings.push_back(std::string(k).append("=").append(v));
        for (auto& e : env_strings)
            cenv.push_back(e.data());
        cenv.push_back(nullptr);
        envp = cenv.data();
    }
    GError* error = nullptr;
    if (!g_spawn_sync(nullptr, cargv.data(), envp,
            static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr,
            &out, nullptr, &wait_status, &error)) {
        if (status)
            *status = -1;
        g_clear_error(&error);
        return {};
    }
    if (status)
        *status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    std::string s = out ? out : "";
    g_free(out);
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

// Returns false when the namespace cannot be had, which leaves the choice to the caller. True
// means the test has been dealt with here, passed or failed, and the caller should not run its
// body as well. The child finds `flag` set and so knows that it is already inside.
bool rerun_current_test_in_namespace(const std::string& flag, const std::vector<std::string>& unshare_args) {
    std::vector<std::string> prefix { "unshare", "--user", "--map-root-user" };
    prefix.insert(prefix.end(), unshare_args.begin(), unshare_args.end());
    int status = -1;
    // Tries the same unshare options on "true" first, to tell a system that forbids namespaces
    // from a test that fails inside one.
    auto probe = prefix;
    probe.emplace_back("true");
    capture(probe, {}, &status);
    if (status != 0)
        return false;
    char exe[PATH_MAX] = {};
    // readlink adds no terminating zero; the buffer is zeroed and one byte is held back for it.
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) {
        ADD_FAILURE() << "cannot read /proc/self/exe";
        return true;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    TempDir logs;
    Env env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    }
    env[flag] = "1";
    auto argv = prefix;
    argv.emplace_back(exe);
    argv.push_back(std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name());
    Process child(argv, env, logs.path());
    auto code = child.wait(std::chrono::seconds(240));
    // A timeout leaves code empty, which differs from 0 and so fails here too.
    EXPECT_EQ(code, std::optional<int>(0)) << child.out() << child.err();
    // Exit code 0 is not enough: gtest also returns it when the test was skipped or the filter
    // matched nothing, and then the count is not 1.
    EXPECT_NE(child.out().find("[  PASSED  ] 1 test."), std::string::npos) << child.out();
    return true;
}

namespace {

// Reads one line that a child writes on the pipe `fd`, within `seconds`.
std::string read_line(int fd, int seconds) {
    std::string line;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Without O_NONBLOCK a silent child would hold read forever and the deadline would never be
    // checked.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    while (std::chrono::steady_clock::now() < end) {
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n == 1) {
            if (c == '\n')
                return line;
            line += c;
        } else if (n == 0) {
            // End of file means that every write end is closed, usually because the child has
            // died. This shows only if the caller has closed its own write end first. Whatever was
            // read so far is returned, possibly nothing.
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return line;
}

std::unique_ptr<Process> spawn_with_pipe(
    std::vector<std::string> argv, int write_fd, const std::string& logs) {
    Env env;
    // Process passes on only what it is given, so the current environment is copied in full.
    // Splitting at the first '=' keeps values that contain one.
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // The child inherits write_fd; Process closes only its own descriptors.
    int flags = fcntl(write_fd, F_GETFD);
    // Close-on-exec is lifted just for this start and set again afterwards, so that children
    // started later do not inherit the pipe and hold it open.
    fcntl(write_fd, F_SETFD, flags & ~FD_CLOEXEC);
    auto p = std::make_unique<Process>(std::move(argv), env, logs);
    fcntl(write_fd, F_SETFD, flags | FD_CLOEXEC);
    return p;
}

} // namespace

// With -displayfd the server picks a free display number and writes it once it is ready for
// clients, so the line serves as result and ready signal alike: "7" becomes ":7".
Xvfb::Xvfb(int width, int height) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    process_ = spawn_with_pipe(
        { "Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
            std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp", "-noreset" },
        fds[1], logs_.path());
    // Has to be closed before read_line, so that a server that dies at once gives end of file
    // instead of a 20 second wait.
    close(fds[1]);
    std::string number = read_line(fds[0], 20);
    close(fds[0]);
    // The destructor does not run when the constructor throws, but process_ is already set and its
    // own destructor kills the child.
    if (number.empty())
        throw std::runtime_error("Xvfb did not start: " + process_->err());
    display_ = ":" + number;
}

Xvfb::~Xvfb() {
    process_->terminate();
}

PrivateBus::PrivateBus(bool any_user) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    // The socket goes into the bus's own temporary folder, removed with it: the session configuration's
    // "unix:tmpdir=/tmp" would leave a /tmp/dbus-* socket behind every bus.
    std::string policy = "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                         "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n";
    std::string extra = "  <standard_session_servicedirs/>\n";
    // In this mode the service folders are left out as well, so the bus does not start the
    // installed session services on demand.
    if (any_user) {
        // Any user may connect; the socket's folder is open to them.
        chmod(logs_.path().c_str(), 0755);
        policy = "    <allow user=\"*\"/>\n" + policy;
        extra.clear();
    }
    write_file(logs_ / "bus.conf",
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n  <type>session</type>\n  <listen>unix:dir="
            + logs_.path() + "</listen>\n  <auth>EXTERNAL</auth>\n" + extra
            + "  <policy context=\"default\">\n" + policy + "  </policy>\n</busconfig>\n");
    const std::string config = "--config-file=" + (logs_ / "bus.conf");
    process_ = spawn_with_pipe(
        { "dbus-daemon", config, "--nofork", "--nopidfile", "--print-address=" + std::to_string(fds[1]) },
        fds[1], logs_.path());
    close(fds[1]);
    address_ = read_line(fds[0], 20);
    close(fds[0]);
    if (address_.empty())
        throw std::runtime_error("dbus-daemon did not start: " + process_->err());
    GError* error = nullptr;
    // The MESSAGE_BUS_CONNECTION flag makes GLib do the Hello exchange, without which the daemon
    // gives the connection no name and routes no messages for it.
    connection_ = g_dbus_connection_new_for_address_sync(address_.c_str(),
        static_cast<GDBusConnectionFlags>(
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) {
        // The text is copied before g_error_free releases it.
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot connect to the private bus: " + message);
    }
}

PrivateBus::~PrivateBus() {
    if (connection_) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    process_->terminate();
}

// Copies the built program into a folder that other users can enter and read. Entries in `extra`
// are paths relative to the build folder, keep their subfolders and become executable. The copy is
// deleted when the returned TempDir is destroyed.
std::unique_ptr<TempDir> readable_program_copy(const std::vector<std::string>& extra) {
    namespace fs = std::filesystem;
    auto tree = std::make_unique<TempDir>();
    // TempDir creates its folder with mode 0700, and the walk below visits only what is inside it,
    // so the top folder is opened here.
    chmod(tree->path().c_str(), 0755);
    fs::copy_file(build_dir() + "/quillbay", *tree / "quillbay");
    for (const char* folder : { "icons", "sounds", "certs", "dist" }) {
        if (fs::exists(build_dir() + "/" + folder))
            fs::copy(build_dir() + "/" + folder, *tree / folder, fs::copy_options::recursive);
    }
    for (const auto& file : extra) {
        fs::create_directories(fs::path(*tree / file).parent_path());
        fs::copy_file(build_dir() + "/" + file, *tree / file);
    }
    // First everything gets plain modes, then the programs get their execute bit back; the other
    // way round this loop would take it away again.
    for (const auto& entry : fs::recursive_directory_iterator(tree->path()))
        fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));
    for (const auto& program : extra)
        fs::permissions(*tree / program, fs::perms(0755));
    fs::permissions(*tree / "quillbay", fs::perms(0755));
    return tree;
}

// Built from nothing, so that the user's own settings do not leak into a test. PATH and the
// network monitor setting are the values taken from the caller's environment. The folders lie
// inside `home`, which must outlive the program.
Env program_env(const TempDir& home, const std::string& display, const std::string& bus_address) {
    Env env;
    env["HOME"] = home.path();
    env["XDG_CONFIG_HOME"] = home / ".config";
    env["XDG_DATA_HOME"] = home / ".local/share";
    env["XDG_CACHE_HOME"] = home / ".cache";
    std::string runtime = home / "runtime";
    // The result is not checked, so a second call for the same home simply finds the folder there.
    // Mode 0700 is what the XDG rules ask of a runtime folder.
    mkdir(runtime.c_str(), 0700);
    env["XDG_RUNTIME_DIR"] = runtime;
    env["DISPLAY"] = display;
    env["DBUS_SESSION_BUS_ADDRESS"] = bus_address;
    env["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    env["LANG"] = "C.UTF-8";
    env["GDK_BACKEND"] = "x11";
    env["NO_AT_BRIDGE"] = "1";
    // Settings live in the program's memory and are neither read from nor written to the user's
    // store.
    env["GSETTINGS_BACKEND"] = "memory";
    // Software rendering without a GPU; keeps the web process light on the shared test machine.
    env["LIBGL_ALWAYS_SOFTWARE"] = "1";
    // The test command's fall-back where it can give the tests no default route (see scripts/test.sh).
    if (const char* monitor = std::getenv("GIO_USE_NETWORK_MONITOR"))
        env["GIO_USE_NETWORK_MONITOR"] = monitor;
    return env;
}

std::optional<WindowInfo> window_info(const std::string& display, unsigned long id) {
    // "xwininfo -id 0" would wait for a mouse click that never comes.
    if (id == 0)
        return std::nullopt;
    int status = 0;
    std::string text = capture({ "xwininfo", "-display", display, "-id", std::to_string(id) }, {}, &status);
    // Also the case for a window that was closed between finding its id and asking about it.
    if (status != 0)
        return std::nullopt;
    WindowInfo info;
    info.id = id;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Gives the number after `key` in the current line: "  Width: 800" gives 800, as atoi
        // skips the blank. The full "Absolute upper-left" keys keep the relative positions out.
        auto value = [&](const char* key) -> std::optional<int> {
            auto at = line.find(key);
            if (at == std::string::npos)
                return std::nullopt;
            return std::atoi(line.c_str() + at + std::strlen(key));
        };
        if (auto v = value("Absolute upper-left X:"))
            info.x = *v;
        else if (auto v = value("Absolute upper-left Y:"))
            info.y = *v;
        else if (auto v = value("Width:"))
            info.width = *v;
        else if (auto v = value("Height:"))
            info.height = *v;
        else if (line.find("Map State: IsViewable") != std::string::npos)
            info.viewable = true;
        else if (auto at = line.find("xwininfo: Window id:"); at != std::string::npos) {
            auto q = line.find('"');
            // Cuts from the first quote to the last, so quotes inside a title are kept. A window
            // without a name has no quotes in this line, and its title stays empty.
            if (q != std::string::npos)
                info.title = line.substr(q + 1, line.rfind('"') - q - 1);
        }
    }
    return info;
}

std::vector<WindowInfo> windows_of_class(const std::string& display, const std::string& wm_class) {
    // The anchors make the search match the entire name, since xdotool takes a regular expression
    // and would otherwise accept longer names too.
    std::string ids
        = capture({ "xdotool", "search", "--classname", "^" + wm_class + "$" }, { { "DISPLAY", display } });
    std::vector<WindowInfo> out;
    std::istringstream lines(ids);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty())
            continue;
        // Windows that vanished since the search are passed over, and so are those only one pixel
        // wide or high, which are not windows a user could see as such.
        if (auto info = window_info(display, std::stoul(line)); info && info->width > 1 && info->height > 1)
            out.push_back(*info);
    }
    return out;
}

} // namespace qtest

#include "quillbay_config.h"

#include <libsoup/soup.h>

namespace qtest {

namespace {
int configured_port() {
    std::string_view origin = quillbay::config::kServiceOrigin;
    if (!origin.starts_with("https://localhost:"))
        return 0;
    return std::atoi(std::string(origin.substr(std::string_view("https://localhost:").size())).c_str());
}
// The key is expected beside the certificate: "/x/cert.pem" leads to "/x/key.pem".
std::string dev_key_path() {
    std::string cert(quillbay::config::kDevCertPath);
    auto slash = cert.rfind('/');
    return cert.substr(0, slash) + "/key.pem";
}
} // namespace

bool Standin::available() {
    return configured_port() > 0 && !quillbay::config::kDevCertPath.empty();
}

Standin::Standin()
    : port_(configured_port()) {
    if (!available())
        throw std::runtime_error("the build's service origin is not a local stand-in");
    Env env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Three neighbouring ports are used: with 8443 configured, the service is on 8443, the control
    // interface on 8444 and the second origin on 8445. The first is fixed by the build, as the
    // program has it compiled in.
    process_ = std::make_unique<Process>(
        std::vector<std::string> { QUILLBAY_STANDIN, "--cert", std::string(quillbay::config::kDevCertPath),
            "--key", dev_key_path(), "--port", std::to_string(port_), "--control-port",
            std::to_string(port_ + 1), "--second-port", std::to_string(port_ + 2) },
        env, logs_.path());
    bool ready = wait_until(
        [&] { return process_->out().find("ready") != std::string::npos || !process_->running(); },
        std::chrono::seconds(20));
    if (!ready || !process_->running())
        throw std::runtime_error("the stand-in did not start: " + process_->err());
}

Standin::~Standin() {
    process_->terminate();
}

std::string Standin::origin() const {
    return "https://localhost:" + std::to_string(port_);
}
std::string Standin::second_origin() const {
    return "https://localhost:" + std::to_string(port_ + 2);
}

// Sends a blocking request over plain HTTP to the control port. An answer's HTTP status is not
// looked at, and a failed transfer gives an empty string.
std::string Standin::control(const std::string& method, const std::string& path_and_query) const {
    SoupSession* session = soup_session_new();
    std::string url = "http://127.0.0.1:" + std::to_string(port_ + 1) + path_and_query;
    SoupMessage* msg = soup_message_new(method.c_str(), url.c_str());
    GError* error = nullptr;
    GBytes* body = soup_session_send_and_read(session, msg, nullptr, &error);
    std::string out;
    if (body) {
        gsize size = 0;
        const char* data = static_cast<const char*>(g_bytes_get_data(body, &size));
        out.assign(data, size);
        g_bytes_unref(body);
    } else {
        g_clear_error(&error);
    }
    g_object_unref(msg);
    g_object_unref(session);
    return out;
}

nlohmann::json Standin::log() const {
    auto text = control("GET", "/log");
    // Parses without exceptions. An empty or broken answer becomes an empty array, so a log that
    // could not be fetched looks the same as one without entries.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json::array() : parsed;
}

void Standin::clear_log() const {
    control("POST", "/log/clear");
}

void Standin::set_mode(const std::string& key, const std::string& value) const {
    // Escaped so that characters such as '&' and '=' stay part of the value: "a&b" is sent as
    // "a%26b". Both strings belong to the caller and are freed below.
    char* k = g_uri_escape_string(key.c_str(), nullptr, TRUE);
    char* v = g_uri_escape_string(value.c_str(), nullptr, TRUE);
    control("POST", std::string("/mode?") + k + "=" + v);
    g_free(k);
    g_free(v);
}

} // namespace qtest

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <set>

namespace qtest {

// Counts distinct colours, stopping at `enough`, to tell a drawn window from a blank one, which
// has a single colour. Because it reads the screen, anything lying over the window is counted too.
size_t colours_on_screen(Display* dpy, unsigned long window, size_t enough) {
    XWindowAttributes attributes {};
    if (!XGetWindowAttributes(dpy, window, &attributes) || attributes.map_state != IsViewable)
        return 0;
    // Read from the screen: the server refuses to read a window that reaches past the screen's edge.
    Window root = DefaultRootWindow(dpy);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(dpy, window, root, 0, 0, &x, &y, &child);
    // Cuts the window down to its visible part: at x = -10 with width 100, left is 0 and right is
    // 90. A window fully outside leaves nothing and gives 0.
    int left = std::max(x, 0), top = std::max(y, 0);
    int right = std::min(x + attributes.width, DisplayWidth(dpy, DefaultScreen(dpy)));
    int bottom = std::min(y + attributes.height, DisplayHeight(dpy, DefaultScreen(dpy)));
    if (right <= left || bottom <= top)
        return 0;
    XImage* img = XGetImage(dpy, root, left, top, static_cast<unsigned>(right - left),
        static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap);
    if (!img)
        return 0;
    std::set<unsigned long> colours;
    // Takes every seventh pixel in both directions: 800 by 600 needs at most 115 times 86, or 9890
    // reads, instead of 480000. Details smaller than the step can be missed.
    for (int py = 0; py < bottom - top && colours.size() < enough; py += 7)
        for (int px = 0; px < right - left && colours.size() < enough; px += 7)
            colours.insert(XGetPixel(img, px, py));
    XDestroyImage(img);
    return colours.size();
}

size_t colours_on_screen(const std::string& display, unsigned long window, size_t enough) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy)
        return 0;
    size_t n = colours_on_screen(dpy, window, enough);
    XCloseDisplay(dpy);
    return n;
}

// Sends the message a window manager sends when the user clicks the close button, so the program
// can run its normal closing steps or refuse. True means only that the event was sent, not that
// the window has closed.
bool send_close_request(const std::string& display, unsigned long window) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy)
        return false;
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the X server delivers the event to the client that created the
    // window.
    Status ok = XSendEvent(dpy, window, False, NoEventMask, &event);
    XFlush(dpy);
    XCloseDisplay(dpy);
    return ok != 0;
}

} // namespace qtest
