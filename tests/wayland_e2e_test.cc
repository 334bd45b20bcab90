// The program as a native Wayland client on a real compositor (headless sway), with no X server at all:
// its window, the close that hides it, the hand-over of a second start, "Salir", and the placement file,
// which on Wayland knows sizes but no positions.
#include "quillbay_config.h"
#include "support/desktop_fakes.h"
#include "support/harness.h"
#include "support/sway.h"
#include "window_state.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using qtest::wait_until;

const std::string kAppId { quillbay::config::kAppId };
constexpr std::string_view kLabels[] = { "main" };
const std::string kHintBody = "Quillbay sigue abierto en la bandeja; los avisos te van a seguir llegando";

class Wayland : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!qtest::Sway::available(&why))
            GTEST_SKIP() << why;
        // Floating, as the window would be on a stacking desktop: sway's tiling would give it the whole
        // screen and hide the size it asks for. A screen on which the definition's size covers too little
        // for any desktop to maximize it, so that it is the size the window opens at.
        sway_ = std::make_unique<qtest::Sway>(
            qtest::Sway::Options { .floating_app_ids = { kAppId }, .width = 1920, .height = 1080 });
        bus_ = std::make_unique<qtest::PrivateBus>();
        notifications_ = std::make_unique<qtest::FakeNotifications>(bus_->connection());
        watcher_ = std::make_unique<qtest::FakeWatcher>(bus_->connection());
        env_ = qtest::program_env(home_, "", bus_->address());
        // Nothing of X: the program has only the compositor's socket.
        env_.erase("DISPLAY");
        env_["GDK_BACKEND"] = "wayland";
        env_["WAYLAND_DISPLAY"] = sway_->wayland_display();
    }

    void TearDown() override {
        watcher_.reset();
        notifications_.reset();
        bus_.reset();
        sway_.reset();
    }

    std::unique_ptr<qtest::Process> launch(const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv { qtest::build_dir() + "/quillbay" };
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<qtest::Process>(argv, env_, home_.path());
    }
    std::unique_ptr<qtest::Process> launch_ready(const std::vector<std::string>& args = {}) {
        size_t before = watcher_->items().size();
        auto p = launch(args);
        bool ready = wait_until([&] { return watcher_->items().size() > before || !p->running(); }, 60s);
        EXPECT_TRUE(ready && p->running()) << "no tray icon; stderr:\n" << p->err();
        return p;
    }

    std::optional<qtest::SwayWindow> shown() const {
        for (const auto& w : sway_->windows(kAppId)) {
            if (w.visible)
                return w;
        }
        return std::nullopt;
    }
    // The window at the size it asked for (the first configure may come before GTK's own size).
    std::optional<qtest::SwayWindow> shown_at(int width, int height) const {
        std::optional<qtest::SwayWindow> last;
        wait_until(
            [&] {
                last = shown();
                return last && last->width == width && last->height == height;
            },
            30s);
        return last;
    }
    size_t hints() const {
        size_t n = 0;
        for (const auto& c : notifications_->calls())
            n += c.body == kHintBody;
        return n;
    }
    void close_window() {
        ASSERT_TRUE(sway_->command(std::string("[app_id=\"") + kAppId + "\"] kill"));
        ASSERT_TRUE(wait_until([&] { return !shown(); })) << "the window did not go";
    }
    std::string state_file() const { return home_ / (".config/" + kAppId + "/.window-state.json"); }

    qtest::TempDir home_;
    std::unique_ptr<qtest::Sway> sway_;
    std::unique_ptr<qtest::PrivateBus> bus_;
    std::unique_ptr<qtest::FakeNotifications> notifications_;
    std::unique_ptr<qtest::FakeWatcher> watcher_;
    qtest::Env env_;
};

TEST_F(Wayland, OpensTitledAtItsSizeCloseHidesWithOneHintAndASecondStartBringsItBack) {
    auto p = launch_ready();
    auto w = shown_at(1280, 820);
    ASSERT_TRUE(w) << p->err();
    EXPECT_EQ(w->title, "Quillbay");
    EXPECT_EQ(w->width, 1280);
    EXPECT_EQ(w->height, 820);
    EXPECT_EQ(sway_->windows(kAppId).size(), 1u);

    // The compositor's close: the window goes, the program stays, and the hint comes once.
    close_window();
    ASSERT_TRUE(wait_until([&] { return hints() == 1; })) << p->err();
    EXPECT_EQ(qtest::read_file(home_ / (".config/" + kAppId + "/tray-hint-shown")), "1");
    EXPECT_TRUE(p->running());

    // A second start hands over, ends with 0, and the one window is back.
    auto second = launch({ "--whatever" });
    auto status = second->wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << second->err();
    ASSERT_TRUE(wait_until([&] { return shown().has_value(); }, 30s)) << p->err();
    EXPECT_EQ(sway_->windows(kAppId).size(), 1u);
    EXPECT_EQ(watcher_->items().size(), 1u);

    // Closed again: hidden without a second hint.
    close_window();
    qtest::pump_for(1s);
    EXPECT_EQ(hints(), 1u);
    EXPECT_TRUE(p->running());
}

TEST_F(Wayland, SalirExitsZeroWithAValidPlacementFileWhoseSizeTheNextStartRestores) {
    auto p = launch_ready();
    ASSERT_TRUE(shown_at(1280, 820)) << p->err();
    // The user makes the window smaller.
    ASSERT_TRUE(
        sway_->command(std::string("[app_id=\"") + kAppId + "\"] resize set width 1000 px height 700 px"));
    ASSERT_TRUE(shown_at(1000, 700));
    // Give the program the configure it answers with before quitting.
    qtest::pump_for(1s);

    ASSERT_TRUE(qtest::click_tray_item(bus_->connection(), watcher_->items().back(), "Salir"));
    auto status = p->wait(30s);
    ASSERT_TRUE(status.has_value()) << "Salir did not end the program";
    EXPECT_EQ(*status, 0) << p->err();

    // Wayland tells a client no positions: the file holds the size, in the program's exact layout.
    std::string text = qtest::read_file(state_file());
    auto records = quillbay::window_state::parse(text, kLabels);
    ASSERT_TRUE(records && records->contains("main")) << text;
    EXPECT_EQ(text, quillbay::window_state::serialize(*records));
    const auto& main = records->at("main");
    EXPECT_EQ(main.width, 1000u) << text;
    EXPECT_EQ(main.height, 700u) << text;
    EXPECT_FALSE(main.maximized);
    // No position is known: the record keeps none, rather than one GTK made up.
    EXPECT_EQ(main.x, 0) << text;
    EXPECT_EQ(main.y, 0) << text;
    EXPECT_EQ(main.prev_x, 0) << text;
    EXPECT_EQ(main.prev_y, 0) << text;

    auto again = launch_ready();
    auto w = shown_at(1000, 700);
    ASSERT_TRUE(w) << again->err();
    EXPECT_EQ(w->width, 1000);
    EXPECT_EQ(w->height, 700);
}

} // namespace

namespace {

// Another application's window on the same compositor (GTK 4 through gjs), which takes the focus.
constexpr const char* kOtherApp = R"(imports.gi.versions.Gtk = '4.0';
const { Gtk, GLib } = imports.gi;
GLib.set_prgname('other-app');
Gtk.init();
new Gtk.Window({ title: 'Otra', default_width: 500, default_height: 400 }).present();
new GLib.MainLoop(null, false).run();
)";

TEST_F(Wayland, ASecondStartRaisesTheWindowOverAnotherWithTheLaunchersTokenOrByMappingItAnew) {
    const std::string token_tool = qtest::build_dir() + "/tests/activation_token";
    if (!qtest::exists(token_tool))
        GTEST_SKIP() << "built without wayland-scanner and wayland-protocols: no way to ask for a token";
    if (!qtest::exists("/usr/lib/x86_64-linux-gnu/girepository-1.0/Gtk-4.0.typelib")
        || !qtest::exists("/usr/bin/gjs"))
        GTEST_SKIP() << "gjs with GTK 4 makes the other application's window (gjs, gir1.2-gtk-4.0)";
    // A compositor that focuses a window whose program presents it with a valid token, rather than only
    // marking it urgent.
    sway_.reset();
    sway_ = std::make_unique<qtest::Sway>(qtest::Sway::Options {
        .floating_app_ids = { kAppId }, .width = 1920, .height = 1080, .focus_on_activation = true });
    env_["WAYLAND_DISPLAY"] = sway_->wayland_display();
    auto p = launch_ready();
    ASSERT_TRUE(shown_at(1280, 820)) << p->err();
    ASSERT_TRUE(wait_until([&] { return shown() && shown()->focused; })) << "the new window took no focus";

    qtest::write_file(home_ / "other.js", kOtherApp);
    qtest::Process other({ "gjs", home_ / "other.js" }, env_, home_.path());
    auto other_focused = [&] {
        auto w = sway_->windows("other-app");
        return w.size() == 1 && w[0].focused;
    };
    ASSERT_TRUE(wait_until(other_focused, 30s)) << other.err();
    ASSERT_FALSE(shown()->focused);

    std::vector<std::string> argv { qtest::build_dir() + "/quillbay" };
    auto ours_focused = [&] { return shown() && shown()->focused; };
    // As a launcher starts it: a fresh token in both of the variables GIO sets. The compositor honours
    // it, so the window comes forward as it is, not mapped anew (sway would give it a new node).
    const long first_node = shown()->id;
    int status = 0;
    std::string token = qtest::capture(
        { token_tool, kAppId }, { { "WAYLAND_DISPLAY", sway_->wayland_display() } }, &status);
    ASSERT_EQ(status, 0);
    ASSERT_FALSE(token.empty());
    auto launcher_env = env_;
    launcher_env["XDG_ACTIVATION_TOKEN"] = token;
    launcher_env["DESKTOP_STARTUP_ID"] = token;
    {
        qtest::Process second(argv, launcher_env, home_.path());
        auto second_status = second.wait(30s);
        ASSERT_TRUE(second_status.has_value());
        EXPECT_EQ(*second_status, 0) << second.err();
    }
    EXPECT_TRUE(wait_until([&] { return ours_focused() && !other_focused(); }, 10s)) << p->err();
    // Past the moment the program checks whether its request counted.
    qtest::pump_for(1500ms);
    ASSERT_EQ(sway_->windows(kAppId).size(), 1u);
    EXPECT_EQ(sway_->windows(kAppId)[0].id, first_node)
        << "a token that counted still had the window mapped anew";

    // From a terminal: no token. This compositor grants none to a program that has had no input, so
    // the request alone leaves the window behind; mapped anew, it takes the focus all the same.
    ASSERT_TRUE(sway_->command("[app_id=\"other-app\"] focus"));
    ASSERT_TRUE(wait_until(other_focused, 10s));
    {
        qtest::Process second(argv, env_, home_.path());
        auto second_status = second.wait(30s);
        ASSERT_TRUE(second_status.has_value());
        EXPECT_EQ(*second_status, 0) << second.err();
    }
    EXPECT_TRUE(wait_until([&] { return ours_focused() && !other_focused(); }, 10s))
        << "a start without a token left the window behind";
    EXPECT_EQ(sway_->windows(kAppId).size(), 1u);
    other.kill_now();
}

} // namespace
