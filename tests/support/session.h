// One desktop session for end-to-end tests: an X server kept for the whole test program, and per test a
// private session bus with a notification server and a tray watcher, a fresh home, and the program.
#pragma once

#include "quillbay_config.h"
#include "support/desktop_fakes.h"
#include "support/harness.h"

#include <gtest/gtest.h>
#include <memory>

namespace qtest {

class DesktopSession : public ::testing::Test {
protected:
    static const std::string& display();
    static std::string program_path() { return build_dir() + "/quillbay"; }
    static inline const std::string kWindowClass { quillbay::config::kAppId };

    void SetUp() override;
    void TearDown() override;

    // Starts the program with `args` (the program path is added) and the session's environment.
    std::unique_ptr<Process> launch(const std::vector<std::string>& args = {}, const Env& extra = {});
    // Starts it and waits until its tray item is registered, which happens in the set-up hook.
    std::unique_ptr<Process> launch_ready(const std::vector<std::string>& args = {}, const Env& extra = {});

    // Windows of class `window_class_`: this build's identifier unless a test runs another build.
    std::vector<WindowInfo> visible_windows() const;
    std::optional<WindowInfo> main_window() const; // the largest window of the program, shown or not
    bool click_tray(const std::string& label);
    std::string config_dir() const { return home_ / (".config/" + std::string(quillbay::config::kAppId)); }

    std::string window_class_ = kWindowClass;
    std::unique_ptr<TempDir> home_storage_ = std::make_unique<TempDir>();
    TempDir& home_ = *home_storage_;
    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<FakeNotifications> notifications_;
    std::unique_ptr<FakeWatcher> watcher_;
    Env env_;
};

} // namespace qtest
