// The tray's pure parts: which watcher entries name our item, and what a host hands over for one click.
#include "tray.h"

#include <gtest/gtest.h>

namespace {

using quillbay::tray::HandOver;
using quillbay::tray::names_owner;
using namespace std::chrono_literals;

TEST(TrayListing, EveryFormAWatcherWritesNamesTheOwnerAndNearMissesDoNot) {
    struct Case {
        const char* entry;
        bool ours;
    };
    const Case cases[] = {
        { ":1.17", true }, // bare bus name
        { ":1.17/org/ayatana/NotificationItem/main", true }, // XFCE, Plasma, swaybar
        { ":1.17@/org/ayatana/NotificationItem/main", true }, // GNOME's AppIndicator extension
        { ":1.17/StatusNotifierItem", true },
        { ":1.170", false }, // another connection whose name starts with ours
        { ":1.170/org/ayatana/NotificationItem/main", false },
        { ":1.170@/org/ayatana/NotificationItem/main", false },
        { ":1.1", false }, // a prefix of ours
        { ":1.1/org/ayatana/NotificationItem/main", false },
        { ":1.17@", false }, // '@' with no path after it
        { ":1.17@org/ayatana", false },
        { ":1.17x/org", false },
        { "/org/ayatana/NotificationItem/main", false },
        { "@/org/ayatana/NotificationItem/main", false },
        { "org.kde.StatusNotifierItem-4242-1", false },
        { "", false },
        { " :1.17", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(names_owner(c.entry, ":1.17"), c.ours) << c.entry;
    // No connection name: nothing is ours, not even an empty entry.
    EXPECT_FALSE(names_owner("", ""));
    EXPECT_FALSE(names_owner(":1.17", ""));
}

TEST(TrayHandOver, ATokenGoesWithOneActivationOnlyAndOnlyWhileFresh) {
    HandOver h;
    const auto t0 = HandOver::Clock::time_point() + 1000s;
    EXPECT_EQ(h.take_token(t0), ""); // nothing handed over yet

    ASSERT_TRUE(h.put_token("kwin-42", t0));
    EXPECT_EQ(h.take_token(t0 + 1s), "kwin-42");
    EXPECT_EQ(h.take_token(t0 + 2s), "") << "a token was used twice";

    // The latest token is the one that goes.
    ASSERT_TRUE(h.put_token("first", t0));
    ASSERT_TRUE(h.put_token("second", t0 + 1s));
    EXPECT_EQ(h.take_token(t0 + 2s), "second");

    // Stale at the bound's end, and gone for good once found stale.
    ASSERT_TRUE(h.put_token("old", t0));
    EXPECT_EQ(h.take_token(t0 + HandOver::kFreshFor + 1ms), "");
    EXPECT_EQ(h.take_token(t0 + 1s), "");
    ASSERT_TRUE(h.put_token("edge", t0));
    EXPECT_EQ(h.take_token(t0 + HandOver::kFreshFor), "edge");
    // A clock that went back does not make an old token fresh.
    ASSERT_TRUE(h.put_token("later", t0 + 10s));
    EXPECT_EQ(h.take_token(t0), "");
}

TEST(TrayHandOver, ATokenThatIsNoTokenIsRefusedAndDropsTheOneBefore) {
    const auto t0 = HandOver::Clock::time_point() + 1000s;
    const std::string longest(HandOver::kMostTokenBytes, 'a');
    const std::string too_long(HandOver::kMostTokenBytes + 1, 'a');
    struct Case {
        std::string token;
        bool taken;
    };
    const Case cases[] = {
        { "gnome-shell/Quillbay/1234-5-host_TIME1234", true }, { longest, true }, { too_long, false },
        { "", false }, { "two words", false }, { "line\nend", false }, { std::string("nul\0x", 5), false },
        { "\xc3\xa1", false }, // not ASCII
    };
    for (const auto& c : cases) {
        HandOver h;
        ASSERT_TRUE(h.put_token("before", t0));
        EXPECT_EQ(h.put_token(c.token, t0), c.taken) << c.token;
        EXPECT_EQ(h.take_token(t0), c.taken ? c.token : "") << c.token;
    }
}

TEST(TrayHandOver, AnEventTimeGoesWithTheClickThatFollowsIt) {
    HandOver h;
    const auto t0 = HandOver::Clock::time_point() + 1000s;
    EXPECT_EQ(h.take_event_time(t0), 0u);
    h.put_event_time(123456u, t0);
    EXPECT_EQ(h.take_event_time(t0 + 100ms), 123456u);
    EXPECT_EQ(h.take_event_time(t0 + 200ms), 0u);
    h.put_event_time(99u, t0);
    EXPECT_EQ(h.take_event_time(t0 + HandOver::kEventFreshFor + 1ms), 0u);
    // Taking one kind leaves the other.
    h.put_event_time(7u, t0);
    ASSERT_TRUE(h.put_token("tok", t0));
    EXPECT_EQ(h.take_event_time(t0), 7u);
    EXPECT_EQ(h.take_token(t0), "tok");
}

} // namespace
