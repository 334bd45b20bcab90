#include "support/fake_launcher.h"

#include <csignal>
#include <dirent.h>
#include <sys/stat.h>

namespace qtest {

FakeLauncher::FakeLauncher(const std::string& name, bool block)
    : path_(dir_ / name) {
    // Written under a temporary name and renamed, so that a record is never read half-written. The tools
    // are named by path: the tests give the program a PATH without the system folders (so that a real
    // xdg-open there can never run), and the fake must work all the same.
    write_file(path_,
        "#!/bin/sh\n"
        "out=\""
            + records_.path()
            + "/$$\"\n"
              "{ printf '%s\\n' \"$$\"; printf '%s\\0' \"$@\"; } > \"$out.part\"\n"
              "/bin/mv \"$out.part\" \"$out.rec\"\n"
            + (block ? "exec /bin/sleep 300\n" : ""));
    chmod(path_.c_str(), 0755);
}

FakeLauncher::~FakeLauncher() {
    for (const auto& run : runs())
        ::kill(run.pid, SIGKILL);
}

std::vector<FakeLauncher::Run> FakeLauncher::runs() const {
    std::vector<Run> out;
    DIR* d = opendir(records_.path().c_str());
    if (!d)
        return out;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (!name.ends_with(".rec"))
            continue;
        std::string text = read_file(records_ / name);
        auto nl = text.find('\n');
        if (nl == std::string::npos)
            continue;
        Run run;
        run.pid = std::atoi(text.substr(0, nl).c_str());
        for (size_t at = nl + 1; at < text.size();) {
            auto end = text.find('\0', at);
            if (end == std::string::npos)
                end = text.size();
            run.args.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        out.push_back(std::move(run));
    }
    closedir(d);
    return out;
}

} // namespace qtest
