// The desktop commands in the real program, called from the stand-in's pages the way the web application
// calls them: results and rejection texts, what they leave in files and in the poll loop, concurrent
// calls, and pages that must get nothing (other origins, frames of other origins).
#include "autostart.h"
#include "bridge.h"
#include "device_store.h"
#include "gobj.h"
#include "paths.h"
#include "quillbay_config.h"
#include "sound.h"
#include "support/desktop_fakes.h"
#include "support/harness.h"
#include "support/page_driver.h"

#include <climits>
#include <cstdlib>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quillbay::bridge::refused_text;

// The base is left out because the tests vary it on its own. Both parts are plain text, ready to
// go into the arguments of desktop_set_device.
struct Registration {
    std::string device, secret;
};

// Gives random credentials, so a device seen in the file or in the poll log can be traced to the
// one registration that sent it. GCharPtr owns the string GLib allocates; the returned struct
// holds its own copy.
Registration fresh_registration() {
    quillbay::GCharPtr uuid(g_uuid_string_random());
    std::string secret;
    // The upper bound of g_random_int_range is exclusive: the draw is 0 to 63, which matches the
    // 26 + 26 + 10 + 2 = 64 characters of the alphabet.
    for (int i = 0; i < 24; ++i)
        secret
            += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[g_random_int_range(0, 64)];
    return { uuid.get(), secret };
}

// The outcome the driver reports when a promise rejects. Comparing with it checks the exact text
// and also that the page caught a plain string, not an Error object.
json rejected(const std::string& text) {
    return { { "err", text }, { "type", "string" } };
}
// A successful call whose value is null. The nested braces become a JSON object because the inner
// pair starts with a string; rejected() relies on the same rule.
const json kNull = { { "ok", nullptr } };

class CommandsInProgram : public ::testing::Test {
protected:
    // The skip leaves the pointers null and the test body unrun, but TearDown still runs. A page
    // that does not appear is a fatal failure, which also keeps the body from running without a
    // page to call from.
    void SetUp() override {
        if (!qtest::Standin::available())
            GTEST_SKIP() << "this build's service origin is not the local stand-in";
        standin = std::make_unique<qtest::Standin>();
        standin->set_mode("front", "driver");
        driver = std::make_unique<qtest::PageDriver>(*standin);
        notifications = std::make_unique<qtest::FakeNotifications>(bus.connection());
        watcher = std::make_unique<qtest::FakeWatcher>(bus.connection());
        program
            = std::make_unique<qtest::Process>(std::vector<std::string> { qtest::build_dir() + "/quillbay" },
                qtest::program_env(home, x.display(), bus.address()), logs.path());
        ASSERT_TRUE(driver->wait_for_page("top")) << program->err();
    }
    // program is null when SetUp skipped or failed before starting it.
    void TearDown() override {
        if (program)
            program->terminate();
    }

    // These paths lie in the temporary home that the program gets through its environment. The
    // registration sits in the application's own folder, the autostart entry in the folder shared
    // by the desktop's programs.
    std::string config_dir() const { return home / (".config/" + std::string(quillbay::config::kAppId)); }
    std::string device_file() const { return config_dir() + "/device.json"; }
    std::string autostart_entry() const { return home / ".config/autostart/Quillbay.desktop"; }

    // Returns the whole outcome, so callers can compare it with either kNull or rejected(...).
    json set_device(const std::string& base, const Registration& r) const {
        return driver->invoke(
            "desktop_set_device", { { "base", base }, { "device", r.device }, { "secret", r.secret } });
    }
    // If the call was rejected this is a null value; indexing it gives null again, so a comparison
    // with true or false fails in the test and does not throw.
    json info() const { return driver->invoke("desktop_info").value("ok", json()); }

    // The device of every pending-notices request since the last reset.
    std::vector<std::string> polled_devices() const {
        // Parsing runs without exceptions, and an answer that is not an object with "requests"
        // gives an empty list. A logged request without a device still counts, as "", so it shows
        // up in the comparisons below.
        auto log = json::parse(standin->control("GET", "/pending/log"), nullptr, false);
        std::vector<std::string> out;
        if (log.is_object() && log.contains("requests"))
            for (const auto& r : log["requests"])
                out.push_back(r.value("device", ""));
        return out;
    }
    void reset_poll_log() const { standin->control("POST", "/pending/reset"); }

    // Lets a replaced loop's last request land, then watches the polls for `window` (longer than one
    // six-second round) and gives the devices they carried.
    std::vector<std::string> polls_after_settling(std::chrono::seconds window = 14s) const {
        // The two seconds come before the reset so that a request already on its way is wiped from
        // the log and not blamed on the new state. The default window of 14 s then spans two
        // six-second rounds with 2 s to spare; a call takes about 16 s.
        qtest::pump_for(2s);
        reset_poll_log();
        qtest::pump_for(window);
        return polled_devices();
    }

    // Gives "" when the file is missing or is not a JSON object, which matches no generated
    // device.
    std::string stored_device() const {
        auto parsed = json::parse(qtest::read_file(device_file()), nullptr, false);
        return parsed.is_object() ? parsed.value("device", "") : "";
    }

    qtest::Xvfb x;
    qtest::PrivateBus bus;
    qtest::TempDir home, logs;
    std::unique_ptr<qtest::Standin> standin;
    std::unique_ptr<qtest::PageDriver> driver;
    std::unique_ptr<qtest::FakeNotifications> notifications;
    std::unique_ptr<qtest::FakeWatcher> watcher;
    std::unique_ptr<qtest::Process> program;
};

TEST_F(CommandsInProgram, EveryCommandWorksFromTheServicePage) {
    const std::string origin = standin->origin();
    // The page's first call went out while it was still being parsed.
    const std::string version(quillbay::config::kVersion);
    EXPECT_EQ(driver->value("return await window.early;"),
        json({ { "ok",
            { { "version", version }, { "os", "linux" }, { "autostart", false },
                { "has_device", false } } } }));
    // Members in their order, compactly: the page sees them as the program wrote them.
    EXPECT_EQ(driver->value("return JSON.stringify(await window.__QUILLBAY__.invoke('desktop_info', {}));"),
        R"({"version":")" + version + R"(","os":"linux","autostart":false,"has_device":false})");

    // Autostart on: the entry names this program; twice leaves one entry; off removes it.
    char exe[PATH_MAX];
    ASSERT_NE(realpath((qtest::build_dir() + "/quillbay").c_str(), exe), nullptr);
    const std::vector<std::string> args = { "--autostart" };
    const std::string entry = quillbay::autostart::entry_text("Quillbay", exe, args);
    EXPECT_EQ(driver->invoke("desktop_set_autostart", { { "enabled", true } }),
        json({ { "ok", { { "autostart", true } } } }));
    EXPECT_EQ(qtest::read_file(autostart_entry()), entry);
    EXPECT_EQ(driver->invoke("desktop_set_autostart", { { "enabled", true } }),
        json({ { "ok", { { "autostart", true } } } }));
    EXPECT_EQ(qtest::read_file(autostart_entry()), entry);
    EXPECT_EQ(info()["autostart"], true);
    EXPECT_EQ(driver->invoke("desktop_set_autostart", { { "enabled", false } }),
        json({ { "ok", { { "autostart", false } } } }));
    EXPECT_FALSE(qtest::exists(autostart_entry()));
    EXPECT_EQ(driver->invoke("desktop_set_autostart", { { "enabled", false } }),
        json({ { "ok", { { "autostart", false } } } }));
    EXPECT_EQ(info()["autostart"], false);

    for (auto file : quillbay::SOUND_FILES)
        EXPECT_EQ(driver->invoke("desktop_play_sound", { { "file", std::string(file) } }), kNull) << file;

    // Register: the file holds it, desktop_info sees it, and polling starts at once with it.
    auto a = fresh_registration();
    EXPECT_EQ(set_device(origin, a), kNull);
    auto creds = quillbay::validate_creds(origin, a.device, a.secret);
    ASSERT_TRUE(creds);
    EXPECT_EQ(qtest::read_file(device_file()), quillbay::serialize_creds(*creds));
    EXPECT_EQ(info()["has_device"], true);
    EXPECT_TRUE(qtest::wait_until(
        [&] {
            auto polled = polled_devices();
            return std::find(polled.begin(), polled.end(), a.device) != polled.end();
        },
        30s));

    // Forget: file gone, no registration, no more polls. Forgetting again is fine.
    EXPECT_EQ(driver->invoke("desktop_clear_device"), kNull);
    EXPECT_FALSE(qtest::exists(device_file()));
    EXPECT_EQ(info()["has_device"], false);
    EXPECT_EQ(driver->invoke("desktop_clear_device"), kNull);
    EXPECT_TRUE(polls_after_settling().empty());
    EXPECT_EQ(program->err().find("[avisos]"), std::string::npos) << program->err();
}

// Registration a is the baseline: after each refusal its file must be unchanged byte for byte, and
// afterwards its device must be the one still polled. An accepted registration at the end shows
// that the loop does switch.
TEST_F(CommandsInProgram, RefusedRegistrationsLeaveFileAndPollingAlone) {
    const std::string origin = standin->origin();
    auto a = fresh_registration();
    ASSERT_EQ(set_device(origin, a), kNull);
    const std::string stored = qtest::read_file(device_file());
    // Valid in itself, so a case that borrows its fields from here fails for the one field it
    // spoils.
    auto good = fresh_registration();

    // The base must be the service origin itself; even "/app" after it is refused. The first bad
    // device differs in its capital letters, the second in its third group, which starts with 1
    // where a random UUID has 4. The longer bad secret has 22 characters, of which just "=" lies
    // outside the alphabet used above.
    struct Case {
        std::string base, device, secret, text;
    } cases[] = {
        { "https://evil.example", good.device, good.secret, "Servidor no permitido" },
        { standin->second_origin(), good.device, good.secret, "Servidor no permitido" },
        { origin + "/app", good.device, good.secret, "Servidor no permitido" },
        { "", good.device, good.secret, "Servidor no permitido" },
        { origin, "F0E1D2C3-B4A5-4697-8899-AABBCCDDEEFF", good.secret,
            "Identificador de dispositivo inválido" },
        { origin, "f0e1d2c3-b4a5-1697-8899-aabbccddeeff", good.secret,
            "Identificador de dispositivo inválido" },
        { origin, good.device, "corto", "Secreto de dispositivo inválido" },
        { origin, good.device, "con=signo_de_igual_000", "Secreto de dispositivo inválido" },
        // Every field wrong: the server is named, never the page.
        { "https://evil.example", "x", "y", "Servidor no permitido" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(driver->invoke("desktop_set_device",
                      { { "base", c.base }, { "device", c.device }, { "secret", c.secret } }),
            rejected(c.text))
            << c.base << " " << c.device << " " << c.secret;
        // Read again after each case, so a failure points at the case that touched the file.
        EXPECT_EQ(qtest::read_file(device_file()), stored);
    }

    // The file cannot be written: the system's text, the old file and the old loop stay.
    if (geteuid() != 0) {
        // Root ignores permission bits, hence the check around this block. Mode 0500 still allows
        // entering and reading the folder, and device.json itself keeps its mode; what fails is
        // creating a new entry beside it, so EACCES shows that saving goes through a new file.
        ASSERT_EQ(chmod(config_dir().c_str(), 0500), 0);
        EXPECT_EQ(set_device(origin, good), rejected(quillbay::paths::os_error_text(EACCES)));
        // Restored before the last registration of this test, which has to write here.
        chmod(config_dir().c_str(), 0700);
        EXPECT_EQ(qtest::read_file(device_file()), stored);
        EXPECT_EQ(info()["has_device"], true);
    }
    auto polled = polls_after_settling();
    EXPECT_FALSE(polled.empty());
    // The set folds repeated polls into one, so equality means that no other device, not even an
    // empty one, appeared. The check for emptiness before it shows that the loop is still alive.
    EXPECT_EQ(std::set<std::string>(polled.begin(), polled.end()), std::set<std::string> { a.device });

    // The service origin with trailing slashes is the service origin; the file keeps it bare.
    EXPECT_EQ(set_device(origin + "///", good), kNull);
    auto creds = quillbay::validate_creds(origin, good.device, good.secret);
    ASSERT_TRUE(creds);
    EXPECT_EQ(qtest::read_file(device_file()), quillbay::serialize_creds(*creds));
    // By now the loop for a must have been replaced: one more poll with its device after settling
    // would make the set differ.
    polled = polls_after_settling();
    EXPECT_FALSE(polled.empty());
    EXPECT_EQ(std::set<std::string>(polled.begin(), polled.end()), std::set<std::string> { good.device });
}

// The arguments are well-formed JSON but do not fit the command. The rejection has to name both
// the key and the command, and the command must not have run.
TEST_F(CommandsInProgram, BadArgumentsAndUnknownNamesAreRefusedByTheBridge) {
    auto r = fresh_registration();
    struct Case {
        std::string command;
        json args;
        std::vector<std::string> mentions; // the rejection names these
        // A key that is absent and a value of the wrong type give different texts. A null device
        // is present but wrong, so this is false; "Enabled" does not match "enabled", so that key
        // is missing and this is true. Neither 1 nor "true" is converted to a boolean.
        bool missing; // and says "missing required key"
    } cases[] = {
        { "desktop_set_device", { { "base", standin->origin() }, { "device", r.device } },
            { "secret", "desktop_set_device" }, true },
        { "desktop_set_device", json::object(), { "base", "desktop_set_device" }, true },
        { "desktop_set_device", { { "base", 5 }, { "device", r.device }, { "secret", r.secret } },
            { "base", "desktop_set_device" }, false },
        { "desktop_set_device",
            { { "base", standin->origin() }, { "device", nullptr }, { "secret", r.secret } },
            { "device", "desktop_set_device" }, false },
        { "desktop_set_autostart", { { "enabled", "true" } }, { "enabled", "desktop_set_autostart" }, false },
        { "desktop_set_autostart", { { "enabled", 1 } }, { "enabled", "desktop_set_autostart" }, false },
        { "desktop_set_autostart", { { "Enabled", true } }, { "enabled", "desktop_set_autostart" }, true },
        { "desktop_play_sound", json::object(), { "file", "desktop_play_sound" }, true },
        { "desktop_play_sound", { { "file", json::array({ "quillbay_caja.wav" }) } },
            { "file", "desktop_play_sound" }, false },
    };
    for (const auto& c : cases) {
        auto outcome = driver->invoke(c.command, c.args);
        // Fatal, because the next line needs "err" to be a string: on a successful outcome the
        // conversion would throw.
        ASSERT_EQ(outcome.value("type", ""), "string") << c.command << " " << c.args << " → " << outcome;
        std::string text = outcome["err"];
        for (const auto& word : c.mentions)
            EXPECT_NE(text.find(word), std::string::npos) << text;
        // Checked both ways: the phrase must appear when a key is missing and must not appear for
        // a wrong type.
        EXPECT_EQ(text.find("missing required key") != std::string::npos, c.missing) << text;
    }
    // Nothing ran.
    EXPECT_FALSE(qtest::exists(device_file()));
    // A value such as 1 or "true" taken for true would have left an entry here.
    EXPECT_FALSE(qtest::exists(autostart_entry()));

    // Other members are ignored.
    EXPECT_EQ(
        driver->invoke("desktop_play_sound", { { "file", "quillbay_caja.wav" }, { "volume", 3 } }), kNull);

    // The names are given back unchanged in the text. The empty one is still a string, so it is
    // answered as an unknown command and not as a malformed call.
    for (std::string name : { "desktop_nope", "desktop_Info", "DESKTOP_INFO", "desktop_info ",
             "plugin:window|close", "plugin:path|resolve_directory", "" })
        EXPECT_EQ(driver->invoke(name), rejected(quillbay::bridge::unknown_command_text(name))) << name;

    // Names outside the catalogue, letter case and blanks included, are not sounds.
    for (std::string file : { "QUILLBAY_CAJA.wav", "Quillbay_caja.wav", "quillbay_caja", " quillbay_caja.wav",
             "quillbay_caja.wav ", "../sounds/quillbay_caja.wav", "nope.wav", "" })
        EXPECT_EQ(driver->invoke("desktop_play_sound", { { "file", file } }), rejected("Sonido desconocido"))
            << file;
}

TEST_F(CommandsInProgram, ADeeplyNestedCallIsRefusedAndTheProgramLives) {
    // 200,000 levels, a 400 KB text, sent by a script of the service's top document. The page's own
    // JSON.stringify gives up long before, so the script writes the call's text itself, as any page can.
    auto deep = driver->run(R"JS(
const depth = 200000;
const detail = '{"id":"hondo","command":"desktop_info","args":' + "[".repeat(depth) + "]".repeat(depth) + "}";
const reply = new Promise((resolve) => document.addEventListener(")JS"
        + std::string(quillbay::bridge::kReplyEvent) + R"JS(", (e) => {
  const m = JSON.parse(e.detail);
  if (m.id === "hondo") resolve(m.reply);
}));
document.dispatchEvent(new CustomEvent(")JS"
        + std::string(quillbay::bridge::kCallEvent) + R"JS(", { detail }));
return await reply;
)JS");
    ASSERT_TRUE(deep.value("ok", false)) << deep.dump() << program->err();
    EXPECT_EQ(deep["value"], json({ { "ok", false }, { "error", quillbay::bridge::kMalformedCall } }));
    EXPECT_TRUE(program->running()) << program->err();
    // Nesting that real arguments could have still goes through to the command.
    auto shallow = driver->value(R"JS(
const args = JSON.parse('{"a":' + "[".repeat(100) + "]".repeat(100) + "}");
return (await window.__QUILLBAY__.invoke("desktop_info", args)).os;
)JS");
    EXPECT_EQ(shallow, "linux");
    EXPECT_EQ(info().value("os", ""), "linux");
}

TEST_F(CommandsInProgram, AutostartCallsSentTogetherAllSucceedAndTheLastOneStays) {
    // Fifty pairs, each sent at once; which of the two comes last alternates.
    for (int round = 0; round < 50; ++round) {
        bool last = round % 2 == 1;
        auto both = driver->value(std::string(R"JS(
const answers = await Promise.allSettled([
  window.__QUILLBAY__.invoke("desktop_set_autostart", { enabled: )JS")
            + (last ? "false" : "true") + R"JS( }),
  window.__QUILLBAY__.invoke("desktop_set_autostart", { enabled: )JS"
            + (last ? "true" : "false") + R"JS( })]);
return answers.map((a) => a.status === "fulfilled" ? a.value.autostart : "rechazo: " + a.reason);
)JS");
        ASSERT_EQ(both, json({ !last, last })) << "round " << round;
        ASSERT_EQ(qtest::exists(autostart_entry()), last) << "round " << round;
    }
    EXPECT_FALSE(qtest::has_temporary(autostart_entry()));
}

TEST_F(CommandsInProgram, AutostartThatCannotChangeSaysWhy) {
    // With -p this succeeds whether or not the program has already made the folder.
    qtest::capture({ "mkdir", "-p", home / ".config" });
    // An ordinary file now stands where the folder should be, so any path through it fails with
    // ENOTDIR, for root as well.
    qtest::write_file(home / ".config/autostart", "no es una carpeta");
    EXPECT_EQ(driver->invoke("desktop_set_autostart", { { "enabled", true } }),
        rejected("No se pudo cambiar el inicio automático: " + quillbay::paths::os_error_text(ENOTDIR)));
    EXPECT_EQ(info()["autostart"], false);
    // Turning off what cannot be on succeeds.
    EXPECT_EQ(driver->invoke("desktop_set_autostart", { { "enabled", false } }),
        json({ { "ok", { { "autostart", false } } } }));
}

// Either registration may win, so the test does not ask which. It asks that the file and the
// polling agree on one of the two.
TEST_F(CommandsInProgram, TwoQuickRegistrationsEndWithOneAgreeingLoop) {
    auto a = fresh_registration(), b = fresh_registration();
    // Both calls are started before either is awaited. The values go between single quotes
    // unescaped, which works because neither a UUID nor the secret's alphabet contains a quote or
    // a backslash.
    std::string call = "const base = location.origin; return await Promise.all(["
                       "call('desktop_set_device', { base, device: '"
        + a.device + "', secret: '" + a.secret
        + "' }),"
          "call('desktop_set_device', { base, device: '"
        + b.device + "', secret: '" + b.secret + "' })]);";
    EXPECT_EQ(driver->value(call), json::array({ kNull, kNull }));

    // Read after both calls have answered, so the file is expected to be in its final state.
    std::string stored = stored_device();
    ASSERT_TRUE(stored == a.device || stored == b.device) << qtest::read_file(device_file());
    EXPECT_EQ(info()["has_device"], true);
    auto polled = polls_after_settling();
    EXPECT_FALSE(polled.empty());
    EXPECT_EQ(std::set<std::string>(polled.begin(), polled.end()), std::set<std::string> { stored });
}

TEST_F(CommandsInProgram, StormOfRegistrationsAndClearsEndsConsistent) {
    // Fifty calls at once: two registrations of fresh devices for every clear.
    json devices = json::array();
    for (int i = 0; i < 50; ++i) {
        auto r = fresh_registration();
        devices.push_back({ { "device", r.device }, { "secret", r.secret } });
    }
    std::string storm = "const devices = " + devices.dump()
        + ";"
          "const all = devices.map((d, i) => i % 3 == 2 ? call('desktop_clear_device', {})"
          "  : call('desktop_set_device', { base: location.origin, device: d.device, secret: d.secret }));"
          "return await Promise.all(all);";
    json outcomes = driver->value(storm);
    ASSERT_EQ(outcomes.size(), 50u);
    for (const auto& o : outcomes)
        EXPECT_EQ(o, kNull);

    // Whatever won, the file, the Poller and the loop say the same.
    auto polled = polls_after_settling();
    if (qtest::exists(device_file())) {
        std::string stored = stored_device();
        EXPECT_EQ(info()["has_device"], true);
        EXPECT_FALSE(polled.empty());
        EXPECT_EQ(std::set<std::string>(polled.begin(), polled.end()), std::set<std::string> { stored });
    } else {
        EXPECT_EQ(info()["has_device"], false);
        EXPECT_TRUE(polled.empty()) << polled.size() << " polls without a registration";
    }
    EXPECT_FALSE(qtest::has_temporary(device_file()));
}

// The main page belongs to the service while a frame inside it does not. The probe tries several
// ways to reach the bridge from that frame, and then the files, desktop_info and the poll log are
// checked for effects.
TEST_F(CommandsInProgram, FramesOfOtherOriginsRegisterNothingAndLearnNothing) {
    ASSERT_EQ(driver->value("const f = document.createElement('iframe');"
                            "f.src = "
                  + json(standin->second_origin() + "/driver?who=frame").dump()
                  + ";"
                    "document.body.appendChild(f); return true;"),
        true);
    ASSERT_TRUE(driver->wait_for_page("frame"));

    auto r = fresh_registration();
    // json::array is needed: a plain list of pairs that each start with a string would become an
    // object, and the script's loop over [command, args] needs a list. The registration is valid,
    // so a call that got through would leave a file.
    json calls = json::array({
        { "desktop_set_device",
            { { "base", standin->origin() }, { "device", r.device }, { "secret", r.secret } } },
        { "desktop_set_autostart", { { "enabled", true } } },
        { "desktop_info", json::object() },
        { "desktop_play_sound", { { "file", "quillbay_sirena.wav" } } },
    });
    // Gathers its findings in one object: the global, the message handlers, access to the parent,
    // and the number of reply events. Reading a property of a parent of another origin throws,
    // even under typeof, so "blocked" is the expected result there and not "undefined".
    std::string probe = "const calls = " + calls.dump()
        + ";"
          "const seen = { global: typeof window."
        + std::string(quillbay::bridge::kGlobalName)
        + ", replies: 0 };"
          "const handlers = (window.webkit && window.webkit.messageHandlers) || {};"
          "seen.handlers = Object.getOwnPropertyNames(handlers);"
          "seen.named = ['quillbay', 'quillbay-bridge', 'ipc', '__QUILLBAY__'].map(n => typeof handlers[n]);"
          "try { seen.parent = typeof parent."
        + std::string(quillbay::bridge::kGlobalName)
        + "; } catch (e) { seen.parent = 'blocked'; }"
          "try { parent.document.title; seen.parentDocument = 'reached'; } catch (e) { seen.parentDocument = "
          "'blocked'; }"
          "document.addEventListener('"
        + std::string(quillbay::bridge::kReplyEvent)
        + "', () => seen.replies++);"
          "for (const [command, args] of calls) {"
          "  const detail = JSON.stringify({ id: 1, command, args });"
          "  document.dispatchEvent(new CustomEvent('"
        + std::string(quillbay::bridge::kCallEvent)
        + "', { detail }));"
          "  top.postMessage(detail, '*');"
          "  for (const name of seen.handlers) { try { await handlers[name].postMessage(detail); } catch (e) "
          "{} }"
          "}"
          // Longer than a call may wait for its key.
          "await new Promise(done => setTimeout(done, 12000));"
          "return seen;";
    json seen = driver->value(probe, "frame");
    EXPECT_EQ(seen["global"], "undefined");
    EXPECT_EQ(seen["handlers"], json::array());
    EXPECT_EQ(seen["named"], json::array({ "undefined", "undefined", "undefined", "undefined" }));
    EXPECT_EQ(seen["parent"], "blocked");
    EXPECT_EQ(seen["parentDocument"], "blocked");
    EXPECT_EQ(seen["replies"], 0);

    EXPECT_FALSE(qtest::exists(device_file()));
    EXPECT_FALSE(qtest::exists(autostart_entry()));
    // Asked from the service's own page, which also shows that it can still call after the probe.
    EXPECT_EQ(info()["has_device"], false);
    // The log is never reset in this test, so it covers the probe's twelve seconds, the length of
    // two polling rounds.
    EXPECT_TRUE(polled_devices().empty());
}

TEST_F(CommandsInProgram, PagesOfOtherOriginsGetNoCommand) {
    // The timer lets the script return its value to the driver before the navigation takes the
    // page away; the other navigations started from a timer rely on this too.
    ASSERT_EQ(driver->value("setTimeout(() => { location.href = "
                  + json(standin->second_origin() + "/driver?who=other").dump() + "; }, 100); return true;"),
        true);
    ASSERT_TRUE(driver->wait_for_page("other")) << program->err();
    // Makes sure that the calls below really come from the other origin.
    EXPECT_EQ(driver->value("return location.origin;", "other"), standin->second_origin());
    auto r = fresh_registration();
    std::pair<std::string, json> calls[] = {
        { "desktop_info", json::object() },
        { "desktop_set_device",
            { { "base", standin->origin() }, { "device", r.device }, { "secret", r.secret } } },
        { "desktop_clear_device", json::object() },
        { "desktop_set_autostart", { { "enabled", true } } },
        { "desktop_play_sound", { { "file", "quillbay_caja.wav" } } },
        { "desktop_nope", json::object() },
    };
    // The unknown desktop_nope gets the same refusal as the real commands, so the page cannot find
    // out which ones exist.
    for (const auto& [command, args] : calls)
        EXPECT_EQ(driver->invoke(command, args, "other"), rejected(refused_text(command))) << command;
    EXPECT_FALSE(qtest::exists(device_file()));
    EXPECT_FALSE(qtest::exists(autostart_entry()));
    EXPECT_TRUE(polled_devices().empty());
}

TEST_F(CommandsInProgram, AddressesTheEngineLoadsKeepTheirCommands) {
    const std::string origin = standin->origin();
    // Gives "" when the call is rejected, so the comparison with "linux" fails and does not throw.
    auto answers = [&](const std::string& who) {
        return driver->invoke("desktop_info", json::object(), who).value("ok", json()).value("os", "");
    };
    // A fragment that escapes a byte which is not UTF-8, as escape("ñ") writes it.
    EXPECT_EQ(driver->value("location.href = '/#%F1'; return location.href;"), origin + "/#%F1");
    EXPECT_EQ(answers("top"), "linux");
    // A bare "%", reached by script and by a link. It stands after the "#" because the stand-in's HTTP
    // server answers 400 to a request whose own address holds one; to the program's parser the place makes
    // no difference.
    ASSERT_EQ(
        driver->value("setTimeout(() => { location.href = '/?who=script#q=50%'; }, 1000); return true;"),
        true);
    ASSERT_TRUE(driver->wait_for_page("script", 60s)) << program->err();
    // Confirms that the engine kept the bare "%" as written. Had it been escaped on the way, the
    // call below would no longer test such an address.
    EXPECT_EQ(driver->value("return location.href;", "script"), origin + "/?who=script#q=50%");
    EXPECT_EQ(answers("script"), "linux");
    ASSERT_EQ(driver->value("const a = document.createElement('a'); a.href = '/?who=link#q=50%';"
                            "document.body.append(a); setTimeout(() => a.click(), 1000); return true;",
                  "script"),
        true);
    ASSERT_TRUE(driver->wait_for_page("link", 60s)) << program->err();
    EXPECT_EQ(driver->value("return location.href;", "link"), origin + "/?who=link#q=50%");
    EXPECT_EQ(answers("link"), "linux");
}

// The service's origin alone is not enough: a blob document shares it but is refused, before and
// during its navigation to a real service page. That page gets an answer once it has arrived.
TEST_F(CommandsInProgram, ADocumentLeavingForTheServiceGetsNoCommandOnTheWay) {
    const std::string origin = standin->origin();
    auto r = fresh_registration();
    // The registration is valid, so the refusal of it can only be due to the page that sends it.
    json params = { { "origin", origin },
        { "registration", { { "base", origin }, { "device", r.device }, { "secret", r.secret } } } };
    // A document of the service's own making but not at the service's address: it starts a navigation to
    // a service page that takes seconds to answer and calls while the navigation is under way. Its
    // loads stop once the navigation starts, so it keeps what it saw in the origin's storage, where the
    // page it goes to reads it.
    const std::string blob_main = R"JS(async function (p) {
  const call = async (command, args) => {
    try { return { ok: await window.__QUILLBAY__.invoke(command, args) }; }
    catch (e) { return { err: String(e), type: typeof e }; }
  };
  const out = { href: location.href, here: await call("desktop_info", {}), leaving: [] };
  const keep = () => localStorage.setItem("blob-outcome", JSON.stringify(out));
  keep();
  location.href = p.origin + "/driver?who=arrived&delay_ms=6000";
  for (let i = 0; i < 8; i++) {
    await new Promise(done => setTimeout(done, 250));
    out.leaving.push(await call("desktop_info", {}));
    keep();
  }
  out.register = await call("desktop_set_device", p.registration);
  keep();
})JS";
    // Storage is cleared first so that the result read later comes from this run. dump() turns the
    // function's source into a quoted script literal, and the text around it makes the document
    // call it with params. The closing script tag is split in two so that it never appears whole
    // in the driver's script.
    ASSERT_EQ(driver->value("localStorage.clear();"
                            "const html = '<!doctype html><meta charset=utf-8><p>blob</p><script>(' + "
                  + json(blob_main).dump() + " + ')(' + JSON.stringify(" + params.dump()
                  + ") + ')</' + 'script>';"
                    "setTimeout(() => { location.href = URL.createObjectURL(new Blob([html], { type: "
                    "'text/html' })); }, 1000);"
                    "return true;"),
        true);
    // The eight rounds of 250 ms take at least 2 s, well inside the 6 s the target page is told to
    // wait, so the calls fall while the navigation is pending.
    ASSERT_TRUE(driver->wait_for_page("arrived", 90s)) << program->err();
    auto stored = driver->value("return localStorage.getItem('blob-outcome');", "arrived");
    // getItem gives null if the blob document never stored anything, and parsing that as text
    // would throw.
    ASSERT_TRUE(stored.is_string()) << stored;
    json out = json::parse(stored.get<std::string>(), nullptr, false);
    // Shows that the calls were made from the blob address and not from a page that had already
    // moved on.
    EXPECT_TRUE(out.value("href", "").starts_with("blob:" + origin + "/")) << out;
    EXPECT_EQ(out["here"], rejected(refused_text("desktop_info")));
    // Every call made while the navigation was under way was refused, and there were some.
    ASSERT_TRUE(out["leaving"].is_array()) << out;
    // Without a minimum, an empty list would pass the loop below unnoticed.
    EXPECT_GE(out["leaving"].size(), 2u) << out;
    for (const auto& leaving : out["leaving"])
        EXPECT_EQ(leaving, rejected(refused_text("desktop_info")));
    // Stored in the last step of the script. If the page was replaced before that, the member is
    // missing, reads as null and fails here.
    EXPECT_EQ(out["register"], rejected(refused_text("desktop_set_device")));
    EXPECT_FALSE(qtest::exists(device_file()));

    // The service page it went to gets its commands once it is there.
    EXPECT_EQ(driver->invoke("desktop_info", json::object(), "arrived").value("ok", json()).value("os", ""),
        "linux");
}
} // namespace
