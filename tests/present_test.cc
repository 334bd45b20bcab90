// Presentation of a batch against a recording notification server on a private bus, with the sound player's
// queue held by the test so that every sound request is seen.
#include "app_context.h"
#include "paths.h"
#include "present.h"
#include "sound.h"
#include "support/desktop_fakes.h"
#include "support/harness.h"
#include "support/stderr_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

namespace {

using namespace std::chrono_literals;
using quillbay::Item;

// The fake service is built on the private bus's connection. Members are destroyed in reverse
// order, so keeping it declared after the bus means it would go first, while that connection still
// exists.
struct Bus {
    std::unique_ptr<qtest::PrivateBus> bus;
    std::unique_ptr<qtest::FakeNotifications> notifications;
};
// Filled in by BusEnvironment::SetUp and shared by the tests here. A test that resets the service
// must put one back, because the fixture's SetUp dereferences it without a check.
Bus* bus = nullptr;

// Builds the bus and the fake service once for the whole run, before the first test. Tests
// therefore share one service and its recorded calls, and the fixture clears what the previous
// test left.
class BusEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        bus = new Bus;
        bus->bus = std::make_unique<qtest::PrivateBus>();
        // Before the first notification opens the session bus.
        setenv("DBUS_SESSION_BUS_ADDRESS", bus->bus->address().c_str(), 1);
        bus->notifications = std::make_unique<qtest::FakeNotifications>(bus->bus->connection());
    }
};
// Registration happens during static initialization, so the environment is known before the tests
// are run. GoogleTest takes ownership of the object, so it must not be deleted here.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

// What one notification showed: summary, body, and whether it asked for the desktop's sound.
using Shown = std::tuple<std::string, std::string, bool>;

// Gives each test a fresh app context and a fresh sound queue, while the notification service is
// the shared one and is only reset.
class Presentation : public ::testing::Test {
protected:
    void SetUp() override {
        bus->notifications->clear();
        bus->notifications->set_fail(false);
        // The player gets the sending end alone. The receiving end stays with the test, so a
        // requested path waits in the queue until queued_sounds() takes it.
        auto [sender, receiver] = quillbay::audio_queue();
        sounds = std::make_unique<quillbay::AudioReceiver>(std::move(receiver));
        app = std::make_shared<quillbay::AppContext>(qtest::build_dir());
        app->manage(
            std::make_shared<quillbay::SoundPlayer>(std::optional<quillbay::AudioSender>(std::move(sender))));
    }

    // Waits for `n` notifications and a little longer, so that an extra one would be seen too.
    std::vector<Shown> shown(size_t n) {
        // Too few notifications are not reported here: the returned list is just shorter than n,
        // and the caller's comparison fails.
        qtest::wait_until([&] { return bus->notifications->calls().size() >= n; });
        qtest::pump_for(200ms);
        std::vector<Shown> out;
        for (const auto& c : bus->notifications->calls()) {
            bool hint = c.hints.contains("sound-name");
            if (hint) {
                EXPECT_EQ(c.hints.at("sound-name"), "message-new-instant");
            }
            // No hint other than sound-name is accepted: one hint in total when it is present,
            // none otherwise.
            EXPECT_EQ(c.hints.size(), hint ? 1u : 0u);
            out.emplace_back(c.summary, c.body, hint);
        }
        return out;
    }
    // Empties the queue as it reads, so a sound requested by one case cannot be counted in the
    // next one. Paths come back in the order they were queued.
    std::vector<std::string> queued_sounds() {
        std::vector<std::string> out;
        while (auto path = sounds->try_recv())
            out.push_back(*path);
        return out;
    }
    static std::string sound_path(const std::string& file) { return qtest::build_dir() + "/sounds/" + file; }

    std::shared_ptr<quillbay::AppContext> app;
    std::unique_ptr<quillbay::AudioReceiver> sounds;
};

// An absent title (nullopt) and a blank one are different inputs, and the cases below use both.
Item item(std::optional<std::string> title, std::optional<std::string> body = std::nullopt,
    std::optional<std::string> sound = std::nullopt) {
    return Item { std::move(title), std::move(body), std::move(sound) };
}

// Items count from 1 and only the first can carry a sound: numbered(2, "x.wav") gives "aviso 1"
// with x.wav and "aviso 2" with none.
std::vector<Item> numbered(int n, const std::optional<std::string>& first_sound = std::nullopt) {
    std::vector<Item> items;
    for (int i = 1; i <= n; ++i)
        items.push_back(item("aviso " + std::to_string(i), "cuerpo " + std::to_string(i),
            i == 1 ? first_sound : std::nullopt));
    return items;
}

// Mirrors numbered() on the expected side, without any overflow notice. For six items a case takes
// numbered_shown(5, ...) and adds the notice with plus().
std::vector<Shown> numbered_shown(int n, bool first_hint) {
    std::vector<Shown> out;
    for (int i = 1; i <= n; ++i)
        out.emplace_back("aviso " + std::to_string(i), "cuerpo " + std::to_string(i), i == 1 && first_hint);
    return out;
}

// The fold over the comma operator appends the arguments from left to right. The list is taken by
// value, so the caller's own is not changed.
template <class... T> std::vector<Shown> plus(std::vector<Shown> v, T... more) {
    (v.push_back(more), ...);
    return v;
}

// With twelve items the first five are shown as they are and a sixth notification stands for the
// other 12 - 5 = 7. Only the first item decides the sound: a name that matches the catalogue
// exactly queues its file and leaves out every hint, while a missing or unmatched name puts the
// desktop's hint on the first notification and queues nothing.
TEST_F(Presentation, OneBatchShowsAtMostFiveAndSoundsOnce) {
    struct Case {
        const char* name;
        std::vector<Item> items;
        std::vector<Shown> expected; // in any order: the service may show them in any order
        std::vector<std::string> sounds;
    } cases[] = {
        { "title, body and a catalogue sound", { item("Venta", "BTC 0,5 a 61.000", "quillbay_caja.wav") },
            { { "Venta", "BTC 0,5 a 61.000", false } }, { sound_path("quillbay_caja.wav") } },
        { "no sound: the desktop's sound on the notification", { item("Compra", "ETH") },
            { { "Compra", "ETH", true } }, {} },
        { "sound name in capitals", { item("a", "b", "QUILLBAY_CAJA.WAV") }, { { "a", "b", true } }, {} },
        { "sound name with a leading space", { item("a", "b", " quillbay_caja.wav") }, { { "a", "b", true } },
            {} },
        { "bare sound word", { item("a", "b", "caja") }, { { "a", "b", true } }, {} },
        { "only the first item's sound counts",
            { item("uno"), item("dos", std::nullopt, "quillbay_sirena.wav") },
            { { "uno", "", true }, { "dos", "", false } }, {} },
        { "blank or missing titles fall back", { item("   "), item(std::nullopt), item("\u00A0\u3000\t") },
            { { "Quillbay", "", true }, { "Quillbay", "", false }, { "Quillbay", "", false } }, {} },
        { "titles are shown untrimmed", { item("  hola  ", "  cuerpo  ") },
            { { "  hola  ", "  cuerpo  ", true } }, {} },
        { "six items: one more", numbered(6),
            plus(numbered_shown(5, true),
                Shown { "Quillbay", "Tenés 1 aviso más. Abrí Quillbay para verlo.", false }),
            {} },
        { "twelve items: seven more", numbered(12),
            plus(numbered_shown(5, true),
                Shown { "Quillbay", "Tenés 7 avisos más. Abrí Quillbay para verlos.", false }),
            {} },
        { "five items: no overflow", numbered(5), numbered_shown(5, true), {} },
        { "a batch sound silences every hint", numbered(6, "quillbay_pulso.wav"),
            plus(numbered_shown(5, false),
                Shown { "Quillbay", "Tenés 1 aviso más. Abrí Quillbay para verlo.", false }),
            { sound_path("quillbay_pulso.wav") } },
    };
    // Taken by non-const reference because the expected list is sorted in place below.
    for (auto& c : cases) {
        // shown() counts everything recorded since the last clear, so leftovers from the previous
        // case would satisfy its wait too early.
        bus->notifications->clear();
        quillbay::present_batch(*app, c.items);
        auto got = shown(c.expected.size());
        // Sorting both sides makes the comparison independent of order yet still sensitive to
        // repeats: the blank-title case needs its two identical "Quillbay" entries without a hint,
        // not just one.
        std::sort(got.begin(), got.end());
        std::sort(c.expected.begin(), c.expected.end());
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_EQ(queued_sounds(), c.sounds) << c.name;
    }
}

// Walks the catalogue itself, so a file added to SOUND_FILES is covered without touching this
// test.
TEST_F(Presentation, EachSoundOfTheCatalogueIsPlayedByItsFileName) {
    for (std::string_view file : quillbay::SOUND_FILES) {
        bus->notifications->clear();
        quillbay::present_batch(*app, { item("t", "b", std::string(file)) });
        EXPECT_EQ(shown(1), (std::vector<Shown> { { "t", "b", false } })) << file;
        EXPECT_EQ(queued_sounds(), std::vector<std::string> { sound_path(std::string(file)) }) << file;
    }
}

TEST_F(Presentation, NotificationsCarryTheProgramsIdentity) {
    quillbay::present_batch(*app, { item("t", "b") });
    // Must stop the test on failure, since front() below needs at least one recorded call.
    ASSERT_EQ(shown(1).size(), 1u);
    const auto& call = bus->notifications->calls().front();
    EXPECT_EQ(call.app_name, "Quillbay");
    // Zero asks for a new notification instead of replacing an earlier one; the -1 below leaves
    // the display time to the service.
    EXPECT_EQ(call.replaces_id, 0u);
    EXPECT_EQ(call.app_icon, "present_test"); // the running executable's file name
    EXPECT_TRUE(call.actions.empty());
    EXPECT_EQ(call.expire_timeout, -1);
}

// The three blocks run in order on the shared service, and each leaves a working one behind for
// the next.
TEST_F(Presentation, FailuresAreLoggedAndTouchNothingElse) {
    // The notification service answers with an error: one line per notification, the sound still queued.
    {
        bus->notifications->set_fail(true);
        // Capture has to start before the batch is presented, or the first log line could be
        // missed.
        qtest::StderrCapture err;
        quillbay::present_batch(*app, numbered(2, "quillbay_moneda.wav"));
        qtest::wait_until([&] { return std::ranges::count(err.text(), '\n') >= 2; });
        // The wait above ends at the second line; this extra time lets an unwanted third one show
        // up in the count.
        qtest::pump_for(200ms);
        err.restore();
        std::string text = err.text();
        EXPECT_EQ(std::ranges::count(text, '\n'), 2) << text;
        const std::string prefix = "[avisos] no se pudo mostrar la notificación: ";
        for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1)
            EXPECT_EQ(text.compare(at, prefix.size(), prefix), 0) << text;
        // The sound does not depend on the notifications: the first item's file is queued although
        // both calls were refused.
        EXPECT_EQ(queued_sounds(), std::vector<std::string> { sound_path("quillbay_moneda.wav") });
        bus->notifications->set_fail(false);
    }
    // Nobody serves notifications on the bus at all.
    {
        bus->notifications.reset();
        qtest::StderrCapture err;
        quillbay::present_batch(*app, numbered(3));
        qtest::wait_until([&] { return std::ranges::count(err.text(), '\n') >= 3; });
        qtest::pump_for(200ms);
        err.restore();
        std::string text = err.text();
        EXPECT_EQ(std::ranges::count(text, '\n'), 3) << text;
        EXPECT_TRUE(text.starts_with("[avisos] no se pudo mostrar la notificación: ")) << text;
        // The next block and the SetUp of any later test use the service through this pointer, so
        // it has to exist again.
        bus->notifications = std::make_unique<qtest::FakeNotifications>(bus->bus->connection());
    }
    // No sound player: one line with its text, the notifications as usual (without hint: the batch had a
    // sound, it just could not be played).
    {
        // A second context of its own, so the fixture's app keeps its working player.
        auto silent = std::make_shared<quillbay::AppContext>(qtest::build_dir());
        silent->manage(std::make_shared<quillbay::SoundPlayer>(std::nullopt));
        bus->notifications->clear();
        qtest::StderrCapture err;
        quillbay::present_batch(*silent, { item("t", "b", "quillbay_campana.wav") });
        // Collected while stderr is still captured, so anything logged during the wait is part of
        // the exact comparison below.
        auto got = shown(1);
        err.restore();
        EXPECT_EQ(err.text(), "[avisos] El reproductor de sonidos no está disponible\n");
        EXPECT_EQ(got, (std::vector<Shown> { { "t", "b", false } }));
    }
}

} // namespace
