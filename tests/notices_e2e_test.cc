// The notice road in the real program, with its real six-second rhythm: a stored registration starts polling
// at start-up with no user action, a notice from the stand-in becomes a desktop notification, and a 401
// retires the registration; a corrupt registration file is deleted at start-up; waking from suspend polls at
// once.
#include "device_store.h"
#include "gobj.h"
#include "quillbay_config.h"
#include "support/desktop_fakes.h"
#include "support/harness.h"

#include <gtest/gtest.h>
#include <iostream>
#include <libsoup/soup.h>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kDevice = "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b";
const std::string kSecret = "AbCdEfGh_ij-KLmn0123";

std::string escape(const std::string& s) {
    quillbay::GCharPtr e(g_uri_escape_string(s.c_str(), nullptr, TRUE));
    return e.get();
}

class NoticeRoad : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qtest::Standin::available())
            GTEST_SKIP() << "this build's service origin is not the local stand-in";
        standin = std::make_unique<qtest::Standin>();
        notifications = std::make_unique<qtest::FakeNotifications>(bus.connection());
        watcher = std::make_unique<qtest::FakeWatcher>(bus.connection());
    }
    void TearDown() override {
        if (program)
            program->terminate();
    }

    std::string device_file() const {
        return home / (".config/" + std::string(quillbay::config::kAppId) + "/device.json");
    }
    void write_device_file(const std::string& text) const {
        qtest::capture({ "mkdir", "-p", home / (".config/" + std::string(quillbay::config::kAppId)) });
        qtest::write_file(device_file(), text);
    }
    void start_program(const std::string& system_bus = "") {
        auto env = qtest::program_env(home, x.display(), bus.address());
        if (!system_bus.empty())
            env["DBUS_SYSTEM_BUS_ADDRESS"] = system_bus;
        program = std::make_unique<qtest::Process>(
            std::vector<std::string> { qtest::build_dir() + "/quillbay" }, env, logs.path());
    }
    json pending_log() const {
        auto log = json::parse(standin->control("GET", "/pending/log"), nullptr, false);
        return log.is_discarded() ? json::object() : log;
    }
    size_t requests() const {
        auto log = pending_log();
        return log.contains("requests") ? log["requests"].size() : 0;
    }

    qtest::Xvfb x;
    qtest::PrivateBus bus;
    qtest::TempDir home, logs;
    std::unique_ptr<qtest::Standin> standin;
    std::unique_ptr<qtest::FakeNotifications> notifications;
    std::unique_ptr<qtest::FakeWatcher> watcher;
    std::unique_ptr<qtest::Process> program;
};

TEST_F(NoticeRoad, AStoredRegistrationPollsEverySixSecondsUntilTheServiceForgetsIt) {
    auto creds = quillbay::validate_creds(quillbay::config::kServiceOrigin, kDevice, kSecret);
    ASSERT_TRUE(creds);
    const std::string stored = quillbay::serialize_creds(*creds);
    write_device_file(stored);
    json first = json::array({ { { "status", 200 },
        { "body", R"({"items":[{"title":"Nueva venta","body":"BTC 0,25 a 61.000 USDT"}]})" } } });
    standin->control("POST", "/pending/script?json=" + escape(first.dump()));

    start_program();
    ASSERT_TRUE(qtest::wait_until([&] { return requests() >= 4; }, 90s)) << program->err();

    // The first answer's notice reached the desktop, asking for the desktop's own sound.
    ASSERT_TRUE(qtest::wait_until([&] { return !notifications->calls().empty(); }));
    const auto& call = notifications->calls().front();
    EXPECT_EQ(call.summary, "Nueva venta");
    EXPECT_EQ(call.body, "BTC 0,25 a 61.000 USDT");
    EXPECT_EQ(call.app_icon, "quillbay");
    EXPECT_EQ(call.hints.count("sound-name"), 1u);

    // The real rhythm: no poll follows the previous one sooner than six seconds, over one connection.
    json log = pending_log();
    auto times = log["requests"];
    for (size_t i = 1; i < 4; ++i) {
        double gap_s = (times[i]["time_us"].get<double>() - times[i - 1]["time_us"].get<double>()) / 1e6;
        EXPECT_GE(gap_s, 5.99) << "between polls " << i - 1 << " and " << i;
        RecordProperty("gap_" + std::to_string(i) + "_ms", static_cast<int>(gap_s * 1000));
    }
    EXPECT_EQ(log["connections"], 1);
    EXPECT_EQ(qtest::read_file(device_file()), stored) << "start-up never rewrites the file";

    // The service stops knowing the device: the file goes, one line is written, polling stops.
    json gone = json::array({ { { "status", 401 }, { "body", "" } } });
    standin->control("POST", "/pending/script?json=" + escape(gone.dump()));
    ASSERT_TRUE(qtest::wait_until([&] { return !qtest::exists(device_file()); }, 30s));
    size_t after = requests();
    qtest::pump_for(8s);
    EXPECT_EQ(requests(), after);
    EXPECT_NE(program->err().find(
                  "[avisos] el server ya no reconoce este dispositivo; hay que volver a registrarlo\n"),
        std::string::npos)
        << program->err();
    EXPECT_TRUE(program->running());
}

// Peak resident memory of a process, in KiB (VmHWM), or -1.
long peak_kib(int pid) {
    std::string status = qtest::read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

TEST_F(NoticeRoad, AHugeAnswerIsCutOffAndTheNextOneShown) {
    auto creds = quillbay::validate_creds(quillbay::config::kServiceOrigin, kDevice, kSecret);
    ASSERT_TRUE(creds);
    write_device_file(quillbay::serialize_creds(*creds));
    // 300 MB of notice title, streamed as fast as the program takes it, between two ordinary answers.
    json answers = json::array({ { { "status", 200 }, { "body", "{}" } },
        { { "status", 200 }, { "stream_bytes", uint64_t { 300 } * 1000 * 1000 } },
        { { "status", 200 }, { "body", R"({"items":[{"title":"Después","body":"sigue"}]})" } } });
    standin->control("POST", "/pending/script?json=" + escape(answers.dump()));

    start_program();
    ASSERT_TRUE(qtest::wait_until([&] { return requests() >= 1; }, 90s)) << program->err();
    long before = peak_kib(program->pid());
    ASSERT_TRUE(qtest::wait_until([&] { return !notifications->calls().empty(); }, 60s)) << program->err();
    long after = peak_kib(program->pid());
    RecordProperty("peak_before_kib", static_cast<int>(before));
    RecordProperty("peak_after_kib", static_cast<int>(after));
    std::cout << "peak resident memory: " << before / 1024 << " MiB before the huge answer, " << after / 1024
              << " MiB after\n";
    ASSERT_GT(before, 0);
    // Reading it whole would have taken the better part of a gigabyte.
    EXPECT_LT(after - before, 128 * 1024) << before << " KiB → " << after << " KiB";

    EXPECT_EQ(notifications->calls().size(), 1u);
    EXPECT_EQ(notifications->calls().front().summary, "Después");
    EXPECT_EQ(requests(), 3u);
    EXPECT_TRUE(program->running());
    EXPECT_NE(
        program->err().find("[avisos] la respuesta de avisos supera 1 MiB; se descarta\n"), std::string::npos)
        << program->err();
    EXPECT_TRUE(qtest::exists(device_file()));
}

TEST_F(NoticeRoad, ACorruptRegistrationIsDeletedAndNothingPolls) {
    write_device_file(R"({"base":")" + std::string(quillbay::config::kServiceOrigin) + R"(","device":")"
        + kDevice + R"(","secret":")" + kSecret + R"(","secret":"again"})");
    start_program();
    ASSERT_TRUE(qtest::wait_until([&] { return !qtest::exists(device_file()); }, 60s)) << program->err();
    // A loop's first request goes out at once; none does.
    qtest::pump_for(3s);
    EXPECT_EQ(requests(), 0u);
    EXPECT_TRUE(program->running());
    EXPECT_EQ(program->err().find("[avisos]"), std::string::npos) << program->err();
}

// Names on a bus that are connections (unique names), the asking connection included.
size_t connections_on(GDBusConnection* bus) {
    quillbay::GVariantPtr names(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus",
        "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    if (!names)
        return 0;
    GVariantIter* iter = nullptr;
    const char* name = nullptr;
    size_t n = 0;
    g_variant_get(names.get(), "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &name))
        n += name[0] == ':' ? 1 : 0;
    g_variant_iter_free(iter);
    return n;
}

TEST_F(NoticeRoad, WakingFromSuspendPollsAtOnceInsteadOfWaitingOutTheBackOff) {
    // A private bus plays the system bus; this test's connection on it plays logind.
    qtest::PrivateBus system;
    guint owner = g_bus_own_name_on_connection(system.connection(), "org.freedesktop.login1",
        G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
    auto creds = quillbay::validate_creds(quillbay::config::kServiceOrigin, kDevice, kSecret);
    ASSERT_TRUE(creds);
    write_device_file(quillbay::serialize_creds(*creds));
    // The first poll fails, so the next one is due only after a 12 s back-off.
    json script = json::array({ { { "status", 500 }, { "body", "" } },
        { { "status", 200 }, { "body", R"({"items":[{"title":"Buen día","body":"3 avisos nuevos"}]})" } } });
    standin->control("POST", "/pending/script?json=" + escape(script.dump()));

    start_program(system.address());
    ASSERT_TRUE(qtest::wait_until([&] { return requests() == 1; }, 60s)) << program->err();
    // The program's own connection to the system bus, then a moment for its subscription to land.
    ASSERT_TRUE(qtest::wait_until([&] { return connections_on(system.connection()) >= 2; }, 20s));
    qtest::pump_for(500ms);

    g_dbus_connection_emit_signal(system.connection(), nullptr, "/org/freedesktop/login1",
        "org.freedesktop.login1.Manager", "PrepareForSleep", g_variant_new("(b)", FALSE), nullptr);
    ASSERT_TRUE(qtest::wait_until([&] { return requests() == 2; }, 30s));
    auto times = pending_log()["requests"];
    double gap_s = (times[1]["time_us"].get<double>() - times[0]["time_us"].get<double>()) / 1e6;
    EXPECT_LT(gap_s, 12.0) << "the poll after the wake waited out the back-off";

    // The poll after the wake brings the notice, and the rhythm goes on from there.
    ASSERT_TRUE(qtest::wait_until([&] { return !notifications->calls().empty(); }));
    EXPECT_EQ(notifications->calls().front().summary, "Buen día");
    g_bus_unown_name(owner);
}

} // namespace
