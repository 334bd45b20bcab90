// The program over a long life, in the real program: "Salir" in the middle of a burst of commands, a web
// content process that dies, an upgrade that replaces the running executable, and a full disk under the
// autostart entry.
#include "autostart.h"
#include "device_store.h"
#include "gobj.h"
#include "paths.h"
#include "quillbay_config.h"
#include "rendering.h"
#include "support/page_driver.h"
#include "support/session.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstring>
#include <random>
#include <sstream>
#include <sys/mount.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qtest::wait_until;

constexpr const char* kInNamespace = "QUILLBAY_TEST_IN_MOUNT_NAMESPACE";

struct Registration {
    std::string device, secret;
};

Registration fresh_registration() {
    quillbay::GCharPtr uuid(g_uuid_string_random());
    std::string secret;
    for (int i = 0; i < 24; ++i)
        secret
            += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[g_random_int_range(0, 64)];
    return { uuid.get(), secret };
}

// The engine's web content processes below the program ("WebKitWebProcess", cut to 15 bytes by Linux).
std::vector<int> web_processes(int program) {
    std::vector<int> out;
    for (int pid : qtest::descendants(program)) {
        std::string comm = qtest::read_file("/proc/" + std::to_string(pid) + "/comm");
        if (comm.starts_with("WebKitWebProces"))
            out.push_back(pid);
    }
    return out;
}

size_t count_lines(const std::string& text, const std::string& start) {
    size_t n = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        n += std::string_view(text).substr(at, end - at).starts_with(start);
        at = end + 1;
    }
    return n;
}

class Lifecycle : public qtest::DesktopSession {
protected:
    void SetUp() override {
        if (!qtest::Standin::available())
            GTEST_SKIP() << "this build's service origin is not the local stand-in";
        DesktopSession::SetUp();
        standin = std::make_unique<qtest::Standin>();
        standin->set_mode("front", "driver");
        driver = std::make_unique<qtest::PageDriver>(*standin);
    }
    void TearDown() override {
        if (program)
            program->terminate();
        program.reset();
        standin.reset();
        DesktopSession::TearDown();
    }

    // Starts the program (by default the one in the build tree) and waits for the service page.
    void start(const std::string& path = "") {
        std::vector<std::string> argv { path.empty() ? program_path() : path };
        program = std::make_unique<qtest::Process>(argv, env_, home_.path());
        ASSERT_TRUE(wait_until([&] { return watcher_->items().size() > items_before; }, 60s))
            << program->err();
        items_before = watcher_->items().size();
        ASSERT_TRUE(driver->wait_for_page("top")) << program->err();
    }

    std::string device_file() const { return config_dir() + "/device.json"; }
    std::string autostart_entry() const { return home_ / ".config/autostart/Quillbay.desktop"; }

    // A picture of the main window, for a person to look at, when QUILLBAY_SCREENSHOT_DIR names a folder.
    void screenshot(const std::string& name) const {
        const char* dir = std::getenv("QUILLBAY_SCREENSHOT_DIR");
        auto window = main_window();
        if (!dir || !window)
            return;
        qtest::capture({ "import", "-display", display(), "-window", std::to_string(window->id),
            std::string(dir) + "/" + name + ".png" });
    }

    std::unique_ptr<qtest::Standin> standin;
    std::unique_ptr<qtest::PageDriver> driver;
    std::unique_ptr<qtest::Process> program;
    size_t items_before = 0;
};

// --- "Salir" during a burst of commands --------------------------------------------------------------------

// The program's own critical warnings. The engine's web and network processes end with it, while a page
// may be in the middle of anything; what they print on their way out ("(WebKitWebProcess:…)") is theirs.
std::string own_criticals(const std::string& err) {
    std::istringstream in(err);
    std::string line;
    std::string out;
    while (std::getline(in, line)) {
        if (line.find("CRITICAL") != std::string::npos && !line.starts_with("(WebKit"))
            out += line + "\n";
    }
    return out;
}

TEST_F(Lifecycle, SalirDuringABurstOfCommandsAlwaysEndsWithStatusZeroAndAWholeFile) {
    std::vector<Registration> devices;
    json list = json::array();
    for (int i = 0; i < 8; ++i) {
        devices.push_back(fresh_registration());
        list.push_back({ { "device", devices.back().device }, { "secret", devices.back().secret } });
    }
    // Registrations, forgets and sounds, a few every 5 ms, none awaited; the poll loop starts and stops
    // with them, so requests are in flight too.
    const std::string burst = "const devices = " + list.dump()
        + ";"
          "let i = 0;"
          "window.burst = setInterval(() => {"
          "  for (let k = 0; k < 3; ++k) {"
          "    const d = devices[i++ % devices.length];"
          "    call('desktop_set_device', { base: location.origin, device: d.device, secret: d.secret });"
          "    call('desktop_clear_device', {});"
          "    call('desktop_set_device', { base: location.origin, device: d.device, secret: d.secret });"
          "    call('desktop_play_sound', { file: 'quillbay_caja.wav' });"
          "  }"
          "}, 5);"
          "return true;";
    std::mt19937 random(20261214);
    std::uniform_int_distribution<int> pause_ms(100, 1500);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        start();
        ASSERT_EQ(driver->value(burst), true);
        qtest::pump_for(std::chrono::milliseconds(pause_ms(random)));
        ASSERT_TRUE(click_tray("Salir"));
        auto status = program->wait(30s);
        ASSERT_TRUE(status.has_value()) << "still running 30 s after Salir\n" << program->err();
        EXPECT_EQ(*status, 0) << (*status > 128 ? "ended by signal " + std::to_string(*status - 128) : "")
                              << "\n"
                              << program->err();
        EXPECT_EQ(own_criticals(program->err()), "") << program->err();
        if (qtest::exists(device_file())) {
            std::string text = qtest::read_file(device_file());
            auto stored = quillbay::parse_device_file(text);
            ASSERT_TRUE(stored) << "[" << text << "]";
            auto creds = quillbay::validate_creds(stored->base, stored->device, stored->secret);
            ASSERT_TRUE(creds) << text;
            EXPECT_EQ(text, quillbay::serialize_creds(*creds));
        }
        program.reset();
    }
}

// --- Ctrl+C and TERM -------------------------------------------------------------------------------------

// Where there is no tray (a bare X server, a terminal), Ctrl+C in the terminal that started the program, or
// the session's TERM, is how it ends: in the same order as "Salir", the placement file saved, status 0.
TEST_F(Lifecycle, AnInterruptOrATerminationEndsLikeSalir) {
    const std::string placement = config_dir() + "/.window-state.json";
    for (int signum : { SIGINT, SIGTERM }) {
        SCOPED_TRACE(strsignal(signum));
        unlink(placement.c_str());
        start();
        ASSERT_TRUE(driver->invoke("desktop_info").contains("ok"));
        ASSERT_EQ(kill(program->pid(), signum), 0);
        auto status = program->wait(30s);
        ASSERT_TRUE(status.has_value()) << "still running 30 s after the signal\n" << program->err();
        EXPECT_EQ(*status, 0) << (*status > 128 ? "ended by signal " + std::to_string(*status - 128) : "")
                              << "\n"
                              << program->err();
        EXPECT_EQ(own_criticals(program->err()), "") << program->err();
        EXPECT_TRUE(qtest::exists(placement)) << program->err();
        program.reset();
    }
}

// --- the web content process dies
// ----------------------------------------------------------------------------

TEST_F(Lifecycle, AKilledWebProcessBringsTheServiceBackAndASecondKillSoonAfterWaits) {
    start();
    ASSERT_TRUE(wait_until([&] { return !visible_windows().empty(); }, 30s));
    ASSERT_EQ(driver->value("window.mark = 'antes'; return location.origin;"), standin->origin());
    screenshot("1-service-page");
    // Every web content process of the program: a suspended one of an earlier page may stand beside the
    // page's own.
    auto before = web_processes(program->pid());
    ASSERT_FALSE(before.empty());

    // First death: back at once.
    for (int pid : before)
        ASSERT_EQ(kill(pid, SIGKILL), 0);
    auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return count_lines(program->err(), "[ventana] ") == 1; }, 10s))
        << program->err();
    EXPECT_NE(program->err().find("[ventana] el proceso de la página terminó (se cerró por un error); se "
                                  "vuelve a cargar ahora"),
        std::string::npos)
        << program->err();
    // While the page comes back, the tray still answers.
    EXPECT_EQ(qtest::tray_menu(bus_->connection(), watcher_->items().back()).size(), 2u);
    // A fresh document of the service (the launch screen probed and went back to it), with working commands.
    auto fresh = driver->run("return [typeof window.mark, location.origin];", "top", 60s);
    ASSERT_EQ(fresh.value("ok", false), true) << fresh << "\n" << program->err();
    EXPECT_EQ(fresh["value"], json::array({ "undefined", standin->origin() }));
    auto back_after = std::chrono::steady_clock::now() - killed;
    EXPECT_LT(back_after, 20s);
    EXPECT_EQ(driver->invoke("desktop_info")["ok"]["version"], std::string(quillbay::config::kVersion));
    screenshot("2-back-after-first-kill");
    auto second = web_processes(program->pid());
    ASSERT_FALSE(second.empty());
    for (int pid : second)
        EXPECT_EQ(std::count(before.begin(), before.end(), pid), 0) << "process " << pid << " survived";

    // Second death within seconds of the reload: the reload waits 5 s.
    ASSERT_EQ(driver->value("window.mark = 'otra vez'; return true;"), true);
    for (int pid : second)
        ASSERT_EQ(kill(pid, SIGKILL), 0);
    killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return count_lines(program->err(), "[ventana] ") == 2; }, 10s))
        << program->err();
    EXPECT_NE(program->err().find("se vuelve a cargar en 5 s"), std::string::npos) << program->err();
    qtest::pump_for(1s);
    screenshot("3-waiting-after-second-kill");
    EXPECT_EQ(qtest::tray_menu(bus_->connection(), watcher_->items().back()).size(), 2u);
    fresh = driver->run("return typeof window.mark;", "top", 60s);
    ASSERT_EQ(fresh.value("ok", false), true) << fresh << "\n" << program->err();
    EXPECT_EQ(fresh["value"], "undefined");
    auto waited = std::chrono::steady_clock::now() - killed;
    EXPECT_GE(waited, 5s);
    EXPECT_LT(waited, 30s);
    screenshot("4-back-after-second-kill");
    EXPECT_EQ(count_lines(program->err(), "[ventana] "), 2u) << program->err();

    // And the program still ends as it should.
    ASSERT_TRUE(click_tray("Salir"));
    EXPECT_EQ(program->wait(30s), std::optional<int>(0)) << program->err();
}

// --- drawing on a machine without a GPU ------------------------------------------------------------------

// There the engine draws into shared memory on the CPU, not through a software GL: its web process is told
// so, and the service page is drawn in the window and answers.
TEST_F(Lifecycle, WithoutAGpuTheWebProcessDrawsOnTheCpuAndThePageShows) {
    if (quillbay::rendering::has_render_node("/dev/dri"))
        GTEST_SKIP() << "this machine has a GPU render node";
    ASSERT_EQ(env_.count("WEBKIT_DISABLE_DMABUF_RENDERER"), 0u);
    start();
    auto web = web_processes(program->pid());
    ASSERT_FALSE(web.empty());
    for (int pid : web) {
        std::string environ = qtest::read_file("/proc/" + std::to_string(pid) + "/environ");
        std::vector<std::string> entries;
        for (size_t at = 0; at < environ.size();) {
            size_t end = std::min(environ.find('\0', at), environ.size());
            entries.push_back(environ.substr(at, end - at));
            at = end + 1;
        }
        EXPECT_EQ(std::count(entries.begin(), entries.end(), "WEBKIT_DISABLE_DMABUF_RENDERER=1"), 1)
            << "web process " << pid;
    }
    ASSERT_TRUE(wait_until(
        [&] {
            auto window = main_window();
            return window && qtest::colours_on_screen(display(), window->id) >= 3;
        },
        30s))
        << "the window stayed blank";
    screenshot("drawn-without-a-gpu");
    EXPECT_EQ(driver->invoke("desktop_info")["ok"]["version"], std::string(quillbay::config::kVersion));
}

// --- an upgrade replaces the running executable ------------------------------------------------------------

TEST_F(Lifecycle, AfterTheExecutableIsReplacedAutostartNamesItsPath) {
    // An installation of its own: the program with its resources beside it.
    qtest::TempDir install;
    const std::string exe = install / "quillbay";
    ASSERT_EQ(qtest::capture({ "cp", program_path(), exe }), "");
    ASSERT_EQ(symlink((qtest::build_dir() + "/sounds").c_str(), (install / "sounds").c_str()), 0);
    ASSERT_EQ(symlink((qtest::build_dir() + "/icons").c_str(), (install / "icons").c_str()), 0);
    start(exe);

    // The upgrade: the new file is written aside and renamed over the running one.
    ASSERT_EQ(qtest::capture({ "cp", program_path(), exe + ".new" }), "");
    ASSERT_EQ(rename((exe + ".new").c_str(), exe.c_str()), 0);
    char link[PATH_MAX] = {};
    ASSERT_GT(
        readlink(("/proc/" + std::to_string(program->pid()) + "/exe").c_str(), link, sizeof link - 1), 0);
    ASSERT_EQ(std::string(link), exe + " (deleted)");

    EXPECT_EQ(driver->invoke("desktop_set_autostart", { { "enabled", true } }),
        json({ { "ok", { { "autostart", true } } } }));
    EXPECT_EQ(qtest::read_file(autostart_entry()),
        quillbay::autostart::entry_text("Quillbay", exe, std::vector<std::string> { "--autostart" }));
    EXPECT_EQ(driver->invoke("desktop_info")["ok"]["autostart"], true);
    // The sounds are still found beside it.
    EXPECT_EQ(driver->invoke("desktop_play_sound", { { "file", "quillbay_caja.wav" } }),
        json({ { "ok", nullptr } }));
}

// --- a full disk under the autostart entry
// -------------------------------------------------------------------

// Runs again inside a mount namespace of its own (and a user namespace, so that no privilege is needed),
// where a full 64 KiB tmpfs stands on the autostart folder. Only that run starts a desktop.
class LifecycleOnAFullDisk : public Lifecycle {
protected:
    void SetUp() override {
        if (std::getenv(kInNamespace))
            Lifecycle::SetUp();
    }
};

TEST_F(LifecycleOnAFullDisk, NoPartialAutostartEntryAndAutostartStaysOff) {
    if (!std::getenv(kInNamespace)) {
        if (!qtest::rerun_current_test_in_namespace(kInNamespace, { "--mount" }))
            GTEST_SKIP() << "this system does not let a test have a mount namespace of its own";
        return;
    }

    const std::string folder = home_ / ".config/autostart";
    ASSERT_TRUE(quillbay::paths::create_dir_all(folder));
    ASSERT_EQ(mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0) << strerror(errno);
    qtest::fill_disk(folder);
    start();
    EXPECT_EQ(driver->invoke("desktop_set_autostart", { { "enabled", true } }),
        json(
            { { "err", "No se pudo cambiar el inicio automático: " + quillbay::paths::os_error_text(ENOSPC) },
                { "type", "string" } }));
    EXPECT_FALSE(qtest::exists(autostart_entry()));
    EXPECT_FALSE(qtest::has_temporary(autostart_entry()));
    EXPECT_EQ(driver->invoke("desktop_info")["ok"]["autostart"], false);
    ASSERT_TRUE(click_tray("Salir"));
    EXPECT_EQ(program->wait(30s), std::optional<int>(0)) << program->err();
}

} // namespace
