// The program as a user meets it: window, tray, background mode, one instance, failure at start.
#include "support/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
using qtest::wait_until;

class Shell : public qtest::DesktopSession {
protected:
    bool window_shown() { return !visible_windows().empty(); }
    const std::string hint_body = "Quillbay sigue abierto en la bandeja; los avisos te van a seguir llegando";

    size_t hints() {
        size_t n = 0;
        for (const auto& c : notifications_->calls())
            n += c.body == hint_body;
        return n;
    }
    void close_main_window() {
        auto w = visible_windows();
        ASSERT_FALSE(w.empty());
        ASSERT_TRUE(qtest::send_close_request(display(), w.front().id));
        ASSERT_TRUE(wait_until([&] { return !window_shown(); })) << "the window did not hide";
    }
};

TEST_F(Shell, OpensOneCentredWindowTitledQuillbayWithItsTray) {
    auto p = launch_ready();
    ASSERT_TRUE(wait_until([&] { return window_shown(); }, 30s)) << p->err();
    auto w = visible_windows();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].title, "Quillbay");
    EXPECT_EQ(w[0].width, 1280);
    EXPECT_EQ(w[0].height, 820);
    // Centred on the 1920 × 1080 screen (no window manager: no frame).
    EXPECT_EQ(w[0].x, (1920 - 1280) / 2);
    EXPECT_EQ(w[0].y, (1080 - 820) / 2);

    const auto& item = watcher_->items().back();
    EXPECT_EQ(qtest::tray_property(bus_->connection(), item, "Id"), "main");
    EXPECT_EQ(qtest::tray_property(bus_->connection(), item, "Title"), "Quillbay");
    auto menu = qtest::tray_menu(bus_->connection(), item);
    ASSERT_EQ(menu.size(), 2u);
    EXPECT_EQ(menu[0].label, "Abrir Quillbay");
    EXPECT_EQ(menu[1].label, "Salir");
    EXPECT_TRUE(menu[0].enabled && menu[1].enabled);
}

TEST_F(Shell, TrayIconIsAThemePathAndPlainNameAHostThatOnlySearchesThemesCanDraw) {
    auto p = launch_ready();
    const auto& item = watcher_->items().back();
    auto name = qtest::tray_property(bus_->connection(), item, "IconName");
    auto theme_path = qtest::tray_property(bus_->connection(), item, "IconThemePath");
    ASSERT_TRUE(name && theme_path);
    EXPECT_EQ(name->find('/'), std::string::npos) << *name;
    EXPECT_TRUE(theme_path->starts_with("/")) << *theme_path;

    // Nothing from the machine's own icon themes: the item alone must make the icon findable.
    auto file = qtest::resolve_tray_icon(*name, *theme_path);
    ASSERT_TRUE(file) << "no " << *name << " under " << *theme_path;
    auto size = qtest::image_size(*file);
    ASSERT_TRUE(size) << *file;
    EXPECT_GE(size->first, 22);
    EXPECT_EQ(size->first, size->second);
    // The form such a host cannot draw, for contrast: the file's own path as the name.
    EXPECT_FALSE(qtest::resolve_tray_icon(*file, ""));
}

TEST_F(Shell, AutostartFlagAnywhereStartsHiddenAndNearMissesStartShown) {
    struct Case {
        std::vector<std::string> args;
        bool hidden;
    } cases[] = {
        { { "--autostart" }, true },
        { { "--foo", "--autostart", "bar" }, true },
        { { "--Autostart" }, false },
        { { "--autostart=1" }, false },
        { { "-autostart" }, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
        auto p = launch_ready(c.args);
        if (c.hidden) {
            // The tray is up; give the window every chance to appear, then check it did not.
            qtest::pump_for(1500ms);
            EXPECT_FALSE(window_shown());
        } else {
            EXPECT_TRUE(wait_until([&] { return window_shown(); }, 30s));
        }
        p->kill_now();
        ASSERT_TRUE(wait_until([&] { return !window_shown(); }));
    }
}

TEST_F(Shell, SecondStartHandsOverExitsZeroAndShowsTheOneWindow) {
    auto first = launch_ready({ "--autostart" });
    qtest::pump_for(500ms);
    ASSERT_FALSE(window_shown());
    size_t items = watcher_->items().size();

    auto second = launch({ "--whatever" });
    auto status = second->wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << second->err();
    ASSERT_TRUE(wait_until([&] { return window_shown(); }, 30s)) << first->err();
    EXPECT_EQ(visible_windows().size(), 1u);
    // The second process built no tray icon of its own.
    EXPECT_EQ(watcher_->items().size(), items);
    EXPECT_TRUE(first->running());
}

TEST_F(Shell, FirstCloseHidesAndHintsOnceThenNeverAgain) {
    auto p = launch_ready();
    ASSERT_TRUE(wait_until([&] { return window_shown(); }, 30s));

    close_main_window();
    ASSERT_TRUE(wait_until([&] { return hints() == 1; }));
    const auto& hint = notifications_->calls().back();
    EXPECT_EQ(hint.app_name, "Quillbay");
    EXPECT_EQ(hint.summary, "Quillbay");
    EXPECT_EQ(hint.app_icon, "quillbay");
    EXPECT_EQ(hint.replaces_id, 0u);
    EXPECT_TRUE(hint.actions.empty());
    EXPECT_TRUE(hint.hints.empty());
    EXPECT_EQ(hint.expire_timeout, -1);
    EXPECT_EQ(qtest::read_file(config_dir() + "/tray-hint-shown"), "1");
    EXPECT_TRUE(p->running());

    // "Abrir Quillbay" brings it back; the next close hides it without a hint.
    ASSERT_TRUE(click_tray("Abrir Quillbay"));
    ASSERT_TRUE(wait_until([&] { return window_shown(); }));
    close_main_window();
    qtest::pump_for(1s);
    EXPECT_EQ(hints(), 1u);

    // A later run finds the marker: no hint either.
    p->kill_now();
    auto again = launch_ready();
    ASSERT_TRUE(wait_until([&] { return window_shown(); }, 30s));
    close_main_window();
    qtest::pump_for(1s);
    EXPECT_EQ(hints(), 1u);
}

TEST_F(Shell, UnwritableConfigurationFolderHintsOnEveryClose) {
    // A file where the folder should be: even root cannot create the marker there.
    qtest::TempDir scratch;
    mkdir((home_ / ".config").c_str(), 0755);
    qtest::write_file(config_dir(), "not a folder");
    auto p = launch_ready();
    ASSERT_TRUE(wait_until([&] { return window_shown(); }, 30s));
    for (size_t round = 1; round <= 3; ++round) {
        close_main_window();
        ASSERT_TRUE(wait_until([&] { return hints() == round; })) << "round " << round;
        ASSERT_TRUE(click_tray("Abrir Quillbay"));
        ASSERT_TRUE(wait_until([&] { return window_shown(); }));
    }
}

TEST_F(Shell, TrayOpenAndMiddleClickShowTheHiddenWindowAndQuitExitsZero) {
    auto p = launch_ready({ "--autostart" });
    qtest::pump_for(500ms);
    ASSERT_FALSE(window_shown());
    ASSERT_TRUE(click_tray("Abrir Quillbay"));
    ASSERT_TRUE(wait_until([&] { return window_shown(); }, 30s));

    close_main_window();
    ASSERT_TRUE(qtest::secondary_activate(bus_->connection(), watcher_->items().back()));
    ASSERT_TRUE(wait_until([&] { return window_shown(); }, 30s)) << "middle click should open the window";

    close_main_window();
    ASSERT_TRUE(click_tray("Salir"));
    auto status = p->wait(30s);
    ASSERT_TRUE(status.has_value()) << "Salir did not end the program";
    EXPECT_EQ(*status, 0) << p->err();
}

TEST_F(Shell, HungNotificationServiceBlocksNothing) {
    notifications_->set_hang(true);
    auto p = launch_ready();
    ASSERT_TRUE(wait_until([&] { return window_shown(); }, 30s));
    close_main_window();
    ASSERT_TRUE(wait_until([&] { return hints() == 1; }));
    // The hint's reply never comes, yet the window and the tray answer at once.
    ASSERT_TRUE(click_tray("Abrir Quillbay"));
    ASSERT_TRUE(wait_until([&] { return window_shown(); }, 10s));
    ASSERT_TRUE(click_tray("Salir"));
    auto status = p->wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
}

TEST_F(Shell, RefusedNotificationIsLoggedOnce) {
    notifications_->set_fail(true);
    auto p = launch_ready();
    ASSERT_TRUE(wait_until([&] { return window_shown(); }, 30s));
    close_main_window();
    const std::string prefix = "[avisos] no se pudo mostrar la notificación: ";
    ASSERT_TRUE(wait_until([&] { return p->err().find(prefix) != std::string::npos; })) << p->err();
    std::string err = p->err();
    EXPECT_EQ(err.find(prefix), err.rfind(prefix));
    EXPECT_NE(err.find("rechazada por la prueba"), std::string::npos) << err;
}

TEST_F(Shell, WithoutADisplayItSaysSoAndFails) {
    auto p = launch({}, { { "DISPLAY", ":97" } });
    auto status = p->wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_NE(p->err().find("no se pudo iniciar Quillbay"), std::string::npos) << p->err();
    EXPECT_TRUE(watcher_->items().empty());
}

} // namespace
