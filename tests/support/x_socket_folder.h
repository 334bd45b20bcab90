// A folder of this process's own for the X servers' socket files, for the test programs and the benchmarks.
//
// A sandboxed web process has a network namespace of its own, where an X server's abstract socket is out of
// reach: it connects through /tmp/.X11-unix/X<n> alone. That folder is shared by every X server on the
// machine, those started in other network namespaces too, which pick their numbers each in their own
// namespace and replace or remove each other's files there. The web process then finds a stale file or
// another server, cannot open the display, and the engine ends the program before anything reaches the
// stand-in. In a mount namespace of its own, with a fresh folder mounted there, the file of the server that
// a test starts is that server's for as long as it runs.
#pragma once

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/mount.h>

namespace qtest {

// Call first in main, while the process has one thread (a mount namespace cannot be made later). Needs root
// (the tests' namespaces run as root); without it, the text saying why, and the shared folder stays.
inline std::string private_x_socket_folder() {
    if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
        && mount("tmpfs", "/tmp/.X11-unix", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0)
        return {};
    return std::strerror(errno);
}

} // namespace qtest
