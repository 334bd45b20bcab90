// The poll loop against the stand-in service, with the delays shortened: a loop "second" lasts 20 ms and
// every wait the loop chooses is recorded, so back-off series are checked exactly without timing anything.
#include "app_context.h"
#include "device_store.h"
#include "paths.h"
#include "poller.h"
#include "quillbay_config.h"
#include "registration.h"
#include "support/desktop_fakes.h"
#include "support/harness.h"
#include "support/stderr_capture.h"

#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quillbay::Creds;

// Two registrations, A and B. The request log gives the device of each request, which is how the
// tests tell whose loop sent it.
const std::string kDeviceA = "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b";
const std::string kSecretA = "AbCdEfGh_ij-KLmn0123";
const std::string kDeviceB = "00000000-0000-4000-a000-000000000001";
const std::string kSecretB = "ZZZZZZZZZZZZZZZZZZZZZZZZ";

// One private bus with a recording notification server and one stand-in service for the whole program;
// the bus address is set before anything opens the session bus.
struct World {
    qtest::TempDir home;
    std::unique_ptr<qtest::PrivateBus> bus;
    std::unique_ptr<qtest::FakeNotifications> notifications;
    std::unique_ptr<qtest::Standin> standin;
};
World* world = nullptr;

class WorldEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        world = new World;
        // Both variables point into a temporary folder before any AppContext is made, which keeps
        // the saved registration out of the user's own configuration.
        setenv("HOME", world->home.path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", (world->home / "config").c_str(), 1);
        world->bus = std::make_unique<qtest::PrivateBus>();
        setenv("DBUS_SESSION_BUS_ADDRESS", world->bus->address().c_str(), 1);
        world->notifications = std::make_unique<qtest::FakeNotifications>(world->bus->connection());
        if (qtest::Standin::available())
            world->standin = std::make_unique<qtest::Standin>();
    }
    // The world stays until the process ends: loops and notification jobs may still be finishing.
};
// Registers the environment while globals are initialised, ahead of the test run; gtest then owns
// it and calls SetUp before the first test. The variable exists only to make that call happen.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new WorldEnvironment);

// Percent-encodes a text for use as a query value, so that braces, quotes and ampersands in the
// JSON cannot break the URL. UTF-8 letters are left as they are.
std::string escape(const std::string& s) {
    quillbay::GCharPtr e(g_uri_escape_string(s.c_str(), nullptr, TRUE));
    return e.get();
}

struct Answer {
    unsigned status = 200;
    std::string body = R"({"items":[]})";
    unsigned delay_ms = 0;
    bool hang = false;
    std::string location;
    uint64_t stream_bytes = 0; // a notice with a title this long, streamed by the stand-in
    bool declared = false; // with its length declared
    json to_json() const {
        return { { "status", status }, { "body", body }, { "delay_ms", delay_ms }, { "hang", hang },
            { "location", location }, { "stream_bytes", stream_bytes }, { "declared", declared } };
    }
};
Answer status(unsigned s) {
    return Answer { s, "", 0, false, "" };
}
Answer body(std::string b) {
    return Answer { 200, std::move(b), 0, false, "" };
}

// Each test gets its own context and poller, while the service and the notification server are
// shared. The usual path is to script the answers, start a registration, wait until its loop has
// chosen enough waits, and then compare the waits, the request log and the notifications.
class PollLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping leaves app null, which TearDown has to allow for.
        if (!world->standin)
            GTEST_SKIP() << "this build's service origin is not the local stand-in";
        // Clears what an earlier test left in the shared service and notification server, since
        // the tests count requests and notifications from zero.
        control("/pending/reset");
        world->notifications->clear();
        app = std::make_shared<quillbay::AppContext>(qtest::build_dir());
        app->manage(std::make_shared<quillbay::Poller>());
        poller()->with_lock([&](quillbay::PollerState& s) {
            s.tuning.second = 20ms;
            // Called by the loop when it has chosen a wait, before that wait has passed. The loop
            // does not run on the test's thread, hence the mutex.
            s.tuning.on_wait = [this](uint64_t generation, unsigned seconds) {
                std::lock_guard lock(mutex);
                waits.emplace_back(generation, seconds);
            };
        });
        // The home folder is shared too, so a registration saved by an earlier test is removed
        // here.
        quillbay::remove_saved_creds(*app);
    }
    void TearDown() override {
        // Ends whatever loop the test left, so that it does not go on polling the shared service
        // during the next test.
        if (app)
            poller()->with_lock([&](quillbay::PollerState& s) { quillbay::registration::forget(*app, s); });
    }

    std::shared_ptr<quillbay::Poller> poller() const { return app->try_state<quillbay::Poller>(); }
    std::string control(const std::string& path, const json& j = nullptr) const {
        return world->standin->control("POST", path + (j.is_null() ? "" : "?json=" + escape(j.dump())));
    }
    void script(const std::vector<Answer>& answers) const {
        json list = json::array();
        for (const auto& a : answers)
            list.push_back(a.to_json());
        control("/pending/script", list);
    }
    json requests() const {
        // Parsing with exceptions off yields a discarded value for bad JSON, which is reported
        // here as an empty list.
        auto log = json::parse(world->standin->control("GET", "/pending/log"), nullptr, false);
        return log.is_discarded() ? json::array() : log["requests"];
    }
    unsigned connections() const {
        auto log = json::parse(world->standin->control("GET", "/pending/log"), nullptr, false);
        return log.is_discarded() ? 0U : log["connections"].get<unsigned>();
    }
    Creds creds(const std::string& device = kDeviceA, const std::string& secret = kSecretA,
        const std::string& base = std::string(quillbay::config::kServiceOrigin)) const {
        return Creds { base, device, secret };
    }
    // The generation is read under the same hold of the lock as the start, so it belongs to this
    // registration and to no later one. Tests use it to pick out this loop's waits.
    uint64_t start(const Creds& c) {
        uint64_t generation = 0;
        poller()->with_lock([&](quillbay::PollerState& s) {
            quillbay::registration::start(*app, s, c);
            generation = s.generation;
        });
        return generation;
    }
    // The tests that use this call it before start(), so the limits are in place for the first
    // request.
    void tune(std::chrono::milliseconds connect_limit, std::chrono::milliseconds request_limit) {
        poller()->with_lock([&](quillbay::PollerState& s) {
            s.tuning.connect_limit = connect_limit;
            s.tuning.request_limit = request_limit;
        });
    }
    // Filters by generation because a loop that was replaced can still add a wait of its own to
    // the shared list.
    std::vector<unsigned> waits_of(uint64_t generation) {
        std::lock_guard lock(mutex);
        std::vector<unsigned> out;
        for (const auto& [g, w] : waits) {
            if (g == generation)
                out.push_back(w);
        }
        return out;
    }
    // The nth wait is recorded when it is chosen, so only the ones before it take time. The series
    // 12, 24, 48, 60, 60, 6 needs 204 loop seconds, or 4.08 s at 20 ms each, well within the 30 s
    // allowed.
    bool wait_for_waits(uint64_t generation, size_t n, std::chrono::milliseconds timeout = 30s) {
        return qtest::wait_until([&] { return waits_of(generation).size() >= n; }, timeout);
    }
    std::vector<std::string> summaries() const {
        std::vector<std::string> out;
        for (const auto& c : world->notifications->calls())
            out.push_back(c.summary);
        return out;
    }
    size_t requests_with(const std::string& device) const {
        size_t n = 0;
        for (const auto& r : requests())
            n += r["device"] == device ? 1 : 0;
        return n;
    }

    std::shared_ptr<quillbay::AppContext> app;
    std::mutex mutex;
    // Pairs of generation and loop seconds in the order they were chosen, guarded by the mutex
    // above.
    std::vector<std::pair<uint64_t, unsigned>> waits;
};

TEST_F(PollLoopTest, TheFirstRequestGoesOutAtOnceWithTheDeviceHeadersOnly) {
    // A loop "second" of an hour: anything but an immediate first request would never arrive.
    poller()->with_lock([](quillbay::PollerState& s) { s.tuning.second = 3600s; });
    world->standin->clear_log();
    auto generation = start(creds());
    ASSERT_TRUE(qtest::wait_until([&] { return requests().size() == 1; }));
    ASSERT_TRUE(wait_for_waits(generation, 1));
    // Six loop seconds are the normal pause after a good answer. Here they last six hours, so a
    // second request within the next 300 ms could not come from the rhythm.
    EXPECT_EQ(waits_of(generation), std::vector<unsigned> { 6 });
    qtest::pump_for(300ms);
    EXPECT_EQ(requests().size(), 1u);

    json seen = json::array();
    for (const auto& r : world->standin->log()) {
        if (r["path"] == "/api/push/desktop/pending")
            seen.push_back(r);
    }
    ASSERT_EQ(seen.size(), 1u);
    const json& r = seen[0];
    EXPECT_EQ(r["method"], "GET");
    EXPECT_EQ(r["query"], "");
    const json& h = r["headers"];
    // Reading with a default makes a missing header fail the comparison instead of throwing.
    EXPECT_EQ(h.value("x-desktop-device", ""), kDeviceA);
    EXPECT_EQ(h.value("x-desktop-secret", ""), kSecretA);
    EXPECT_EQ(
        h.value("user-agent", ""), "QuillbayDesktop/" + std::string(quillbay::config::kVersion) + " (linux)");
    EXPECT_EQ(h.value("accept", ""), "*/*");
    // libsoup adds this header by itself while its content decoder is active, so its absence has
    // to be checked.
    EXPECT_FALSE(h.contains("accept-encoding")) << h.dump();
    EXPECT_FALSE(h.contains("cookie")) << h.dump();
    EXPECT_FALSE(h.contains("authorization")) << h.dump();
}

TEST_F(PollLoopTest, WaitsFollowTheAnswers) {
    const std::string items = R"({"items":[{"title":"fin"}]})";
    struct Case {
        const char* name;
        std::vector<Answer> answers;
        // Loop seconds chosen after each answer. A good answer gives 6; failures in a row double
        // that up to 60: 12, 24, 48, then 60 instead of 96. A 429 gives 6 but leaves the count
        // alone: after three failures and a 429, the next failure is the fourth and waits 60,
        // where a reset would have given 12.
        std::vector<unsigned> waits;
        std::vector<std::string> shown;
    } cases[] = {
        { "empty answers keep the rhythm",
            { body(R"({"items":[]})"), body("{}"), body(R"({"items":[],"cursor":"x","more":false})") },
            { 6, 6, 6 }, {} },
        { "failures in a row back off to a minute and a good answer resets",
            { status(500), status(500), status(500), status(500), status(500), body("{}") },
            { 12, 24, 48, 60, 60, 6 }, {} },
        { "429 waits the base delay and keeps the series",
            { status(500), status(500), status(500), status(429), status(500), body("{}") },
            { 12, 24, 48, 6, 60, 6 }, {} },
        { "204 and an unfollowed 302 are failures",
            { status(204), Answer { 302, "", 0, false, "/api/push/desktop/pending?followed=1" }, body("{}") },
            { 12, 24, 6 }, {} },
        { "other statuses are failures", { status(404), status(503), status(418), body("{}") },
            { 12, 24, 48, 6 }, {} },
        { "invalid bodies show nothing and back off",
            { body("<html>no</html>"), body(R"({"items":[]} x)"), body(R"({"items":[{"title":5}]})"),
                body(R"({"items":[{"title":"a","title":"b"}]})"), body(""), body(items) },
            { 12, 24, 48, 60, 60, 6 }, { "fin" } },
        { "a notice after failures", { status(500), body(items), body("{}") }, { 12, 6, 6 }, { "fin" } },
        { "a slow answer within the limit is a good one", { Answer { 200, items, 300, false, "" } }, { 6 },
            { "fin" } },
        { "a hung answer hits the time limit", { Answer { 200, "{}", 0, true, "" }, body("{}") }, { 12, 6 },
            {} },
    };
    // The request limit of 2 s lies between the two timed cases: an answer delayed by 300 ms is in
    // time, one that hangs is not.
    tune(10s, 2s);
    for (const auto& c : cases) {
        control("/pending/reset");
        world->notifications->clear();
        script(c.answers);
        // A new registration for each case starts the failure count afresh and gives the case a
        // generation of its own.
        auto generation = start(creds());
        ASSERT_TRUE(wait_for_waits(generation, c.waits.size())) << c.name;
        // The last wait in every case is 6 loop seconds, 120 ms. The loop has to be stopped within
        // that time, or another poll would add a wait and the exact comparison would fail.
        poller()->with_lock([&](quillbay::PollerState& s) { quillbay::registration::forget(*app, s); });
        EXPECT_EQ(waits_of(generation), c.waits) << c.name;
        // Notifications are delivered apart from the loop and can arrive after the wait has been
        // recorded, so the expected ones are waited for.
        if (!c.shown.empty())
            qtest::wait_until([&] { return world->notifications->calls().size() >= c.shown.size(); });
        EXPECT_EQ(summaries(), c.shown) << c.name;
        // The 302 in the table points to the same path with a query, so a query in the log gives
        // away a redirect that was followed.
        for (const auto& r : requests())
            EXPECT_EQ(r["query"], "") << c.name << ": a redirect was followed";
    }
}

TEST_F(PollLoopTest, AnswersPastTheSizeLimitAreFailedPolls) {
    constexpr uint64_t kLimit = uint64_t { 1024 } * 1024;
    // The JSON around the title takes 24 bytes. A title of 1,048,576 - 24 = 1,048,552 letters
    // therefore makes an answer of exactly 1 MiB, and one letter more goes past it.
    const uint64_t frame = std::string(R"({"items":[{"title":""}]})").size();
    const std::string line = "[avisos] la respuesta de avisos supera 1 MiB; se descarta\n";
    auto streamed = [](uint64_t title, bool declared) {
        return Answer { 200, "", 0, false, "", title, declared };
    };
    struct Case {
        const char* name;
        Answer answer;
        unsigned wait;
        size_t shown; // notices of this answer
        // An answer read to its end leaves the connection free for the next poll, so one is
        // enough. When the rest is left unread, that connection cannot be used again and the next
        // poll opens a second.
        unsigned connections; // including the next poll's
    } cases[] = {
        { "an answer of exactly the limit is read whole", streamed(kLimit - frame, false), 6, 1, 1 },
        { "one byte more without a declared length is cut off", streamed(kLimit - frame + 1, false), 12, 0,
            2 },
        { "a declared length past the limit is not read", streamed(kLimit - frame + 1, true), 12, 0, 2 },
        { "three hundred megabytes are cut off just the same", streamed(300 * kLimit, false), 12, 0, 2 },
    };
    // A wider request limit than in the test above, so that the size and not the time decides
    // these cases.
    tune(10s, 20s);
    for (const auto& c : cases) {
        control("/pending/reset");
        world->notifications->clear();
        // The second answer is a small good one. It shows that the loop goes on after a cut and
        // that the failure count returns to zero: the waits are 12 and then 6.
        script({ c.answer, body(R"({"items":[{"title":"siguiente"}]})") });
        qtest::StderrCapture err;
        auto generation = start(creds());
        ASSERT_TRUE(wait_for_waits(generation, 2)) << c.name;
        poller()->with_lock([&](quillbay::PollerState& s) { quillbay::registration::forget(*app, s); });
        // Restored once the loop has been told to stop and before the checks, so the capture
        // covers both polls and failure messages reach the real stderr.
        err.restore();
        EXPECT_EQ(waits_of(generation), (std::vector<unsigned> { c.wait, 6 })) << c.name;
        // The next answer is presented as usual.
        ASSERT_TRUE(qtest::wait_until([&] { return world->notifications->calls().size() >= c.shown + 1; }))
            << c.name;
        // With the count of "siguiente" below, this leaves room for exactly one other notification
        // when the long answer was accepted, and for none when it was cut off.
        EXPECT_EQ(world->notifications->calls().size(), c.shown + 1) << c.name;
        auto shown = summaries();
        EXPECT_EQ(std::count(shown.begin(), shown.end(), "siguiente"), 1) << c.name;
        EXPECT_EQ(connections(), c.connections) << c.name;
        size_t count = 0;
        std::string text = err.text();
        // Counts every occurrence of the message, because a cut must be logged once and not again
        // for each further block of data.
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++count;
        // Only the start of the captured text is printed, which keeps a failure message short.
        EXPECT_EQ(count, c.shown ? 0u : 1u) << c.name << ": " << text.substr(0, 500);
    }
}

TEST_F(PollLoopTest, ManyPollsShareOneConnection) {
    auto generation = start(creds());
    ASSERT_TRUE(wait_for_waits(generation, 25));
    // The count covers all polls so far; a connection opened for each would have made it at least
    // 25.
    EXPECT_EQ(connections(), 1u);
    EXPECT_GE(requests().size(), 25u);
}

TEST_F(PollLoopTest, AHungNotificationServiceDoesNotHoldTheLoop) {
    world->notifications->set_hang(true);
    const std::string one = R"({"items":[{"title":"uno"}]})";
    script({ body(one), body(one), body(one) });
    auto generation = start(creds());
    ASSERT_TRUE(wait_for_waits(generation, 4));
    // The fake server receives the calls but does not reply. Four normal waits show that the loop
    // neither waits for a reply nor takes the silence for a failed poll.
    EXPECT_EQ(waits_of(generation), (std::vector<unsigned> { 6, 6, 6, 6 }));
    // Three calls for four polls: the fourth answer is past the end of the script and brings no
    // notice.
    EXPECT_TRUE(qtest::wait_until([&] { return world->notifications->calls().size() == 3; }));
    // The notification server outlives this test, so the hang must be lifted for the ones that
    // follow.
    world->notifications->set_hang(false);
}

TEST_F(PollLoopTest, UnknownDeviceRetiresTheRegistration) {
    struct Case {
        const char* name;
        std::vector<Answer> answers;
        std::string secret;
    } cases[] = {
        { "401", { status(401) }, kSecretA },
        { "410", { status(410) }, kSecretA },
        { "a secret the service does not accept", {}, "WrongSecretWrongSecret" },
    };
    for (const auto& c : cases) {
        control("/pending/reset");
        control("/pending/devices", json::array({ { { "device", kDeviceA }, { "secret", kSecretA } } }));
        script(c.answers);
        auto registration = creds(kDeviceA, c.secret);
        // Saved first, so that the check for the missing file below shows a removal and not just a
        // file that was never there.
        ASSERT_TRUE(quillbay::save_creds(*app, registration));
        qtest::StderrCapture err;
        auto generation = start(registration);
        ASSERT_TRUE(qtest::wait_until([&] {
            bool idle = false;
            // Retiring clears both the registration and the task; waiting for the two together
            // avoids looking at a half-finished state.
            poller()->with_lock([&](quillbay::PollerState& s) { idle = !s.creds && !s.task; });
            return idle;
        })) << c.name;
        qtest::pump_for(500ms); // 25 loop seconds: any further request would have gone out
        err.restore();
        // The whole text is compared, so any further output fails the test as well.
        EXPECT_EQ(
            err.text(), "[avisos] el server ya no reconoce este dispositivo; hay que volver a registrarlo\n")
            << c.name;
        EXPECT_FALSE(qtest::exists(*quillbay::device_file_path(*app))) << c.name;
        EXPECT_EQ(requests().size(), 1u) << c.name;
        // The loop ends on the refusal itself, before it chooses another wait.
        EXPECT_TRUE(waits_of(generation).empty()) << c.name;
        // Retiring is not a new registration, so the generation stays as start() left it.
        poller()->with_lock([&](quillbay::PollerState& s) { EXPECT_EQ(s.generation, generation) << c.name; });
    }
}

TEST_F(PollLoopTest, AStaleLoopsRetirementLeavesTheNewerRegistrationAlone) {
    // A single 401, meant for loop A, which is the only one running when it is served; B then gets
    // the service's ordinary answers.
    script({ status(401) });
    qtest::StderrCapture err;
    start(creds(kDeviceA, kSecretA));
    uint64_t newer = 0;
    // Hold the lock while loop A, having read its 401, waits for it; meanwhile B is registered and saved.
    bool ran = poller()->with_lock([&](quillbay::PollerState& s) {
        // A writes its message before it asks for the lock held here. Seeing the text therefore
        // means that A has decided to retire but cannot yet have changed the state.
        bool logged
            = qtest::wait_until([&] { return err.text().find("ya no reconoce") != std::string::npos; });
        // A failed assertion leaves only this lambda. The variable newer then stays 0, and the
        // wait for its loop fails further down.
        ASSERT_TRUE(logged);
        ASSERT_TRUE(quillbay::save_creds(*app, creds(kDeviceB, kSecretB)));
        quillbay::registration::start(*app, s, creds(kDeviceB, kSecretB));
        newer = s.generation;
    });
    ASSERT_TRUE(ran);
    // Three waits of B give A time to get the lock and act on its outdated decision, which must
    // not touch B.
    ASSERT_TRUE(wait_for_waits(newer, 3));
    poller()->with_lock([&](quillbay::PollerState& s) {
        EXPECT_EQ(s.generation, newer);
        EXPECT_EQ(s.creds, creds(kDeviceB, kSecretB));
        ASSERT_TRUE(s.task);
        EXPECT_FALSE(s.task->finished());
    });
    // The saved file is checked apart from the state in memory, since retiring a registration also
    // deletes its file.
    EXPECT_EQ(qtest::read_file(*quillbay::device_file_path(*app)),
        quillbay::serialize_creds(creds(kDeviceB, kSecretB)));
    EXPECT_EQ(requests_with(kDeviceA), 1u);
    EXPECT_GE(requests_with(kDeviceB), 3u);
}

TEST_F(PollLoopTest, ForgettingDuringASlowRequestShowsNothingFromIt) {
    // The second pass is the control: with nothing forgotten, the same answer and the same waiting
    // time do bring the notice, so its absence in the first pass means something.
    for (bool forget : { true, false }) {
        control("/pending/reset");
        world->notifications->clear();
        script({ Answer { 200, R"({"items":[{"title":"lento"}]})", 1500, false, "" } });
        auto generation = start(creds());
        ASSERT_TRUE(qtest::wait_until([&] { return requests().size() == 1; }));
        std::optional<quillbay::PollTask> task;
        // A copy of the task, taken before forgetting, lets the test still ask whether that loop
        // has finished.
        poller()->with_lock([&](quillbay::PollerState& s) { task = s.task; });
        if (forget)
            poller()->with_lock([&](quillbay::PollerState& s) { quillbay::registration::forget(*app, s); });
        // Past the moment the service answered, plus time for a notification to arrive.
        ASSERT_TRUE(
            qtest::wait_until([&] { return forget ? task->finished() : !waits_of(generation).empty(); }));
        qtest::pump_for(2500ms);
        if (forget) {
            EXPECT_TRUE(summaries().empty());
            EXPECT_TRUE(waits_of(generation).empty());
            EXPECT_EQ(requests().size(), 1u);
        } else {
            EXPECT_EQ(summaries(), std::vector<std::string> { "lento" });
        }
        poller()->with_lock([&](quillbay::PollerState& s) { quillbay::registration::forget(*app, s); });
    }
}

TEST_F(PollLoopTest, StartingTwiceLeavesOnlyTheSecondLoop) {
    uint64_t second = 0;
    std::optional<quillbay::PollTask> first_task;
    // Both starts happen under one hold of the lock, so the first loop cannot act on the shared
    // state between them.
    poller()->with_lock([&](quillbay::PollerState& s) {
        quillbay::registration::start(*app, s, creds(kDeviceA, kSecretA));
        first_task = s.task;
        quillbay::registration::start(*app, s, creds(kDeviceB, kSecretB));
        second = s.generation;
    });
    ASSERT_TRUE(wait_for_waits(second, 10));
    ASSERT_TRUE(qtest::wait_until([&] { return first_task->finished(); }));
    // The first loop may have sent its opening request before it noticed that it was replaced, so
    // one is allowed but no more.
    EXPECT_LE(requests_with(kDeviceA), 1u);
    // Generations go up by one with each start, so this is the first loop's number.
    EXPECT_LE(waits_of(second - 1).size(), 1u);
    EXPECT_GE(requests_with(kDeviceB), 10u);
    poller()->with_lock([&](quillbay::PollerState& s) {
        // A new poller counts from zero, and two starts make two.
        EXPECT_EQ(s.generation, 2u);
        EXPECT_EQ(s.creds, creds(kDeviceB, kSecretB));
    });
}

TEST_F(PollLoopTest, PollNowCutsTheWaitShortAndKeepsTheSeries) {
    // A loop "second" of an hour: every request after the first comes from poll_now alone.
    poller()->with_lock([](quillbay::PollerState& s) { s.tuning.second = 3600s; });
    script({ status(500), status(500), status(500), body("{}"), status(500) });
    auto generation = start(creds());
    // Being woken early does not change the failure count: the second and third failures still
    // give 24 and 48. The good fourth answer gives 6 and resets it, so the fifth starts again at
    // 12.
    const std::vector<unsigned> expected { 12, 24, 48, 6, 12 };
    for (size_t n = 1; n <= expected.size(); ++n) {
        // The loop must have reached its wait before it is woken, because a poll_now during a
        // request adds nothing, as the next test shows.
        ASSERT_TRUE(wait_for_waits(generation, n)) << "poll " << n;
        // No wake after the last poll, so the pause below can show that no further request goes
        // out.
        if (n < expected.size())
            poller()->with_lock([](quillbay::PollerState& s) { s.poll_now(); });
    }
    qtest::pump_for(300ms);
    EXPECT_EQ(waits_of(generation), expected);
    EXPECT_EQ(requests().size(), expected.size());
}

TEST_F(PollLoopTest, PollNowAddsNothingWhileARequestIsOutOrWithoutALoop) {
    poller()->with_lock([](quillbay::PollerState& s) { s.tuning.second = 3600s; });
    // No loop: nothing to wake, nothing sent.
    poller()->with_lock([](quillbay::PollerState& s) { s.poll_now(); });
    qtest::pump_for(300ms);
    EXPECT_TRUE(requests().empty());

    // A request in flight is already the poll that was asked for.
    script({ Answer { 200, "{}", 800, false, "" } });
    auto generation = start(creds());
    ASSERT_TRUE(qtest::wait_until([&] { return requests().size() == 1; }));
    // The answer takes 800 ms, so this call falls within the request. Had it been kept for later,
    // the six-hour wait would be cut short and a second request would appear in the log.
    poller()->with_lock([](quillbay::PollerState& s) { s.poll_now(); });
    ASSERT_TRUE(wait_for_waits(generation, 1));
    qtest::pump_for(300ms);
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_EQ(waits_of(generation), std::vector<unsigned> { 6 });

    // A forgotten loop is not woken again.
    std::optional<quillbay::PollTask> task;
    poller()->with_lock([&](quillbay::PollerState& s) {
        task = s.task;
        quillbay::registration::forget(*app, s);
    });
    ASSERT_TRUE(qtest::wait_until([&] { return task->finished(); }));
    // Goes through the copied task, as the forgotten registration is no longer reached from the
    // state. Waking a finished loop must have no effect.
    task->poll_now();
    qtest::pump_for(300ms);
    EXPECT_EQ(requests().size(), 1u);
}

struct CertFiles {
    std::string cert, key;
};

// A self-signed certificate for localhost.
CertFiles self_signed(const std::string& dir) {
    CertFiles f { dir + "/self.pem", dir + "/self.key" };
    qtest::capture({ "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
        "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", f.key, "-out", f.cert });
    return f;
}

// A root authority of our own and a certificate for localhost that it signed: returns the server's files and
// writes the root to `root_pem`.
CertFiles signed_by_own_root(const std::string& dir, const std::string& root_pem) {
    std::string ca_key = dir + "/root.key", csr = dir + "/server.csr", ext = dir + "/server.ext";
    // First the root: a key and a certificate signed with it, marked as an authority that may sign
    // others. Without those marks a client could reject the chain for a reason other than trust.
    qtest::capture(
        { "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-days", "2", "-subj", "/CN=Quillbay Test Root", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-keyout", ca_key, "-out", root_pem });
    CertFiles f { dir + "/server.pem", dir + "/server.key" };
    qtest::capture({ "openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-subj", "/CN=localhost", "-keyout", f.key, "-out", csr });
    // The extensions go into a file because openssl x509 does not copy them from the request by
    // default, and a certificate without the localhost name would not match its host.
    qtest::write_file(
        ext, "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    qtest::capture({ "openssl", "x509", "-req", "-in", csr, "-CA", root_pem, "-CAkey", ca_key,
        "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", f.cert });
    return f;
}

// A server in the test process: https with the given certificate, or plain http. Counts what reaches it.
class LocalServer {
public:
    explicit LocalServer(std::optional<CertFiles> tls) {
        GTlsCertificate* cert = nullptr;
        if (tls) {
            cert = g_tls_certificate_new_from_files(tls->cert.c_str(), tls->key.c_str(), nullptr);
            // The error is not read, so a null result is turned into an exception that ends the
            // test at once.
            if (!cert)
                throw std::runtime_error("could not load the test certificate");
        }
        server_
            = cert ? soup_server_new("tls-certificate", cert, nullptr) : soup_server_new(nullptr, nullptr);
        // The server holds its own reference to the certificate, so the one made here is released.
        if (cert)
            g_object_unref(cert);
        // A null path makes this the handler for all paths. It receives the address of this
        // object, which therefore must stay where it is while the server runs.
        soup_server_add_handler(
            server_, nullptr,
            [](SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer self) {
                ++static_cast<LocalServer*>(self)->requests;
                soup_server_message_set_status(msg, 200, nullptr);
                soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_STATIC, "{}", 2);
            },
            this, nullptr);
        // Port 0 lets the system choose a free one; the number is then read back from the server's
        // address.
        soup_server_listen_local(
            server_, 0, tls ? SOUP_SERVER_LISTEN_HTTPS : SoupServerListenOptions(0), nullptr);
        GSList* uris = soup_server_get_uris(server_);
        port = g_uri_get_port(static_cast<GUri*>(uris->data));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~LocalServer() {
        soup_server_disconnect(server_);
        g_object_unref(server_);
    }
    int port = 0;
    // Goes up when a complete request has arrived, which over https means after the handshake. A
    // client that refuses the certificate leaves it at zero.
    int requests = 0;

private:
    SoupServer* server_ = nullptr;
};

TEST_F(PollLoopTest, TrustRestsOnThePackagedRootList) {
    // Resources whose root list holds only an authority of our own.
    qtest::TempDir resources;
    ASSERT_TRUE(quillbay::paths::create_dir_all(resources / "certs"));
    // Writes the root to the place where the context made next looks for its list, so the order of
    // these lines matters.
    LocalServer server(signed_by_own_root(resources.path(), resources / "certs/public-roots.pem"));
    auto own = std::make_shared<quillbay::AppContext>(resources.path());
    auto own_poller = std::make_shared<quillbay::Poller>();
    own->manage(own_poller);
    std::optional<quillbay::PollTask> task;
    own_poller->with_lock([&](quillbay::PollerState& s) {
        s.tuning.second = 20ms;
        quillbay::registration::start(
            *own, s, creds(kDeviceA, kSecretA, "https://localhost:" + std::to_string(server.port)));
        task = s.task;
    });
    // Three requests and not just one, so that trust is seen to hold over several polls.
    EXPECT_TRUE(qtest::wait_until([&] { return server.requests >= 3; })) << "the packaged root is trusted";
    own_poller->with_lock([&](quillbay::PollerState& s) { quillbay::registration::forget(*own, s); });
    // The first loop must be over before the counter is read below, or a late request from it
    // would be blamed on the second.
    ASSERT_TRUE(qtest::wait_until([&] { return task->finished(); }));

    // The program's own list does not know that authority.
    int before = server.requests;
    auto generation = start(creds(kDeviceA, kSecretA, "https://localhost:" + std::to_string(server.port)));
    ASSERT_TRUE(wait_for_waits(generation, 2));
    // A refused certificate is an ordinary failed poll: the loop stays alive and backs off as
    // after a bad status.
    EXPECT_EQ(waits_of(generation), (std::vector<unsigned> { 12, 24 }));
    EXPECT_EQ(server.requests, before);
}

TEST_F(PollLoopTest, UntrustedOrPlainServersNeverGetTheSecret) {
    qtest::TempDir certs;
    LocalServer stranger(self_signed(certs.path()));
    LocalServer plain(std::nullopt);
    // Accepts the TCP connection (the kernel does) but never answers the TLS handshake.
    GSocketListener* mute = g_socket_listener_new();
    guint16 mute_port = g_socket_listener_add_any_inet_port(mute, nullptr, nullptr);
    struct Case {
        const char* name;
        std::string base;
        const int* served;
    } cases[] = {
        { "the development certificate under another host name",
            "https://127.0.0.1:" + std::to_string(world->standin->port()), nullptr },
        { "a certificate nobody vouches for", "https://localhost:" + std::to_string(stranger.port),
            &stranger.requests },
        { "plain http", "http://localhost:" + std::to_string(plain.port), &plain.requests },
        { "a server that never finishes the handshake", "https://localhost:" + std::to_string(mute_port),
            nullptr },
    };
    // The short connect limit is for the silent listener, whose handshake would otherwise hold
    // each of the three polls for longer.
    tune(500ms, 2s);
    for (const auto& c : cases) {
        control("/pending/reset");
        auto generation = start(creds(kDeviceA, kSecretA, c.base));
        ASSERT_TRUE(wait_for_waits(generation, 3)) << c.name;
        poller()->with_lock([&](quillbay::PollerState& s) { quillbay::registration::forget(*app, s); });
        EXPECT_EQ(waits_of(generation), (std::vector<unsigned> { 12, 24, 48 })) << c.name;
        EXPECT_TRUE(requests().empty()) << c.name;
        if (c.served) {
            EXPECT_EQ(*c.served, 0) << c.name;
        }
    }
    // Kept open until the cases are done; closed earlier, its port would refuse connections and
    // the handshake case would test something else.
    g_socket_listener_close(mute);
    g_object_unref(mute);
}

TEST_F(PollLoopTest, WithoutItsRootCertificatesTheLoopStopsBeforeAnyRequest) {
    qtest::TempDir empty_resources;
    // The folder is empty, so the context has no root list and the HTTP client cannot be made.
    auto bare = std::make_shared<quillbay::AppContext>(empty_resources.path());
    auto bare_poller = std::make_shared<quillbay::Poller>();
    bare->manage(bare_poller);
    qtest::StderrCapture err;
    std::optional<quillbay::PollTask> task;
    bare_poller->with_lock([&](quillbay::PollerState& s) {
        quillbay::registration::start(*bare, s, creds());
        task = s.task;
    });
    ASSERT_TRUE(qtest::wait_until([&] { return task->finished(); }));
    qtest::pump_for(300ms);
    err.restore();
    std::string text = err.text();
    EXPECT_TRUE(text.starts_with("[avisos] no se pudo crear el cliente HTTP: ")) << text;
    // One line means one attempt: the loop ends instead of trying again to make the client.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_TRUE(requests().empty());
    // Stalled: the registration and the finished task stay.
    bare_poller->with_lock([&](quillbay::PollerState& s) {
        EXPECT_EQ(s.creds, creds());
        EXPECT_TRUE(s.task);
    });
}

// An exception from the holder does not leave with_lock, which returns false and marks the poller
// as broken. From then on it refuses without running the function, so runs stays at 2 after three
// calls.
TEST(PollerLock, AHolderThatThrowsBreaksItForGood) {
    quillbay::Poller poller;
    int runs = 0;
    EXPECT_TRUE(poller.with_lock([&](quillbay::PollerState&) { ++runs; }));
    EXPECT_FALSE(poller.broken());
    EXPECT_FALSE(poller.with_lock([&](quillbay::PollerState&) {
        ++runs;
        throw std::runtime_error("fallo");
    }));
    EXPECT_TRUE(poller.broken());
    EXPECT_FALSE(poller.with_lock([&](quillbay::PollerState&) { ++runs; }));
    EXPECT_EQ(runs, 2);
}

} // namespace
