// The window's zoom and reload shortcuts in the real program, pressed and scrolled as a user does (xdotool
// on the test's X server): the zoom level as the page sees it, reloads as the stand-in service sees them,
// and "try now" on the launch screen.
#include "quillbay_config.h"
#include "support/desktop_fakes.h"
#include "support/harness.h"
#include "support/page_driver.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kWindowClass { quillbay::config::kAppId };

class Shortcuts : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qtest::Standin::available())
            GTEST_SKIP() << "this build's service origin is not the local stand-in";
        standin_ = std::make_unique<qtest::Standin>();
        driver_ = std::make_unique<qtest::PageDriver>(*standin_);
        notifications_ = std::make_unique<qtest::FakeNotifications>(bus_.connection());
        watcher_ = std::make_unique<qtest::FakeWatcher>(bus_.connection());
    }
    void TearDown() override {
        if (program_)
            program_->terminate();
    }

    void start() {
        program_
            = std::make_unique<qtest::Process>(std::vector<std::string> { qtest::build_dir() + "/quillbay" },
                qtest::program_env(home_, x_.display(), bus_.address()), logs_.path());
        ASSERT_TRUE(qtest::wait_until(
            [&] {
                for (const auto& w : qtest::windows_of_class(x_.display(), kWindowClass)) {
                    if (w.viewable && w.width > 100)
                        window_ = w.id;
                }
                return window_ != 0 || !program_->running();
            },
            60s));
        ASSERT_NE(window_, 0u) << program_->err();
    }

    // Keys go to the focused window, as they would from the keyboard.
    void press(const std::string& keys) const {
        qtest::Env display { { "DISPLAY", x_.display() } };
        qtest::capture({ "xdotool", "windowfocus", "--sync", std::to_string(window_) }, display);
        qtest::capture({ "xdotool", "key", "--clearmodifiers", keys }, display);
    }
    // The wheel over the page with Ctrl held: button 4 is a notch up, 5 a notch down.
    void ctrl_wheel(int button, int notches) const {
        qtest::Env display { { "DISPLAY", x_.display() } };
        qtest::capture({ "xdotool", "mousemove", "--window", std::to_string(window_), "600", "400", "keydown",
                           "ctrl", "click", "--repeat", std::to_string(notches), "--delay", "100",
                           std::to_string(button), "keyup", "ctrl" },
            display);
    }

    // The page's layout width: at zoom level z a page sees the window's width divided by z.
    int inner_width() const { return driver_->value("return innerWidth;").get<int>(); }
    // Waits until the page is laid out at `level` relative to `unzoomed`; returns the level last seen.
    double wait_for_level(int unzoomed, double level) const {
        double seen = 0;
        qtest::wait_until(
            [&] {
                seen = static_cast<double>(unzoomed) / inner_width();
                return std::abs(seen - level) < 0.01;
            },
            20s);
        return seen;
    }

    std::vector<json> requests(const std::string& path) const {
        std::vector<json> out;
        for (const auto& entry : standin_->log()) {
            if (entry.value("path", "") == path)
                out.push_back(entry);
        }
        return out;
    }

    qtest::Xvfb x_;
    qtest::PrivateBus bus_;
    qtest::TempDir home_, logs_;
    std::unique_ptr<qtest::Standin> standin_;
    std::unique_ptr<qtest::PageDriver> driver_;
    std::unique_ptr<qtest::FakeNotifications> notifications_;
    std::unique_ptr<qtest::FakeWatcher> watcher_;
    std::unique_ptr<qtest::Process> program_;
    unsigned long window_ = 0;
};

TEST_F(Shortcuts, KeysAndCtrlWheelZoomTheViewAndF5OrCtrlRReloadItKeepingTheZoom) {
    standin_->set_mode("front", "driver");
    start();
    ASSERT_TRUE(driver_->wait_for_page("top")) << program_->err();
    const int unzoomed = inner_width();
    ASSERT_GT(unzoomed, 1000);

    struct Step {
        const char* what;
        std::function<void()> act;
        double level;
    } steps[] = {
        { "Ctrl+plus", [&] { press("ctrl+plus"); }, 1.1 },
        { "Ctrl+plus again", [&] { press("ctrl+plus"); }, 1.25 },
        { "Ctrl+equal", [&] { press("ctrl+equal"); }, 1.5 },
        { "Ctrl+minus", [&] { press("ctrl+minus"); }, 1.25 },
        { "Ctrl+0", [&] { press("ctrl+0"); }, 1.0 },
        { "Ctrl+keypad minus", [&] { press("ctrl+KP_Subtract"); }, 0.9 },
        { "Ctrl+wheel up, two notches", [&] { ctrl_wheel(4, 2); }, 1.1 },
        { "Ctrl+wheel down, three notches", [&] { ctrl_wheel(5, 3); }, 0.8 },
    };
    for (const auto& step : steps) {
        step.act();
        EXPECT_NEAR(wait_for_level(unzoomed, step.level), step.level, 0.01) << step.what;
    }

    // Each reload asks the service for the page again; the zoom stays for the session.
    for (const char* keys : { "F5", "ctrl+r" }) {
        size_t loads = requests("/").size();
        ASSERT_GE(loads, 1u);
        press(keys);
        EXPECT_TRUE(qtest::wait_until([&] { return requests("/").size() > loads; }, 30s)) << keys;
        // The reloaded page is laid out at the same level.
        EXPECT_NEAR(wait_for_level(unzoomed, 0.8), 0.8, 0.01) << keys;
    }

    // Typing in the page is not a shortcut: plain r and plus reach the page and nothing reloads.
    size_t loads = requests("/").size();
    driver_->value("const f = document.createElement('input'); f.id = 'typed'; document.body.prepend(f); "
                   "f.focus(); return true;");
    press("r");
    press("plus");
    EXPECT_TRUE(qtest::wait_until(
        [&] { return driver_->value("return document.getElementById('typed').value;") == "r+"; }, 20s));
    EXPECT_EQ(requests("/").size(), loads);
    EXPECT_NEAR(wait_for_level(unzoomed, 0.8), 0.8, 0.01);
}

TEST_F(Shortcuts, OnTheLaunchScreenF5TriesAtOnceInsteadOfWaitingOutTheCountdown) {
    // The server is down behind its CDN: each try waits 8 s for the origin, then counts down 2 s, 5 s, …
    standin_->set_mode("launch", "origin-silent");
    start();
    auto probes = [&] { return requests("/assets/icons/favicon.svg"); };
    ASSERT_TRUE(qtest::wait_until([&] { return probes().size() >= 2; }, 60s)) << program_->err();
    const auto second = probes()[1].value("time_ms", 0L);
    // The second try gives up 8 s after it began and then counts 5 s down. Pressed from then on (a press
    // while it still tries is ignored, like the button), F5 starts the third try at once.
    qtest::pump_for(std::chrono::milliseconds(std::max<long>(0, second + 8300 - g_get_real_time() / 1000)));
    ASSERT_EQ(probes().size(), 2u) << "a third try came before the countdown could start";
    qtest::wait_until(
        [&] {
            if (probes().size() >= 3)
                return true;
            press("F5");
            qtest::pump_for(400ms);
            return probes().size() >= 3;
        },
        15s);
    auto all = probes();
    ASSERT_GE(all.size(), 3u);
    const auto third = all[2].value("time_ms", 0L);
    EXPECT_LT(third - second, 12500) << "the third try waited for the countdown (it would start at 13 s)";
}

} // namespace
