// Collects what the code under test writes to standard error (file descriptor 2) while it lives.
#pragma once

#include "support/harness.h"

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace qtest {

class StderrCapture {
public:
    StderrCapture()
        : path_(dir_ / "stderr") {
        std::fflush(stderr);
        saved_ = dup(2);
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        dup2(fd, 2);
        close(fd);
    }
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // What has been written so far; readable while capturing.
    std::string text() const { return read_file(path_); }
    void restore() {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }

private:
    TempDir dir_;
    std::string path_;
    int saved_ = -1;
};

} // namespace qtest
