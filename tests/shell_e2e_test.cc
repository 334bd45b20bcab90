// The program as a user meets it: window, tray, background mode, one instance, failure at start.
#include "device_store.h"
#include "gobj.h"
#include "instance_guard.h"
#include "quillbay_config.h"
#include "support/session.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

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

    // Starts the build's launcher entry, or one of its actions, through GIO as a desktop does: the line the
    // entry gives, the program found on PATH, with the session's environment. The pid of what it started,
    // which is ours to reap (GIO's own launch of an action leaves no child to wait for). `name` gets the
    // action's name in the entry.
    int launch_entry(const char* action, std::string* name = nullptr) {
        const std::string path = qtest::build_dir() + ":/usr/bin:/bin";
        // GLib looks the program up in this process's own PATH.
        setenv("PATH", path.c_str(), 1);
        const std::string file = qtest::build_dir() + "/" + kWindowClass + ".desktop";
        quillbay::GUnique<GKeyFile, g_key_file_free> entry(g_key_file_new());
        if (!g_key_file_load_from_file(entry.get(), file.c_str(), G_KEY_FILE_NONE, nullptr))
            return 0;
        const std::string group = action ? std::string("Desktop Action ") + action : "Desktop Entry";
        quillbay::GCharPtr exec(g_key_file_get_string(entry.get(), group.c_str(), "Exec", nullptr));
        quillbay::GCharPtr label(g_key_file_get_string(entry.get(), group.c_str(), "Name", nullptr));
        if (name)
            *name = label ? label.get() : "";
        if (!exec)
            return 0;
        auto info = quillbay::adopt(
            g_app_info_create_from_commandline(exec.get(), nullptr, G_APP_INFO_CREATE_NONE, nullptr));
        if (!info)
            return 0;
        auto context = quillbay::adopt(g_app_launch_context_new());
        for (const auto& [key, value] : env_)
            g_app_launch_context_setenv(context.get(), key.c_str(), value.c_str());
        g_app_launch_context_setenv(context.get(), "PATH", path.c_str());
        int pid = 0;
        g_desktop_app_info_launch_uris_as_manager(
            G_DESKTOP_APP_INFO(info.get()), nullptr, context.get(),
            static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
            +[](GDesktopAppInfo*, GPid pid, gpointer out) { *static_cast<int*>(out) = pid; }, &pid, nullptr);
        return pid;
    }
    static std::optional<int> reap(int pid, std::chrono::milliseconds timeout = 30s) {
        std::optional<int> status;
        wait_until(
            [&] {
                int raw = 0;
                if (waitpid(pid, &raw, WNOHANG) == pid)
                    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                return status.has_value();
            },
            timeout);
        return status;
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

TEST_F(Shell, LauncherEntryAndItsOpenActionBringTheHiddenWindowBack) {
    // The actions as a desktop's menus list them, in the tray menu's words.
    setenv("PATH", (qtest::build_dir() + ":/usr/bin:/bin").c_str(), 1);
    auto entry_info = quillbay::adopt(
        g_desktop_app_info_new_from_filename((qtest::build_dir() + "/" + kWindowClass + ".desktop").c_str()));
    ASSERT_TRUE(entry_info);
    const gchar* const* actions = g_desktop_app_info_list_actions(entry_info.get());
    ASSERT_EQ(g_strv_length(const_cast<gchar**>(actions)), 2u);
    EXPECT_STREQ(actions[0], "open");
    EXPECT_STREQ(actions[1], "quit");
    quillbay::GCharPtr open_name(g_desktop_app_info_get_action_name(entry_info.get(), "open"));
    quillbay::GCharPtr quit_name(g_desktop_app_info_get_action_name(entry_info.get(), "quit"));
    EXPECT_STREQ(open_name.get(), "Abrir Quillbay");
    EXPECT_STREQ(quit_name.get(), "Salir");

    auto first = launch_ready({ "--autostart" });
    qtest::pump_for(500ms);
    ASSERT_FALSE(window_shown());
    size_t items = watcher_->items().size();

    std::string name;
    int open = launch_entry("open", &name);
    EXPECT_EQ(name, "Abrir Quillbay");
    ASSERT_GT(open, 0);
    EXPECT_EQ(reap(open), std::optional<int>(0));
    ASSERT_TRUE(wait_until([&] { return window_shown(); }, 30s)) << first->err();

    close_main_window();
    int entry = launch_entry(nullptr);
    ASSERT_GT(entry, 0);
    EXPECT_EQ(reap(entry), std::optional<int>(0));
    ASSERT_TRUE(wait_until([&] { return window_shown(); }, 30s)) << first->err();
    EXPECT_EQ(visible_windows().size(), 1u);
    EXPECT_EQ(watcher_->items().size(), items);
    EXPECT_TRUE(first->running());
}

TEST_F(Shell, LauncherSalirEndsTheRunningProgramAsTheTraysDoesAndStartsNothingWhenNoneRuns) {
    // Nothing runs: nothing starts, and it ends with 0.
    std::string name;
    int lone = launch_entry("quit", &name);
    EXPECT_EQ(name, "Salir");
    ASSERT_GT(lone, 0);
    EXPECT_EQ(reap(lone), std::optional<int>(0));
    qtest::pump_for(1s);
    EXPECT_TRUE(watcher_->items().empty());
    EXPECT_FALSE(window_shown());
    EXPECT_FALSE(qtest::exists(config_dir()));

    // One runs, hidden in the tray: it ends with 0 and, as after the tray's "Salir", saves its window.
    auto p = launch_ready();
    ASSERT_TRUE(wait_until([&] { return window_shown(); }, 30s)) << p->err();
    close_main_window();
    int quit = launch_entry("quit");
    ASSERT_GT(quit, 0);
    EXPECT_EQ(reap(quit), std::optional<int>(0));
    auto status = p->wait(30s);
    ASSERT_TRUE(status.has_value()) << "the launcher's Salir did not end the program";
    EXPECT_EQ(*status, 0) << p->err();
    EXPECT_TRUE(qtest::exists(config_dir() + "/.window-state.json"));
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

// A program started hidden at login is reached only through its tray icon: an item the host did not take
// is offered again and works; one the host took is left alone.
TEST_F(Shell, AnItemTheHostDidNotTakeIsOfferedAgainAndATakenOneIsLeftAlone) {
    const std::string again = "[bandeja] el ícono no llegó a la bandeja; se lo vuelve a ofrecer";
    auto lines_saying = [](const std::string& text, const std::string& line) {
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++n;
        return n;
    };
    {
        watcher_->refuse_registrations(1);
        auto p = launch({ "--autostart" });
        ASSERT_TRUE(wait_until([&] { return !watcher_->items().empty() || !p->running(); }, 60s))
            << "the item was not offered again; stderr:\n"
            << p->err();
        ASSERT_TRUE(p->running()) << p->err();
        ASSERT_TRUE(click_tray("Abrir Quillbay"));
        ASSERT_TRUE(wait_until([&] { return window_shown(); }, 30s));
        qtest::pump_for(7s); // past the next check: the item offered again is listed and stays the only one
        EXPECT_EQ(watcher_->items().size(), 1u);
        ASSERT_TRUE(click_tray("Salir"));
        auto status = p->wait(30s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 0);
        // Offered again once; a host that refused the offer too would see it up to three times in all.
        auto times = lines_saying(p->err(), again);
        EXPECT_GE(times, 1u) << p->err();
        EXPECT_LE(times, 3u) << p->err();
    }
    {
        size_t before = watcher_->items().size();
        auto p = launch_ready({ "--autostart" });
        qtest::pump_for(7s);
        // A taken item offered again would register a second time. The library's start-up race can strike
        // this start too: its item then never reaches the host and is offered once, which still leaves one
        // registration.
        EXPECT_EQ(watcher_->items().size(), before + 1) << p->err();
        ASSERT_TRUE(click_tray("Salir"));
        auto status = p->wait(30s);
        ASSERT_TRUE(status.has_value());
        EXPECT_LE(lines_saying(p->err(), again), 1u) << p->err();
    }
}

// With no tray host at all the indicator library falls back to an old-style status icon, with our icon
// folder; the program stays up and a second start still brings its window back.
TEST_F(Shell, WithoutATrayHostTheProgramStaysUpAndASecondStartShowsIt) {
    watcher_.reset();
    auto p = launch();
    ASSERT_TRUE(wait_until([&] { return window_shown() || !p->running(); }, 30s)) << p->err();
    qtest::pump_for(7s); // past the library's fall-back and our own look at the host
    ASSERT_TRUE(p->running()) << p->err();
    close_main_window();
    auto second = launch();
    auto status = second->wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << second->err();
    ASSERT_TRUE(wait_until([&] { return window_shown(); }, 30s));
    EXPECT_TRUE(p->running()) << p->err();
    EXPECT_EQ(p->err().find("CRITICAL"), std::string::npos) << p->err();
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

TEST_F(Shell, ADevelopmentBuildLeavesTheInstalledProgramAlone) {
    const std::string production_id = "com.quillbay.app";
    if (quillbay::config::kServiceOrigin == "https://app.quillbay.com")
        GTEST_SKIP() << "this is a production build";
    // The installed program's registration, for its own (production) origin.
    const std::string production_dir = home_ / (".config/" + production_id);
    ASSERT_EQ(qtest::capture({ "mkdir", "-p", production_dir }), "");
    const std::string stored = quillbay::serialize_creds(
        { "https://app.quillbay.com", "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b", "AbCdEfGh_ij-KLmn0123" });
    qtest::write_file(production_dir + "/device.json", stored);
    chmod((production_dir + "/device.json").c_str(), 0600);

    auto p = launch_ready();
    ASSERT_TRUE(wait_until([&] { return window_shown(); }, 30s)) << p->err();
    close_main_window();
    ASSERT_TRUE(wait_until([&] { return qtest::exists(config_dir() + "/tray-hint-shown"); })) << p->err();
    EXPECT_EQ(qtest::read_file(production_dir + "/device.json"), stored);
    EXPECT_FALSE(qtest::exists(production_dir + "/tray-hint-shown"));
    EXPECT_FALSE(qtest::exists(home_ / (".local/share/" + production_id)));
    p->terminate();

    // The installed program running in the same session does not take this one's start-up over.
    quillbay::GErrorOut error;
    quillbay::GVariantPtr owned(g_dbus_connection_call_sync(bus_->connection(), "org.freedesktop.DBus",
        "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", quillbay::instance_guard::bus_name(production_id).c_str(), 4U),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, error));
    ASSERT_TRUE(owned) << error.message();
    auto again = launch_ready();
    ASSERT_TRUE(wait_until([&] { return window_shown(); }, 30s)) << again->err();
    EXPECT_TRUE(again->running());
    EXPECT_EQ(qtest::read_file(production_dir + "/device.json"), stored);
}

} // namespace
