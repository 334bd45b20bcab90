/*
 * Checks how the two variables a launcher may set become one token and one time, and how they
 * leave and re-enter the environment. The choice between them is tested on plain values through
 * from_values. The second test works on the real variables and must take before it hands on,
 * because hand_to_gdk sets again what take_from_environment removed.
 */
#include "launch_activation.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace quillbay::launch_activation;

TEST(LaunchActivation, WhatTheLauncherSetsBecomesTheTokenAndTime) {
    // One character past the limit. It is declared before the table because the table only views
    // its text.
    const std::string long_token(kMaxToken + 1, 'a');
    struct Case {
        const char* what;
        // nullopt is a variable that is not set, as opposed to one set to nothing; both must give
        // no token.
        std::optional<std::string_view> xdg, startup;
        std::string token;
        std::uint32_t time;
    } cases[] = {
        { "nothing", std::nullopt, std::nullopt, "", 0 },
        { "Wayland, both the same (GIO)", "abc-123", "abc-123", "abc-123", 0 },
        { "Wayland token only", "tok", std::nullopt, "tok", 0 },
        { "X11 startup id with its time", std::nullopt, "gnome-shell-1234-host-quillbay-0_TIME5678",
            "gnome-shell-1234-host-quillbay-0_TIME5678", 5678 },
        { "both: the token, with the startup id's time", "tok", "x_TIME42", "tok", 42 },
        { "empty values count as none", "", "", "", 0 },
        { "a token with a blank is none", "a b", std::nullopt, "", 0 },
        { "a token with a line feed is none; the startup id stays", "a\nb", "id_TIME7", "id_TIME7", 7 },
        { "non-ASCII is none", "t\xc3\xa9", std::nullopt, "", 0 },
        { "too long is none", long_token, std::nullopt, "", 0 },
        { "a time that is no number", std::nullopt, "id_TIMEx1", "id_TIMEx1", 0 },
        { "a time beyond 32 bits", std::nullopt, "id_TIME99999999999", "id_TIME99999999999", 0 },
        { "the last _TIME counts", std::nullopt, "a_TIME1_TIME2", "a_TIME1_TIME2", 2 },
    };
    for (const auto& c : cases) {
        auto a = from_values(c.xdg, c.startup);
        EXPECT_EQ(a.token, c.token) << c.what;
        // A bad time does not cost the token: 99999999999 exceeds 4294967295, so the time is 0 and
        // the id is kept whole.
        EXPECT_EQ(a.timestamp, c.time) << c.what;
    }
    // The limit itself is still allowed.
    EXPECT_TRUE(usable_token(std::string(kMaxToken, 'a')));
}

TEST(LaunchActivation, TakingItLeavesNothingForChildren) {
    setenv("XDG_ACTIVATION_TOKEN", "tok-1", 1);
    setenv("DESKTOP_STARTUP_ID", "tok-1", 1);
    auto a = take_from_environment();
    EXPECT_EQ(a.token, "tok-1");
    EXPECT_EQ(std::getenv("XDG_ACTIVATION_TOKEN"), nullptr);
    EXPECT_EQ(std::getenv("DESKTOP_STARTUP_ID"), nullptr);
    // A second read finds nothing.
    EXPECT_TRUE(take_from_environment().token.empty());

    hand_to_gdk(a);
    ASSERT_NE(std::getenv("DESKTOP_STARTUP_ID"), nullptr);
    EXPECT_STREQ(std::getenv("DESKTOP_STARTUP_ID"), "tok-1");
    unsetenv("DESKTOP_STARTUP_ID");
    // An empty activation must not even set an empty variable, hence the unset just before.
    hand_to_gdk({});
    EXPECT_EQ(std::getenv("DESKTOP_STARTUP_ID"), nullptr);
}

} // namespace
