// The window's size, position and maximized state across runs of the real program, with and without a
// window manager: moved and resized by xdotool, quit through the tray, started again.
#include "quillbay_config.h"
#include "support/desktop_fakes.h"
#include "support/harness.h"
#include "support/window_manager.h"
#include "window_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace quillbay::window_state {
// Failures show the record as the file would hold it.
void PrintTo(const WindowState& s, std::ostream* out) {
    *out << serialize({ { "main", s } });
}
} // namespace quillbay::window_state

namespace {

using quillbay::window_state::WindowState;
using namespace std::chrono_literals;

const std::string kWindowClass(quillbay::config::kAppId);
constexpr std::string_view kLabels[] = { "main" };

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Geometry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Geometry& g) {
    return out << g.width << "x" << g.height << " at " << g.x << "," << g.y;
}

// One X server (with or without openbox), one session bus with a tray host, one home folder: several
// runs of the program one after the other.
class Desktop {
public:
    struct Options {
        bool window_manager = false;
        std::string openbox_rules = {};
        int scale = 1;
        int width = 1920, height = 1080;
    };
    explicit Desktop(const Options& options)
        : options_(options)
        , x_(options.width, options.height)
        , notifications_(bus_.connection())
        , watcher_(bus_.connection()) {
        if (options.window_manager)
            wm_ = std::make_unique<qtest::Openbox>(x_.display(), options.openbox_rules);
    }

    const std::string& display() const { return x_.display(); }
    std::string folder() const { return home_ / (".config/" + std::string(quillbay::config::kAppId)); }
    std::string file() const { return folder() + "/.window-state.json"; }

    void write_state(const std::string& text) const {
        mkdir((home_ / ".config").c_str(), 0700);
        mkdir(folder().c_str(), 0700);
        qtest::write_file(file(), text);
    }
    void write_state(const WindowState& state) const {
        write_state(quillbay::window_state::serialize({ { "main", state } }));
    }

    // The saved record; fails the test when the file is not exactly in the program's layout.
    std::optional<WindowState> saved() const {
        std::string text = qtest::read_file(file());
        auto records = quillbay::window_state::parse(text, kLabels);
        EXPECT_TRUE(records) << text;
        if (!records || !records->contains("main"))
            return std::nullopt;
        EXPECT_EQ(text, quillbay::window_state::serialize(*records));
        return records->at("main");
    }

    // One run of the program, until it quits through the tray.
    class Session {
    public:
        Session(Desktop& desktop, std::vector<std::string> args)
            : desktop_(desktop) {
            auto env = qtest::program_env(desktop.home_, desktop.display(), desktop.bus_.address());
            if (desktop.options_.scale != 1)
                env["GDK_SCALE"] = std::to_string(desktop.options_.scale);
            size_t items_before = desktop.watcher_.items().size();
            args.insert(args.begin(), qtest::build_dir() + "/quillbay");
            process_ = std::make_unique<qtest::Process>(args, env, desktop.logs_.path());
            bool registered = qtest::wait_until(
                [&] { return desktop.watcher_.items().size() > items_before || !process_->running(); }, 90s);
            if (!registered || !process_->running())
                throw std::runtime_error("the program did not put up its tray icon: " + process_->err());
            item_ = desktop.watcher_.items().back();
        }
        ~Session() {
            if (process_->running())
                process_->kill_now();
        }

        // The program's top-level window, 0 until it exists (GTK's client leader is the small other
        // window of the class; a search that misses it for a moment keeps the one found before).
        unsigned long window() const {
            auto windows = qtest::windows_of_class(desktop_.display(), kWindowClass);
            const qtest::WindowInfo* best = nullptr;
            for (const auto& w : windows) {
                if (!best || w.width * w.height > best->width * best->height)
                    best = &w;
            }
            if (best && best->width >= 100 && best->height >= 100)
                id_ = best->id;
            return id_;
        }
        // xwininfo waits for a click when asked about window 0: never ask it about no window.
        std::optional<qtest::WindowInfo> info() const {
            auto id = window();
            return id ? qtest::window_info(desktop_.display(), id) : std::nullopt;
        }
        bool viewable() const {
            auto i = info();
            return i && i->viewable;
        }
        bool maximized() const { return window() && qtest::maximized(desktop_.display(), window()); }

        // Outer position (the frame's corner) and inner size, in the X server's pixels.
        Geometry geometry() const {
            auto info = this->info();
            if (!info)
                return {};
            auto frame = qtest::frame_extents(desktop_.display(), info->id);
            return { info->x - frame.left, info->y - frame.top, info->width, info->height };
        }
        // Waits until the window is shown, has kept the same geometry for a moment, and the program has
        // seen it so.
        Geometry settled() const {
            Geometry last {};
            int same = 0;
            qtest::wait_until(
                [&] {
                    if (!viewable())
                        return false;
                    Geometry now = geometry();
                    same = now == last ? same + 1 : 0;
                    last = now;
                    return same >= 5;
                },
                60s);
            caught_up();
            return last;
        }

        void xdotool(std::vector<std::string> args) const {
            args.insert(args.begin(), "xdotool");
            int status = 0;
            qtest::capture(args, { { "DISPLAY", desktop_.display() } }, &status);
            EXPECT_EQ(status, 0);
        }
        // Each user action ends when the program has seen all it caused, so that a program slowed down by
        // the machine's load does not take two actions for one.
        void caught_up() const { EXPECT_TRUE(window() && qtest::caught_up(desktop_.display(), window())); }
        void move_to(int x, int y) const {
            xdotool({ "windowmove", std::to_string(window()), std::to_string(x), std::to_string(y) });
            EXPECT_TRUE(qtest::wait_until([&] {
                auto g = geometry();
                return g.x == x && g.y == y;
            })) << geometry();
            caught_up();
        }
        void resize_to(int width, int height) const {
            xdotool(
                { "windowsize", std::to_string(window()), std::to_string(width), std::to_string(height) });
            EXPECT_TRUE(qtest::wait_until([&] {
                auto g = geometry();
                return g.width == width && g.height == height;
            })) << geometry();
            caught_up();
        }
        // What a user does with openbox's default bindings: a double click on the title bar.
        void toggle_maximized() const {
            bool was = maximized();
            auto g = geometry();
            auto frame = qtest::frame_extents(desktop_.display(), window());
            int x = g.x + g.width / 2, y = g.y + frame.top / 2;
            xdotool({ "mousemove", std::to_string(x), std::to_string(y), "click", "--repeat", "2", "--delay",
                "80", "1" });
            EXPECT_TRUE(qtest::wait_until([&] { return maximized() != was; })) << "at " << x << "," << y;
            settled();
        }
        void close_window() const {
            EXPECT_TRUE(qtest::send_close_request(desktop_.display(), window()));
            EXPECT_TRUE(qtest::wait_until([&] { return !viewable(); }));
        }
        void open_from_tray() const {
            ASSERT_TRUE(qtest::click_tray_item(desktop_.bus_.connection(), item_, "Abrir Quillbay"));
            EXPECT_TRUE(qtest::wait_until([&] { return viewable(); }));
            caught_up();
        }
        void quit() {
            caught_up();
            ASSERT_TRUE(qtest::click_tray_item(desktop_.bus_.connection(), item_, "Salir"));
            auto status = process_->wait(30s);
            ASSERT_TRUE(status) << "still running after Salir";
            EXPECT_EQ(*status, 0) << process_->err();
        }

    private:
        Desktop& desktop_;
        std::unique_ptr<qtest::Process> process_;
        qtest::FakeWatcher::Item item_;
        mutable unsigned long id_ = 0;
    };

private:
    Options options_;
    qtest::Xvfb x_;
    qtest::PrivateBus bus_;
    qtest::FakeNotifications notifications_; // the close request's one-time hint goes there
    qtest::FakeWatcher watcher_;
    std::unique_ptr<qtest::Openbox> wm_;
    qtest::TempDir home_;
    qtest::TempDir logs_;
};

using Session = Desktop::Session;

// The definition's window: 1280×820, centred on the 1920×1080 screen.
constexpr Geometry kCentredDefault { 320, 130, 1280, 820 };

TEST(PlacementAcrossRuns, FirstRunSavesMovesAndResizesAndTheNextRestoresThem) {
    Desktop desktop({});
    ASSERT_FALSE(qtest::exists(desktop.file()));
    {
        Session run(desktop, {});
        EXPECT_EQ(run.settled(), kCentredDefault);
        run.move_to(200, 150);
        run.resize_to(900, 700);
        run.quit();
    }
    EXPECT_EQ(qtest::read_file(desktop.file()),
        "{\n  \"main\": {\n    \"width\": 900,\n    \"height\": 700,\n    \"x\": 200,\n    \"y\": 150,\n"
        "    \"prev_x\": 320,\n    \"prev_y\": 130,\n    \"maximized\": false,\n    \"visible\": true,\n"
        "    \"decorated\": true,\n    \"fullscreen\": false\n  }\n}");
    std::string first = qtest::read_file(desktop.file());
    {
        Session run(desktop, {});
        EXPECT_EQ(run.settled(), (Geometry { 200, 150, 900, 700 }));
        run.quit();
    }
    // Nothing moved in the second run: the same record again.
    EXPECT_EQ(qtest::read_file(desktop.file()), first);
}

TEST(PlacementAcrossRuns, WhatAStartMakesOfTheFileItFinds) {
    const WindowState on_screen {
        .width = 1000, .height = 700, .x = 400, .y = 300, .prev_x = 10, .prev_y = 20
    };
    WindowState on_gone_monitor = on_screen;
    on_gone_monitor.x = 2500; // the right half of a desktop whose second monitor is not connected now
    struct Case {
        const char* what;
        std::optional<std::string> file;
        Geometry expected;
    } cases[] = {
        { "record on screen", quillbay::window_state::serialize({ { "main", on_screen } }),
            { 400, 300, 1000, 700 } },
        { "record on a monitor that is gone",
            quillbay::window_state::serialize({ { "main", on_gone_monitor } }), { 460, 190, 1000, 700 } },
        { "default record", quillbay::window_state::serialize({ { "main", WindowState {} } }),
            kCentredDefault },
        { "damaged file", std::string("{\"main\": {\"width\": 1000, \"height\": 7"), kCentredDefault },
        { "no file", std::nullopt, kCentredDefault },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Desktop desktop({});
        if (c.file)
            desktop.write_state(*c.file);
        Session run(desktop, {});
        EXPECT_EQ(run.settled(), c.expected);
        run.quit();
        // Whatever was there, the exit leaves a record of where the window was.
        auto saved = desktop.saved();
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->x, c.expected.x);
        EXPECT_EQ(saved->y, c.expected.y);
        EXPECT_EQ(saved->width, static_cast<unsigned>(c.expected.width));
        EXPECT_EQ(saved->height, static_cast<unsigned>(c.expected.height));
    }
}

TEST(PlacementAcrossRuns, ScaledDesktopSavesAndRestoresPhysicalPixels) {
    // Twice the 1920×1080 screen, so that the definition's window fits as on the other tests.
    Desktop desktop({ .scale = 2, .width = 3840, .height = 2160 });
    {
        Session run(desktop, {});
        EXPECT_EQ(run.settled(), (Geometry { 640, 260, 2560, 1640 }));
        run.move_to(500, 300);
        run.resize_to(1800, 1400);
        run.quit();
    }
    EXPECT_EQ(desktop.saved(), (WindowState { 1800, 1400, 500, 300, 640, 260 }));
    {
        Session run(desktop, {});
        EXPECT_EQ(run.settled(), (Geometry { 500, 300, 1800, 1400 }));
        run.quit();
    }
}

TEST(PlacementUnderAWindowManager, OuterPositionAndInnerSizeComeBack) {
    Desktop desktop({ .window_manager = true });
    Geometry first_place;
    {
        Session run(desktop, {});
        first_place = run.settled();
        EXPECT_EQ(first_place.width, 1280);
        EXPECT_EQ(first_place.height, 820);
        run.move_to(200, 150);
        run.resize_to(900, 700);
        run.quit();
    }
    EXPECT_EQ(desktop.saved(), (WindowState { 900, 700, 200, 150, first_place.x, first_place.y }));
    {
        Session run(desktop, {});
        EXPECT_EQ(run.settled(), (Geometry { 200, 150, 900, 700 }));
        run.quit();
    }
}

TEST(PlacementUnderAWindowManager, RestoredPositionSticksWhereTheManagerPlacesByItsOwnRule) {
    // This openbox puts every new window at (30, 40), whatever the window asks for.
    Desktop desktop({ .window_manager = true,
        .openbox_rules
        = R"(<application class="*"><position force="yes"><x>30</x><y>40</y></position></application>)" });
    const WindowState saved {
        .width = 1000, .height = 700, .x = 500, .y = 300, .prev_x = 480, .prev_y = 290
    };
    desktop.write_state(saved);
    {
        Session run(desktop, {});
        EXPECT_EQ(run.settled(), (Geometry { 500, 300, 1000, 700 }));
        run.quit();
    }
    // The manager's own placement was not taken for a move of the user's.
    EXPECT_EQ(desktop.saved(), saved);
}

TEST(PlacementUnderAWindowManager, MaximizedComesBackOnNormalStartsOnlyOverItsNormalPlace) {
    Desktop desktop({ .window_manager = true });
    {
        Session run(desktop, {});
        run.settled();
        run.move_to(200, 150);
        run.resize_to(900, 700);
        run.toggle_maximized();
        run.settled();
        run.quit();
    }
    auto after_maximized = desktop.saved();
    ASSERT_TRUE(after_maximized);
    EXPECT_TRUE(after_maximized->maximized);
    EXPECT_EQ(after_maximized->width, 900u);
    EXPECT_EQ(after_maximized->height, 700u);
    EXPECT_EQ(after_maximized->prev_x, 200);
    EXPECT_EQ(after_maximized->prev_y, 150);

    {
        Session run(desktop, {});
        run.settled();
        EXPECT_TRUE(run.maximized());
        run.quit();
    }
    EXPECT_EQ(desktop.saved(), after_maximized);

    {
        // Started by the session: hidden, and not maximized when opened from the tray.
        Session run(desktop, { "--autostart" });
        qtest::pump_for(1s);
        EXPECT_FALSE(run.viewable());
        run.open_from_tray();
        EXPECT_EQ(run.settled(), (Geometry { 200, 150, 900, 700 }));
        EXPECT_FALSE(run.maximized());
        run.quit();
    }
    // Such a start leaves the maximized mark as it found it.
    auto after_autostart = desktop.saved();
    ASSERT_TRUE(after_autostart);
    EXPECT_TRUE(after_autostart->maximized);
    EXPECT_EQ(after_autostart->x, 200);
    EXPECT_EQ(after_autostart->y, 150);

    {
        // Maximized again, and un-maximized back to its normal place and size.
        Session run(desktop, {});
        run.settled();
        EXPECT_TRUE(run.maximized());
        run.toggle_maximized();
        EXPECT_EQ(run.settled(), (Geometry { 200, 150, 900, 700 }));
        run.quit();
    }
    auto last = desktop.saved();
    ASSERT_TRUE(last);
    EXPECT_FALSE(last->maximized);
}

TEST(PlacementUnderAWindowManager, ClosedWhileMaximizedThenQuitKeepsWhatTheWindowWas) {
    Desktop desktop({ .window_manager = true });
    {
        Session run(desktop, {});
        run.settled();
        run.move_to(200, 150);
        run.resize_to(900, 700);
        run.toggle_maximized();
        run.settled();
        // Closing only hides the window; the quit comes later, from the tray.
        run.close_window();
        qtest::pump_for(1s);
        run.quit();
    }
    auto saved = desktop.saved();
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->maximized);
    EXPECT_EQ(saved->width, 900u);
    EXPECT_EQ(saved->height, 700u);
    EXPECT_EQ(saved->prev_x, 200);
    EXPECT_EQ(saved->prev_y, 150);
}

} // namespace

namespace {

TEST(PlacementUnderAWindowManager, OnALaptopScreenTheWindowOpensInsideItCentredAndNotMaximized) {
    struct Case {
        int width, height; // the screen; openbox leaves it all to windows
        Geometry inner; // the size the window opens at: the definition's, shrunk to leave room for a frame
    } cases[] = {
        { 1280, 800, { 0, 0, 1280 - 16, 800 - 48 } },
        { 1366, 768, { 0, 0, 1280, 768 - 48 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        Desktop desktop({ .window_manager = true, .width = c.width, .height = c.height });
        auto expect_inside_and_centred = [&](const Session& run) {
            Geometry g = run.settled();
            EXPECT_FALSE(run.maximized());
            EXPECT_EQ(g.width, c.inner.width) << g;
            EXPECT_EQ(g.height, c.inner.height) << g;
            auto frame = qtest::frame_extents(desktop.display(), run.window());
            const int outer_width = g.width + frame.left + frame.right;
            const int outer_height = g.height + frame.top + frame.bottom;
            EXPECT_GE(g.x, 0) << g;
            EXPECT_GE(g.y, 0) << g;
            EXPECT_LE(g.x + outer_width, c.width) << g;
            EXPECT_LE(g.y + outer_height, c.height) << g;
            // Centred as far as the frame, which is not known before the window shows, allows.
            const int left = g.x, right = c.width - g.x - outer_width;
            const int top = g.y, bottom = c.height - g.y - outer_height;
            EXPECT_LE(std::abs(left - right), 16) << g;
            EXPECT_LE(std::abs(top - bottom), 48) << g;
            return g;
        };

        // The first start.
        Geometry first;
        {
            Session run(desktop, {});
            first = expect_inside_and_centred(run);
            run.quit();
        }
        auto saved = desktop.saved();
        ASSERT_TRUE(saved);
        EXPECT_FALSE(saved->maximized);
        EXPECT_EQ(saved->width, static_cast<unsigned>(first.width));
        EXPECT_EQ(saved->height, static_cast<unsigned>(first.height));

        // What a desktop that maximized the too-big window of an earlier version left behind: its size
        // and "maximized". It opens as a first start does.
        desktop.write_state(WindowState { .width = 1280, .height = 820, .maximized = true });
        {
            Session run(desktop, {});
            expect_inside_and_centred(run);
            run.quit();
        }
        saved = desktop.saved();
        ASSERT_TRUE(saved);
        EXPECT_FALSE(saved->maximized);
    }
}

} // namespace
