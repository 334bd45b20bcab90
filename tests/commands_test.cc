/*
 * Exercises the desktop commands at three levels: the JSON text of their results, the binding of
 * JSON arguments and shared state, and the commands themselves, called directly or through
 * dispatch. The command tests share an AppContext and a Poller, with the home and configuration
 * variables pointing into a temporary folder, so a registration can be checked both in the Poller
 * and in its device file. Direct calls take a page origin, while dispatched calls take a page URL
 * and answer through a reply callback that may run on another thread. State has to be put into the
 * AppContext with manage before a command that looks it up there is bound or dispatched.
 */
#include "app_context.h"
#include "autostart.h"
#include "commands.h"
#include "device_store.h"
#include "paths.h"
#include "poller.h"
#include "quillbay_config.h"
#include "sound.h"
#include "support/harness.h"

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace quillbay;
using nlohmann::json;

// Serves both as the base of a registration and as the origin of the page that asks. Dispatched
// calls need a page URL instead, so those tests append a path, at least "/".
const std::string kOrigin(config::kServiceOrigin);
const std::string kDevice = "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b";
// A second valid identifier. Tests that expect a registration to be refused send this one, so that
// an overwrite would show as a difference from kDevice.
const std::string kOtherDevice = "0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d";
const std::string kSecret = "AbCdEfGh_ij-KLmn0123";

// An autostart service that does what the test says.
struct ScriptedAutostart : AutostartService {
    // The outcome of both enable and disable. It is set separately from answer, so a test can have
    // a change succeed while the later question fails or contradicts it.
    Result<void> change = {};
    Result<bool> answer = false;
    // The changes asked for, oldest first, true for enable and false for disable. They are
    // recorded even when change holds an error.
    std::vector<bool> requested;
    Result<void> enable() override {
        requested.push_back(true);
        return change;
    }
    Result<void> disable() override {
        requested.push_back(false);
        return change;
    }
    Result<bool> is_enabled() override { return answer; }
};

// Brings the Poller into its broken state by letting an exception leave a callback that holds the
// lock. with_lock does not pass the exception on but reports failure, and broken() is true from
// then on.
void break_lock(Poller& poller) {
    EXPECT_FALSE(
        poller.with_lock([](PollerState&) { throw std::runtime_error("a holder ends abnormally"); }));
    ASSERT_TRUE(poller.broken());
}

// Copies the registration out under the lock, so the caller can compare it after the lock is
// released. The result is also empty if with_lock does not run the callback.
std::optional<Creds> registration_of(Poller& poller) {
    std::optional<Creds> out;
    poller.with_lock([&](PollerState& s) { out = s.creds; });
    return out;
}

TEST(CommandResults, AreCompactJsonInTheirMemberOrder) {
    // The initializer follows the member order: version, os, autostart, has_device. The comparison
    // is on the exact text, so a changed key order or an added space fails it.
    EXPECT_EQ(commands::to_json({ "1.0.1", "linux", false, false }),
        R"({"version":"1.0.1","os":"linux","autostart":false,"has_device":false})");
    // A quote inside a value must come out escaped. Both flags are true here, against false above,
    // so neither can be a fixed text.
    EXPECT_EQ(commands::to_json({ "2.0.0-beta \"x\"", "linux", true, true }),
        R"({"version":"2.0.0-beta \"x\"","os":"linux","autostart":true,"has_device":true})");
    EXPECT_EQ(commands::autostart_json(true), R"({"autostart":true})");
    EXPECT_EQ(commands::autostart_json(false), R"({"autostart":false})");
}

// Binding: keys, JSON types, shared state, in each command's order.
class Binding : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so a test starts with no managed state and
    // registers just what it needs.
    std::shared_ptr<AppContext> app = std::make_shared<AppContext>(qtest::build_dir());
};

TEST_F(Binding, KeysAndTypesPerCommand) {
    // Both states must be present before the table runs, because binding looks for shared state
    // before it reads keys and would otherwise report the state.
    app->manage(std::make_shared<Poller>());
    app->manage(std::make_shared<SoundPlayer>(std::nullopt));
    const json device = { { "base", kOrigin }, { "device", kDevice }, { "secret", kSecret } };
    struct Case {
        std::string command;
        json args;
        std::string fails_on; // the key the text names; empty: binds
        // Tells an absent key from one with the wrong type. A null value counts as present:
        // {"enabled": null} fails on "enabled" with missing false, while {"ENABLED": true} fails
        // on it with missing true, since keys are case sensitive.
        bool missing = false;
    } cases[] = {
        { "desktop_info", json::object(), "" },
        { "desktop_info", json::array({ 1, 2 }), "" }, // not an object: no members, none needed
        { "desktop_clear_device", { { "base", 5 } }, "" },
        { "desktop_set_device", device, "" },
        { "desktop_set_device", { { "base", kOrigin }, { "device", kDevice } }, "secret", true },
        { "desktop_set_device", { { "secret", kSecret } }, "base", true },
        // The first parameter in order that fails is the one named.
        { "desktop_set_device", { { "base", 1 }, { "device", 2 } }, "base" },
        { "desktop_set_device", { { "base", kOrigin }, { "device", 2 }, { "secret", kSecret } }, "device" },
        { "desktop_set_device", { { "base", kOrigin }, { "device", kDevice }, { "secret", nullptr } },
            "secret" },
        { "desktop_set_device", json::array({ kOrigin, kDevice, kSecret }), "base", true },
        { "desktop_set_autostart", { { "enabled", true } }, "" },
        { "desktop_set_autostart", { { "enabled", "true" } }, "enabled" },
        { "desktop_set_autostart", { { "enabled", 0 } }, "enabled" },
        { "desktop_set_autostart", { { "enabled", nullptr } }, "enabled" },
        { "desktop_set_autostart", { { "ENABLED", true } }, "enabled", true },
        { "desktop_set_autostart", json(true), "enabled", true },
        { "desktop_play_sound", { { "file", "quillbay_caja.wav" }, { "extra", 1 } }, "" },
        { "desktop_play_sound", { { "file", 7 } }, "file" },
        { "desktop_play_sound", { { "file", json::object() } }, "file" },
        { "desktop_play_sound", json::object(), "file", true },
    };
    for (const auto& c : cases) {
        auto bound = commands::bind(*app, c.command, c.args);
        if (c.fails_on.empty()) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // asked of a successful result.
            EXPECT_TRUE(bound) << c.command << " " << c.args << ": " << bound.error();
            continue;
        }
        ASSERT_FALSE(bound) << c.command << " " << c.args;
        const std::string& text = bound.error();
        // The quotes around the key matter. A bare search for device would already match inside
        // the command name desktop_set_device and prove nothing.
        EXPECT_NE(text.find("\"" + c.fails_on + "\""), std::string::npos) << text;
        EXPECT_NE(text.find(c.command), std::string::npos) << text;
        // Checks both directions: an absent key must be reported with these words, and a wrong
        // type must not be.
        EXPECT_EQ(text.find("missing required key") != std::string::npos, c.missing) << text;
    }
    // The table shows only that binding succeeds. This part checks that each text lands under its
    // own key and that the Poller is handed over with them.
    auto set = commands::bind(*app, "desktop_set_device", device);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->texts.at("base"), kOrigin);
    EXPECT_EQ(set->texts.at("device"), kDevice);
    EXPECT_EQ(set->texts.at("secret"), kSecret);
    EXPECT_TRUE(set->poller);
    // Binds false on purpose: the flag has to be stored under its key even when its value is
    // false.
    EXPECT_EQ(
        commands::bind(*app, "desktop_set_autostart", { { "enabled", false } })->flags.at("enabled"), false);
}

TEST_F(Binding, SharedStateComesBeforeKeysAndUnknownNamesAreNotCommands) {
    // Neither Poller nor SoundPlayer registered: the state is named, before any key.
    for (auto command : { "desktop_info", "desktop_set_device", "desktop_clear_device" }) {
        // The empty object also lacks the keys of desktop_set_device, which would be reported as
        // "base". Finding Poller in the text therefore proves that the state is looked up first.
        auto bound = commands::bind(*app, command, json::object());
        ASSERT_FALSE(bound);
        EXPECT_NE(bound.error().find("Poller"), std::string::npos) << bound.error();
    }
    auto sound = commands::bind(*app, "desktop_play_sound", json::object());
    ASSERT_FALSE(sound);
    EXPECT_NE(sound.error().find("SoundPlayer"), std::string::npos) << sound.error();
    // Autostart is optional state: its absence is the command's business, not the binding's.
    EXPECT_TRUE(commands::bind(*app, "desktop_set_autostart", { { "enabled", true } }));

    // Command names match exactly: a different capital or a trailing newline makes another,
    // unknown name.
    for (auto name : { "desktop_nope", "Desktop_info", "desktop_info\n", "" }) {
        auto bound = commands::bind(*app, name, json::object());
        ASSERT_FALSE(bound);
        EXPECT_EQ(bound.error(), bridge::unknown_command_text(name));
    }
}

// The commands against a real Poller and a real device file in a temporary configuration folder.
class Commands : public ::testing::Test {
protected:
    // The variables are set before any command resolves a path, so the files of a test land in its
    // own temporary folder. XDG_CONFIG_HOME is home/config, deliberately distinct from the default
    // home/.config.
    void SetUp() override {
        setenv("HOME", home.path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        // Direct calls receive the Poller as an argument, but dispatch finds it in the AppContext.
        // Both must be the same object for the tests to see what a dispatched command did.
        app->manage(poller);
        // Polls go to a port where nothing listens and stay quiet.
        poller->with_lock([](PollerState& s) { s.tuning.connect_limit = std::chrono::milliseconds(200); });
    }
    // A successful registration leaves a polling task behind, which is cancelled here so that it
    // does not go on polling after the test. The task is null when nothing was registered or the
    // registration was cleared.
    void TearDown() override {
        poller->with_lock([&](PollerState& s) {
            if (s.task)
                s.task->cancel();
        });
    }
    std::string device_file() const {
        return home / ("config/" + std::string(config::kAppId) + "/device.json");
    }
    // Page and base are both the service origin, so the page check passes. A failed ASSERT here
    // leaves only this helper, not the test that called it.
    void register_device(const std::string& device) const {
        ASSERT_TRUE(commands::desktop_set_device(*app, kOrigin, *poller, kOrigin, device, kSecret));
    }

    // Declared first and therefore destroyed last: the temporary folder outlives the fixture's
    // handles on the AppContext and the Poller.
    qtest::TempDir home;
    std::shared_ptr<AppContext> app = std::make_shared<AppContext>(qtest::build_dir());
    std::shared_ptr<Poller> poller = std::make_shared<Poller>();
};

TEST_F(Commands, InfoHasADeviceOnlyForPagesOfTheRegisteredOrigin) {
    auto info = commands::desktop_info(*app, kOrigin, *poller);
    EXPECT_EQ(info.version, quillbay::config::kVersion);
    EXPECT_EQ(info.os, "linux");
    EXPECT_FALSE(info.has_device);
    EXPECT_FALSE(info.autostart); // no autostart service at all

    register_device(kDevice);
    struct Case {
        // The origin of the asking page, or nothing when it has none. The comparison is exact, so
        // the service origin with a slash added does not count as the same.
        std::optional<std::string> origin;
        bool has_device;
    } cases[] = {
        { kOrigin, true },
        { kOrigin + "/", false },
        { "https://localhost:1", false },
        { "null", false },
        { std::nullopt, false },
        { "", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(commands::desktop_info(*app, c.origin, *poller).has_device, c.has_device)
            << c.origin.value_or("(none)");

    // The registration still exists, but it cannot be read through a broken lock. The command
    // answers that there is no device instead of failing.
    break_lock(*poller);
    EXPECT_FALSE(commands::desktop_info(*app, kOrigin, *poller).has_device);
}

TEST_F(Commands, InfoAsksTheAutostartServiceAndTakesFailureAsOff) {
    auto service = std::make_shared<ScriptedAutostart>();
    // The conversion makes manage register the service as AutostartService, the type the commands
    // look for, and not as ScriptedAutostart. The test keeps its own pointer to change the answers
    // afterwards.
    app->manage(std::shared_ptr<AutostartService>(service));
    service->answer = true;
    EXPECT_TRUE(commands::desktop_info(*app, kOrigin, *poller).autostart);
    service->answer = false;
    EXPECT_FALSE(commands::desktop_info(*app, kOrigin, *poller).autostart);
    service->answer = tl::unexpected<std::string>("no se puede saber");
    EXPECT_FALSE(commands::desktop_info(*app, kOrigin, *poller).autostart);
}

TEST_F(Commands, SetDeviceChecksInOrderAndWritesOnlyWhenAllPass) {
    struct Case {
        // These three are what the page sends, and page is the origin it sends them from. Several
        // rows have more than one fault, and the expected text names the one checked first: with a
        // foreign base, device "x", secret "y" and no page, the base is reported.
        std::string base, device, secret;
        std::optional<std::string> page;
        std::string text;
    } cases[] = {
        // Validation comes first, even from a foreign page or from none.
        { "https://evil.example", kDevice, kSecret, "https://evil.example", "Servidor no permitido" },
        { "https://evil.example", "x", "y", std::nullopt, "Servidor no permitido" },
        { kOrigin, "X", kSecret, "null", "Identificador de dispositivo inválido" },
        { kOrigin, kDevice, "corto", "null", "Secreto de dispositivo inválido" },
        // Then the page: a valid registration for this service from any other page is refused.
        { kOrigin, kDevice, kSecret, "https://localhost:1", std::string(commands::kOriginMismatch) },
        { kOrigin, kDevice, kSecret, "null", std::string(commands::kOriginMismatch) },
        { kOrigin, kDevice, kSecret, std::nullopt, std::string(commands::kOriginMismatch) },
        { kOrigin + "/", kDevice, kSecret, kOrigin + "/", std::string(commands::kOriginMismatch) },
    };
    // The rows share one Poller and one folder, so a refused call that left a file or a
    // registration behind would be caught in its own row.
    for (const auto& c : cases) {
        auto done = commands::desktop_set_device(*app, c.page, *poller, c.base, c.device, c.secret);
        ASSERT_FALSE(done) << c.base << " from " << c.page.value_or("(none)");
        EXPECT_EQ(done.error(), c.text) << c.base << " from " << c.page.value_or("(none)");
        EXPECT_FALSE(qtest::exists(device_file()));
        EXPECT_FALSE(registration_of(*poller));
    }

    // Trailing slashes and blanks around the base are the service origin; file and Poller hold it bare.
    ASSERT_TRUE(
        commands::desktop_set_device(*app, kOrigin, *poller, " " + kOrigin + "//\n", kDevice, kSecret));
    auto creds = validate_creds(kOrigin, kDevice, kSecret);
    // Compares whole file contents. The base was sent with a blank in front and two slashes and a
    // newline behind, yet the file must equal the one for the bare origin.
    EXPECT_EQ(qtest::read_file(device_file()), serialize_creds(*creds));
    EXPECT_EQ(registration_of(*poller), std::optional<Creds>(*creds));
}

TEST_F(Commands, SetDeviceThatCannotSaveKeepsTheOldRegistration) {
    register_device(kDevice);
    const std::string stored = qtest::read_file(device_file());
    // Remembered to detect a restarted polling loop, which would show as a different generation.
    uint64_t generation = 0;
    poller->with_lock([&](PollerState& s) { generation = s.generation; });

    // The new file cannot be written: files of this process may not grow past one byte.
    struct rlimit old_limit { };
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Exceeding the file size limit raises SIGXFSZ, whose default action ends the process. With
    // the signal ignored, the write fails with EFBIG instead, which is the error expected below.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = old_limit;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again without privileges.
    tiny.rlim_cur = 1;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    auto done = commands::desktop_set_device(*app, kOrigin, *poller, kOrigin, kOtherDevice, kSecret);
    // Limit and handler go back before the first assertion, because a failed ASSERT returns at
    // once and would leave the rest of the process unable to write files.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), paths::os_error_text(EFBIG));
    // The old contents must survive intact, so a failed save may not have truncated or partly
    // overwritten the stored file.
    EXPECT_EQ(qtest::read_file(device_file()), stored);
    EXPECT_EQ(registration_of(*poller)->device, kDevice);
    poller->with_lock([&](PollerState& s) {
        EXPECT_EQ(s.generation, generation); // the loop was not replaced
        EXPECT_TRUE(s.task && !s.task->finished());
    });
}

TEST_F(Commands, BrokenLockRefusesRegistrationAndSkipsClearing) {
    register_device(kDevice);
    const std::string stored = qtest::read_file(device_file());
    break_lock(*poller);
    // The arguments are valid and the page is the right one, so the broken lock is the only reason
    // left to refuse.
    auto done = commands::desktop_set_device(*app, kOrigin, *poller, kOrigin, kOtherDevice, kSecret);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Estado interno no disponible");
    EXPECT_EQ(qtest::read_file(device_file()), stored);

    // Clearing says nothing and touches nothing.
    commands::desktop_clear_device(*app, *poller);
    EXPECT_EQ(qtest::read_file(device_file()), stored);
}

TEST_F(Commands, ClearForgetsWhateverIsThere) {
    commands::desktop_clear_device(*app, *poller); // nothing registered
    EXPECT_FALSE(qtest::exists(device_file()));
    EXPECT_FALSE(commands::desktop_info(*app, kOrigin, *poller).has_device);

    register_device(kDevice);
    ASSERT_TRUE(qtest::exists(device_file()));
    commands::desktop_clear_device(*app, *poller);
    EXPECT_FALSE(qtest::exists(device_file()));
    EXPECT_FALSE(registration_of(*poller));
    // Clearing also drops the polling task, not just the credentials and the file.
    poller->with_lock([](PollerState& s) { EXPECT_FALSE(s.task); });
}

TEST_F(Commands, SetAutostartReportsWhatTheServiceSays) {
    // No service at all.
    auto absent = commands::desktop_set_autostart(*app, true);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), "El inicio automático no está disponible en esta computadora");
    EXPECT_FALSE(commands::desktop_info(*app, kOrigin, *poller).autostart);

    auto service = std::make_shared<ScriptedAutostart>();
    app->manage(std::shared_ptr<AutostartService>(service));
    struct Case {
        bool enabled;
        // What the service returns for the change, then for the question after it, then what the
        // command must make of the two. When the change fails, its error wins, with a prefix, even
        // though the service would answer true.
        Result<void> change;
        Result<bool> answer;
        Result<bool> expected;
    } cases[] = {
        { true, {}, true, true },
        { false, {}, false, false },
        // The answer after the change is what counts…
        { true, {}, false, false },
        // …and when the question fails, the requested value stands.
        { true, {}, tl::unexpected<std::string>("x"), true },
        { false, {}, tl::unexpected<std::string>("x"), false },
        { true, tl::unexpected<std::string>("Permission denied (os error 13)"), true,
            tl::unexpected<std::string>(
                "No se pudo cambiar el inicio automático: Permission denied (os error 13)") },
        { false, tl::unexpected<std::string>("Read-only file system (os error 30)"), true,
            tl::unexpected<std::string>(
                "No se pudo cambiar el inicio automático: Read-only file system (os error 30)") },
    };
    for (const auto& c : cases) {
        service->change = c.change;
        service->answer = c.answer;
        // Emptied for each row, so the check below sees exactly one request with the requested
        // value. A retry after a failed change, or a change in the other direction, would fail it.
        service->requested.clear();
        EXPECT_EQ(commands::desktop_set_autostart(*app, c.enabled), c.expected) << c.enabled;
        EXPECT_EQ(service->requested, std::vector<bool> { c.enabled });
    }
}

// A real entry in the test's home, each change slowed down so that workers overlap.
struct SlowEntryAutostart : AutostartService {
    autostart::DesktopEntryAutostart entry { {} };
    Result<void> enable() override {
        // The delay keeps one change in progress while the next call arrives. Without it the first
        // would often be over before a second worker started.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return entry.enable();
    }
    Result<void> disable() override {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return entry.disable();
    }
    Result<bool> is_enabled() override { return entry.is_enabled(); }
};

TEST_F(Commands, AutostartCallsSentTogetherAllSucceedAndTheLastOneStays) {
    app->manage<AutostartService>(std::make_shared<SlowEntryAutostart>());
    // Replies may arrive on several threads, so errors and count are guarded by the mutex. Each
    // reply holds a shared pointer, which keeps this alive even if the test gives up waiting and
    // returns first.
    struct Outcomes {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> errors;
        size_t answered = 0;
    };
    auto outcomes = std::make_shared<Outcomes>();
    auto send = [&](bool enabled) {
        bridge::Call c { "desktop_set_autostart", json { { "enabled", enabled } }, kOrigin + "/" };
        bridge::Reply reply = [outcomes](Result<std::string> outcome) {
            std::lock_guard lock(outcomes->mutex);
            if (!outcome)
                outcomes->errors.push_back(outcome.error());
            ++outcomes->answered;
            outcomes->changed.notify_all();
        };
        // True means that the command was accepted, not that it has finished. The result comes
        // later through the reply.
        ASSERT_TRUE(commands::dispatch(*app, c, reply));
    };
    // The entry belongs under .config in HOME, although XDG_CONFIG_HOME points to home/config in
    // these tests.
    const std::string entry = home / ".config/autostart/Quillbay.desktop";
    size_t sent = 0;
    for (int round = 0; round < 50; ++round) {
        // Alternate which of the pair comes last.
        bool last = round % 2 == 0;
        // The two opposite calls go out without waiting in between. In round 0 that is disable
        // then enable, so the entry must exist afterwards; in round 1 it is the reverse.
        send(!last);
        send(last);
        sent += 2;
        std::unique_lock lock(outcomes->mutex);
        // Both counts run on over the rounds: round 0 waits for 2 answers and round 49 for 100.
        // The entry is looked at only once nothing is pending, so the order of the calls alone
        // decides the expected state.
        ASSERT_TRUE(outcomes->changed.wait_for(
            lock, std::chrono::seconds(20), [&] { return outcomes->answered == sent; }));
        EXPECT_EQ(qtest::exists(entry), last) << "round " << round;
    }
    EXPECT_EQ(outcomes->errors, std::vector<std::string> {});
    std::vector<std::string> left;
    // Lists the whole folder and not just the entry, so a temporary file left by one of the 100
    // changes would fail the test too. Round 49 is odd and ends with a disable, hence the empty
    // list.
    for (const auto& e : std::filesystem::directory_iterator(home / ".config/autostart"))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string> {}); // the last change of all was a disable
}

TEST_F(Commands, PlaySoundPassesThePlayersTextsOn) {
    auto [sender, receiver] = audio_queue();
    SoundPlayer player(std::move(sender));
    ASSERT_TRUE(commands::desktop_play_sound(*app, player, "quillbay_campana.wav"));
    // The test holds the receiving end, so nothing is played. The queue must carry the full path
    // of the file under the resource folder, not the bare name, and reading it here empties the
    // queue.
    EXPECT_EQ(receiver.try_recv(), paths::join(qtest::build_dir(), "sounds/quillbay_campana.wav"));
    for (auto file : { "Quillbay_campana.wav", "quillbay_campana", " quillbay_campana.wav", "x.wav" }) {
        auto refused = commands::desktop_play_sound(*app, player, file);
        ASSERT_FALSE(refused) << file;
        EXPECT_EQ(refused.error(), "Sonido desconocido");
    }
    // Nothing more may be waiting: the accepted sound was queued once, and the refused names did
    // not reach the queue.
    EXPECT_EQ(receiver.try_recv(), std::nullopt);

    SoundPlayer without_thread(std::nullopt);
    EXPECT_EQ(commands::desktop_play_sound(*app, without_thread, "quillbay_caja.wav").error(),
        "El reproductor de sonidos no está disponible");
    // Where the resources are cannot be told: the resolver's own text.
    AppContext nowhere("");
    EXPECT_EQ(commands::desktop_play_sound(nowhere, player, "quillbay_caja.wav").error(), "unknown path");
}

// Dispatch: unknown names stay with the bridge, bad arguments are answered at once, the rest run on a
// worker and answer from there.
TEST_F(Commands, DispatchRunsOffTheCallingThreadAndUsesThePageOfTheCall) {
    // Owned jointly by the caller and the reply, so an answer that comes after the wait has timed
    // out still has somewhere to write.
    struct Answer {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<Result<std::string>> outcome;
        std::thread::id thread;
    };
    // Dispatches one command and waits for its answer. Returns the outcome and whether it was
    // delivered on a thread other than the caller's.
    auto call = [&](std::string command, json args, std::optional<std::string> page_url,
                    bool* handled = nullptr) -> std::pair<Result<std::string>, bool> {
        auto answer = std::make_shared<Answer>();
        bridge::Call c { std::move(command), std::move(args), std::move(page_url) };
        bridge::Reply reply = [answer](Result<std::string> outcome) {
            std::lock_guard lock(answer->mutex);
            answer->outcome = std::move(outcome);
            answer->thread = std::this_thread::get_id();
            answer->changed.notify_all();
        };
        bool ok = commands::dispatch(*app, c, reply);
        if (handled)
            *handled = ok;
        // An unknown command is not answered through the reply, so waiting here would just run
        // into the time limit.
        if (!ok)
            return { tl::unexpected<std::string>("not handled"), false };
        // Locked only after dispatch has returned. Bad arguments are answered on this same thread
        // from within dispatch, and the reply takes this mutex, so holding it earlier would
        // deadlock. The predicate covers an answer that is already there before the wait begins.
        std::unique_lock lock(answer->mutex);
        EXPECT_TRUE(answer->changed.wait_for(
            lock, std::chrono::seconds(20), [&] { return answer->outcome.has_value(); }));
        return { answer->outcome.value_or(tl::unexpected<std::string>("no answer")),
            answer->thread != std::this_thread::get_id() };
    };

    // Starts as true so that the expectation passes only if the call really stores false.
    bool handled = true;
    call("desktop_nope", json::object(), kOrigin + "/", &handled);
    EXPECT_FALSE(handled);

    // Bad arguments: answered before any task, on the calling thread.
    auto [bad, bad_elsewhere] = call("desktop_set_autostart", { { "enabled", "true" } }, kOrigin + "/");
    ASSERT_FALSE(bad);
    EXPECT_FALSE(bad_elsewhere);

    // The page is given by a deep URL with path, query and fragment. Registration succeeds only if
    // dispatch reduces it to its origin before the command compares it.
    auto [set, set_elsewhere] = call("desktop_set_device",
        { { "base", kOrigin }, { "device", kDevice }, { "secret", kSecret } }, kOrigin + "/deep/page?x#y");
    // A command without a result of its own answers with the JSON text null.
    EXPECT_EQ(set, Result<std::string>("null"));
    EXPECT_TRUE(set_elsewhere);

    struct Page {
        std::optional<std::string> url;
        bool has_device;
    } pages[] = {
        { kOrigin + "/any/page", true },
        { "https://localhost:1/", false },
        { "quillbay://quillbay.localhost/index.html", false },
        { "about:blank", false },
        { std::nullopt, false },
    };
    for (const auto& p : pages) {
        auto [info, elsewhere] = call("desktop_info", json::object(), p.url);
        ASSERT_TRUE(info);
        // The registration made above is still in place, so the difference between the rows comes
        // from the page URL alone.
        EXPECT_EQ(json::parse(*info)["has_device"], p.has_device) << p.url.value_or("(none)");
        EXPECT_TRUE(elsewhere);
    }
    // The arguments are valid and would replace the device, but the page is of another origin. The
    // refusal reaches the reply with the command's own text unchanged.
    EXPECT_EQ(
        call("desktop_set_device", { { "base", kOrigin }, { "device", kOtherDevice }, { "secret", kSecret } },
            "quillbay://quillbay.localhost/index.html")
            .first,
        Result<std::string>(tl::unexpected<std::string>(std::string(commands::kOriginMismatch))));
    EXPECT_EQ(call("desktop_clear_device", json::object(), kOrigin + "/").first, Result<std::string>("null"));
    EXPECT_FALSE(qtest::exists(device_file()));
}

} // namespace
