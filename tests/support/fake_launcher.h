// A stand-in for a program that the program under test starts ("xdg-open"): a shell script that records
// its process id and its arguments, one file per run, and then exits or, when asked, stays until killed.
#pragma once

#include "support/harness.h"

#include <string>
#include <vector>

namespace qtest {

class FakeLauncher {
public:
    // `name` is the file name of the script in its own folder (put the folder first on PATH).
    explicit FakeLauncher(const std::string& name = "xdg-open", bool block = false);
    ~FakeLauncher(); // kills the runs that are still there
    FakeLauncher(const FakeLauncher&) = delete;
    FakeLauncher& operator=(const FakeLauncher&) = delete;

    const std::string& path() const { return path_; }
    const std::string& folder() const { return dir_.path(); }

    struct Run {
        int pid = 0;
        std::vector<std::string> args; // without the program name
    };
    // Every run so far that has finished recording, in no particular order.
    std::vector<Run> runs() const;

private:
    TempDir dir_;
    TempDir records_;
    std::string path_;
};

} // namespace qtest
