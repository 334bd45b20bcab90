// The program on the desktops people use, each started headless once for all of its cases: GNOME Shell
// with the AppIndicator extension and without it, KDE Plasma and XFCE. Every case is the same on every
// desktop; what the user sees comes from the desktop itself (its screenshots, its window list, its own
// notification server), and what the user does goes through the desktop's own ways (its close, its
// minimize, its launcher through GIO with the desktop's launch context).
// Run one desktop's cases with --gtest_filter='Plasma/*' (ctest runs one process per desktop).
#include "device_store.h"
#include "quillbay_config.h"
#include "support/desktop_fakes.h"
#include "support/desktops.h"
#include "support/harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
using qtest::Desktop;
using qtest::DesktopKind;
using qtest::wait_until;

const std::string kAppId { quillbay::config::kAppId };
const std::string kHintBody = "Quillbay sigue abierto en la bandeja; los avisos te van a seguir llegando";

// The desktop of this test process, started by its first case and stopped when the program ends.
struct Running {
    DesktopKind kind {};
    std::unique_ptr<Desktop> desktop;
    std::string why;
    bool cannot_run = false;
    bool tried = false;
};
Running& running() {
    static Running r;
    return r;
}
class StopDesktop : public ::testing::Environment {
public:
    void TearDown() override { running().desktop.reset(); }
};
[[maybe_unused]] auto* const kStop = ::testing::AddGlobalTestEnvironment(new StopDesktop);

// The server process that should answer notifications on each desktop (as /proc/<pid>/comm shows it).
std::vector<std::string> notification_servers(DesktopKind kind) {
    switch (kind) {
    case DesktopKind::GnomeWithAppIndicator:
    case DesktopKind::GnomeWithoutTray:
        // The Shell's notification service is a gjs program the bus starts.
        return { "gnome-shell", "gjs", "org.gnome.Shell" };
    case DesktopKind::Plasma:
        return { "plasmashell" };
    case DesktopKind::Xfce:
        return { "xfce4-notifyd" };
    }
    return {};
}

struct Rgb {
    int r = 0, g = 0, b = 0;
};
// The icon's upward chevron is green (#35d38a); no panel of these desktops has that green of its own.
int green_pixels(GdkPixbuf* image) {
    int n = 0;
    const int channels = gdk_pixbuf_get_n_channels(image);
    const int stride = gdk_pixbuf_get_rowstride(image);
    const guchar* base = gdk_pixbuf_read_pixels(image);
    for (int y = 0; y < gdk_pixbuf_get_height(image); ++y) {
        for (int x = 0; x < gdk_pixbuf_get_width(image); ++x) {
            const guchar* p
                = base + static_cast<ptrdiff_t>(y) * stride + static_cast<ptrdiff_t>(x) * channels;
            n += p[1] >= 120 && p[1] >= p[0] + 60 && p[1] >= p[2] + 30;
        }
    }
    return n;
}

class OnDesktop : public ::testing::TestWithParam<DesktopKind> {
protected:
    void SetUp() override {
        auto& r = running();
        if (!r.tried || r.kind != GetParam()) {
            r.desktop.reset();
            r.kind = GetParam();
            r.tried = true;
            auto began = std::chrono::steady_clock::now();
            r.desktop = Desktop::start(GetParam(), &r.why, &r.cannot_run);
            RecordProperty("desktop_start_ms",
                static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - began)
                                     .count()));
        }
        if (!r.desktop) {
            // The words ctest reads to count the desktop as skipped.
            if (r.cannot_run)
                GTEST_SKIP() << "this desktop cannot run here: " << r.why;
            FAIL() << r.why;
        }
        d = r.desktop.get();
        d->end_programs();
        d->forget_program_state(kAppId);
        ASSERT_TRUE(d->services_ready()) << "the desktop's own services do not answer";
        // The panel lets a gone program's icon go a moment after its item.
        wait_until([&] { return d->tray_items().empty(); }, 10s);
        qtest::pump_for(1s);
    }
    void TearDown() override {
        if (program_ && program_->running())
            program_->terminate();
        if (d)
            d->end_programs();
    }

    std::string picture(const std::string& what) const {
        std::string dir = qtest::build_dir() + "/tests/desktops";
        mkdir(dir.c_str(), 0755);
        return dir + "/" + d->name() + "-" + what + ".png";
    }

    void start_program(const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv { d->program() };
        argv.insert(argv.end(), args.begin(), args.end());
        program_ = d->run(argv);
    }
    std::optional<qtest::DesktopWindow> shown() const {
        for (const auto& w : d->windows(kAppId)) {
            if (!w.minimized)
                return w;
        }
        return std::nullopt;
    }
    // Starts the program and waits for its window (and its tray item where there is a tray).
    std::optional<qtest::DesktopWindow> start_shown() {
        start_program();
        std::optional<qtest::DesktopWindow> w;
        wait_until([&] { return (w = shown()).has_value() || !program_->running(); }, 60s);
        EXPECT_TRUE(w) << "no window on " << d->name() << "; stderr:\n" << program_->err();
        if (w && d->has_tray()) {
            EXPECT_TRUE(wait_until([&] { return item().has_value(); }, 30s)) << "no tray item registered";
        }
        return w;
    }
    // The program's item among those the desktop's watcher lists.
    std::optional<qtest::FakeWatcher::Item> item() const {
        if (!program_)
            return std::nullopt;
        auto found = d->tray_item_of(program_->pid());
        if (!found)
            return std::nullopt;
        return qtest::FakeWatcher::Item { found->first, found->second };
    }
    // The program's notifications with `body` that were answered, once the desktop's own server has
    // answered one with that body (GNOME's service passes each on to the Shell, and may have ended by the
    // time the test looks, so the Shell's answer is the one that names a server).
    size_t seen(const std::string& body) const {
        size_t mine = 0;
        bool by_server = false;
        auto servers = notification_servers(GetParam());
        for (const auto& s : d->notifications()) {
            if (s.body != body || !s.answered)
                continue;
            mine += s.sender_process == "quillbay";
            by_server
                = by_server || std::find(servers.begin(), servers.end(), s.server_process) != servers.end();
        }
        return by_server ? mine : 0;
    }
    std::string notification_log() const {
        std::string out;
        for (const auto& s : d->notifications())
            out += "[" + s.summary + "|" + s.body + "|" + (s.answered ? s.server_process : "unanswered")
                + "] ";
        return out;
    }
    void close_to_tray() {
        ASSERT_TRUE(d->close(kAppId)) << "the desktop found no window to close";
        ASSERT_TRUE(wait_until([&] { return d->windows(kAppId).empty(); }, 30s))
            << "the window did not go; stderr:\n"
            << program_->err();
        ASSERT_TRUE(program_->running()) << program_->err();
    }
    bool focused_and_shown() const {
        auto w = shown();
        return w && w->focused;
    }
    // Puts another application's window in front of the program's, which then has no focus.
    std::unique_ptr<qtest::Process> window_in_front() {
        auto other = d->run({ d->helper(), "window", "Otra ventana" });
        bool behind = wait_until(
            [&] {
                auto w = shown();
                auto o = d->windows("org.quillbay.test.other");
                return w && !w->focused && !o.empty() && o.front().focused;
            },
            30s);
        EXPECT_TRUE(behind) << "the other window did not take the focus: " << other->err();
        return other;
    }

    Desktop* d = nullptr;
    std::unique_ptr<qtest::Process> program_;
};

TEST_P(OnDesktop, WindowOpensInsideTheScreenWithItsTitleAndIcon) {
    auto w = start_shown();
    ASSERT_TRUE(w);
    // Its size settles after the first configure.
    wait_until(
        [&] {
            auto now = shown();
            return now && now->has_icon && now->frame.width > 0 && now->frame.height > 0 && now->frame.y >= 0
                && now->frame.y + now->frame.height <= d->screen_height();
        },
        10s);
    w = shown();
    ASSERT_TRUE(w);
    d->screenshot(picture("window"), { 0, 0, d->screen_width(), d->screen_height() });
    EXPECT_EQ(w->title, "Quillbay");
    EXPECT_TRUE(w->has_icon) << "the desktop shows no icon of the program's for its window";
    const auto& f = w->frame;
    EXPECT_GE(f.x, 0) << f.x << "," << f.y << " " << f.width << "x" << f.height;
    EXPECT_GE(f.y, 0) << f.x << "," << f.y << " " << f.width << "x" << f.height;
    EXPECT_LE(f.x + f.width, d->screen_width()) << f.x << "," << f.y << " " << f.width << "x" << f.height;
    EXPECT_LE(f.y + f.height, d->screen_height()) << f.x << "," << f.y << " " << f.width << "x" << f.height;
    EXPECT_EQ(d->windows(kAppId).size(), 1u);
}

TEST_P(OnDesktop, TrayIconIsDrawnAndStillThereHalfAMinuteLater) {
    if (!d->has_tray())
        GTEST_SKIP() << d->name() << " has no tray";
    auto before = d->screenshot(picture("panel-before"), d->tray_strip());
    ASSERT_TRUE(before) << "no screenshot from " << d->name();
    const int green_before = green_pixels(before.get());
    ASSERT_TRUE(start_shown());
    quillbay::GObjectPtr<GdkPixbuf> after;
    bool drawn = wait_until(
        [&] {
            after = d->screenshot(picture("panel-with-icon"), d->tray_strip());
            return after && green_pixels(after.get()) >= green_before + 4;
        },
        30s);
    ASSERT_TRUE(drawn) << "the panel shows no icon of the program's; see " << picture("panel-with-icon");
    qtest::pump_for(30s);
    auto later = d->screenshot(picture("panel-30s-later"), d->tray_strip());
    ASSERT_TRUE(later);
    EXPECT_GE(green_pixels(later.get()), green_before + 4)
        << "the icon was gone 30 s later; see " << picture("panel-30s-later") << "\nstderr:\n"
        << program_->err();
    EXPECT_TRUE(item().has_value()) << "the watcher no longer lists the item";
    EXPECT_TRUE(program_->running()) << program_->err();
}

TEST_P(OnDesktop, ClosingHidesAndTheDesktopsNotificationServerShowsTheHintOnce) {
    ASSERT_TRUE(start_shown());
    close_to_tray();
    ASSERT_TRUE(wait_until([&] { return seen(kHintBody) == 1; }, 20s))
        << "notifications seen: " << notification_log() << "\nstderr:\n"
        << program_->err();
    // Opened and closed again: no second hint.
    if (d->has_tray()) {
        auto it = item();
        ASSERT_TRUE(it);
        ASSERT_TRUE(d->click_tray_menu(program_->pid(), "Abrir Quillbay"));
    } else {
        ASSERT_TRUE(d->launch_entry());
    }
    ASSERT_TRUE(wait_until([&] { return shown().has_value(); }, 30s)) << program_->err();
    close_to_tray();
    qtest::pump_for(2s);
    EXPECT_EQ(seen(kHintBody), 1u) << notification_log();
}

TEST_P(OnDesktop, ANoticeIsShownByTheDesktopsNotificationServer) {
    if (!qtest::Standin::available())
        GTEST_SKIP() << "this build's service origin is not the local stand-in";
    qtest::Standin standin;
    auto creds = quillbay::validate_creds(
        quillbay::config::kServiceOrigin, "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b", "AbCdEfGh_ij-KLmn0123");
    ASSERT_TRUE(creds);
    const std::string folder = d->home() + "/.config/" + kAppId;
    // Written by the session's user, as the program itself would have written it.
    auto writer = d->run({ "sh", "-c", "mkdir -p \"$0\" && umask 077 && cat > \"$0/device.json\"", folder });
    writer->wait(5s);
    qtest::write_file(folder + "/device.json", quillbay::serialize_creds(*creds));
    nlohmann::json answers = nlohmann::json::array({ { { "status", 200 },
        { "body", R"({"items":[{"title":"Nueva venta","body":"BTC 0,25 a 61.000 USDT"}]})" } } });
    quillbay::GCharPtr escaped(g_uri_escape_string(answers.dump().c_str(), nullptr, TRUE));
    standin.control("POST", std::string("/pending/script?json=") + escaped.get());
    start_program({ "--autostart" });
    ASSERT_TRUE(wait_until([&] { return seen("BTC 0,25 a 61.000 USDT") >= 1 || !program_->running(); }, 60s))
        << "notifications seen: " << notification_log() << "\nstderr:\n"
        << program_->err();
    d->screenshot(picture("notice"), { 0, 0, d->screen_width(), d->screen_height() });
}

struct Bring {
    const char* name;
    bool minimized; // else behind another window
    bool from_tray; // else a second start from the launcher entry
};

TEST_P(OnDesktop, SecondStartFromTheLauncherRaisesAndFocusesTheWindow) {
    for (const Bring& c :
        { Bring { "behind another window", false, false }, Bring { "minimized", true, false },
            Bring { "behind another window, tray", false, true }, Bring { "minimized, tray", true, true } }) {
        SCOPED_TRACE(c.name);
        if (c.from_tray && !d->has_tray())
            continue;
        d->end_programs();
        d->forget_program_state(kAppId);
        ASSERT_TRUE(start_shown());
        ASSERT_TRUE(wait_until([&] { return focused_and_shown(); }, 20s)) << "the new window has no focus";
        std::unique_ptr<qtest::Process> other;
        if (c.minimized) {
            ASSERT_TRUE(d->minimize(kAppId));
            ASSERT_TRUE(wait_until(
                [&] {
                    auto ws = d->windows(kAppId);
                    return !ws.empty() && ws.front().minimized;
                },
                10s));
        } else {
            other = window_in_front();
        }
        if (c.from_tray) {
            auto it = item();
            ASSERT_TRUE(it);
            ASSERT_TRUE(d->click_tray_menu(program_->pid(), "Abrir Quillbay"));
        } else {
            ASSERT_TRUE(d->launch_entry()) << "the launcher entry did not start";
        }
        EXPECT_TRUE(wait_until([&] { return focused_and_shown(); }, 20s))
            << "the window was not raised and focused on " << d->name() << "; stderr:\n"
            << program_->err();
        d->screenshot(picture(std::string("brought-back-") + (c.minimized ? "minimized" : "behind")
                          + (c.from_tray ? "-tray" : "-launcher")),
            { 0, 0, d->screen_width(), d->screen_height() });
        EXPECT_EQ(d->windows(kAppId).size(), 1u);
        EXPECT_TRUE(program_->running()) << program_->err();
        program_->terminate();
    }
}

TEST_P(OnDesktop, LauncherEntrysSalirEndsTheProgramWithZero) {
    ASSERT_TRUE(start_shown());
    ASSERT_TRUE(d->launch_entry("quit")) << "the desktop did not launch the entry's action";
    auto status = program_->wait(30s);
    ASSERT_TRUE(status.has_value()) << "the program is still running; stderr:\n" << program_->err();
    EXPECT_EQ(*status, 0) << program_->err();
    EXPECT_TRUE(wait_until([&] { return d->windows(kAppId).empty(); }, 10s));
}

TEST_P(OnDesktop, TraysSalirEndsTheProgramWithZero) {
    if (!d->has_tray())
        GTEST_SKIP() << d->name() << " has no tray";
    ASSERT_TRUE(start_shown());
    auto it = item();
    ASSERT_TRUE(it);
    auto menu = qtest::tray_menu(d->bus(), *it);
    ASSERT_EQ(menu.size(), 2u);
    EXPECT_EQ(menu[0].label, "Abrir Quillbay");
    EXPECT_EQ(menu[1].label, "Salir");
    ASSERT_TRUE(d->click_tray_menu(program_->pid(), "Salir"));
    auto status = program_->wait(30s);
    ASSERT_TRUE(status.has_value()) << "Salir did not end the program";
    EXPECT_EQ(*status, 0) << program_->err();
}

std::string kind_name(const ::testing::TestParamInfo<DesktopKind>&) {
    return "case";
}

INSTANTIATE_TEST_SUITE_P(
    GnomeAppIndicator, OnDesktop, ::testing::Values(DesktopKind::GnomeWithAppIndicator), kind_name);
INSTANTIATE_TEST_SUITE_P(GnomeNoTray, OnDesktop, ::testing::Values(DesktopKind::GnomeWithoutTray), kind_name);
INSTANTIATE_TEST_SUITE_P(Plasma, OnDesktop, ::testing::Values(DesktopKind::Plasma), kind_name);
INSTANTIATE_TEST_SUITE_P(Xfce, OnDesktop, ::testing::Values(DesktopKind::Xfce), kind_name);

} // namespace
