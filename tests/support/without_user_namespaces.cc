// without_user_namespaces UID -- PROGRAM [ARGS...]
// Runs PROGRAM as the unprivileged user UID (and its group of the same number) inside a user namespace
// that allows no further user namespaces, as on a system whose kernel refuses them to unprivileged users
// (user.max_user_namespaces=0). Starts as root, which may map the namespace's ids onto the machine's own.
// Ends with PROGRAM's status; a SIGTERM is passed on to it.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

pid_t child = -1;

bool write_file(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

void pass_on(int signal) {
    if (child > 0)
        kill(child, signal);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
        std::fprintf(stderr, "usage: without_user_namespaces UID -- PROGRAM [ARGS...]\n");
        return 2;
    }
    const auto id = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0)
        return 125;
    child = fork();
    if (child < 0)
        return 125;
    if (child == 0) {
        char byte = 0;
        if (unshare(CLONE_NEWUSER) != 0) {
            std::perror("unshare");
            _exit(125);
        }
        if (write(ready[1], "x", 1) != 1 || read(go[0], &byte, 1) != 1)
            _exit(125);
        // Root of the new namespace until the ids change: the limit is ours to set.
        if (!write_file("/proc/sys/user/max_user_namespaces", "0")) {
            std::perror("max_user_namespaces");
            _exit(125);
        }
        if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) {
            std::perror("setuid");
            _exit(125);
        }
        execvp(argv[3], argv + 3);
        std::perror(argv[3]);
        _exit(127);
    }
    char byte = 0;
    if (read(ready[0], &byte, 1) != 1)
        return 125;
    // The same ids inside as outside, so that files and sockets keep their owners.
    const std::string pid = std::to_string(child);
    if (!write_file("/proc/" + pid + "/uid_map", "0 0 4294967295")
        || !write_file("/proc/" + pid + "/gid_map", "0 0 4294967295")) {
        std::perror("id map");
        kill(child, SIGKILL);
        return 125;
    }
    signal(SIGTERM, pass_on);
    signal(SIGINT, pass_on);
    if (write(go[1], "x", 1) != 1)
        return 125;
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
