// When the loop is asked to poll outside its rhythm: logind's resume signal on a private bus standing in
// for the system bus, and the network monitor's reports.
#include "poll_triggers.h"
#include "support/harness.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using quillbay::poll_triggers::NetworkReturn;

// The answer to a report depends on the state left by the one before, so whole series are fed in.
// Starting available, the reports down, down, up, down, up give a return at the third and the
// fifth.
TEST(NetworkReturn, OnlyAnAvailableReportAfterAnUnavailableOneIsAReturn) {
    struct Case {
        const char* name;
        bool at_start;
        std::vector<bool> reports;
        // Holds one expected result for each report, in the same order.
        std::vector<bool> returns;
    } cases[] = {
        { "back after a drop", true, { false, true }, { false, true } },
        { "repeats of available are route changes", true, { true, true, true }, { false, false, false } },
        { "unavailable at start, then up", false, { true, true }, { true, false } },
        { "repeated drops, one return each", true, { false, false, true, false, true },
            { false, false, true, false, true } },
        { "still down", false, { false, false }, { false, false } },
    };
    for (const auto& c : cases) {
        // A new object for each case, so the last state of one series cannot decide the first
        // answer of the next.
        NetworkReturn edge(c.at_start);
        std::vector<bool> got;
        for (bool r : c.reports)
            got.push_back(edge.came_back(r));
        EXPECT_EQ(got, c.returns) << c.name;
    }
}

// Both value and type count: "(0,)" is a tuple with an integer, "('false',)" one with a string,
// and "(false, false)" has a boolean too many, so none of them is a resume.
TEST(Resume, OnlyPrepareForSleepFalseIsAResume) {
    struct Case {
        const char* text;
        bool resume;
    } cases[] = { { "(false,)", true }, { "(true,)", false }, { "(0,)", false }, { "('false',)", false },
        { "(false, false)", false } };
    for (const auto& c : cases) {
        quillbay::GVariantPtr v(
            g_variant_ref_sink(g_variant_parse(nullptr, c.text, nullptr, nullptr, nullptr)));
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(quillbay::poll_triggers::is_resume(v.get()), c.resume) << c.text;
    }
    EXPECT_FALSE(quillbay::poll_triggers::is_resume(nullptr));
}

// A private bus plays the system bus; a second connection on it plays logind.
class WatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        quillbay::GErrorOut error;
        // Connecting by address gives a connection of its own. The message bus flag makes it
        // register with the bus, without which it could not own a name there.
        logind = quillbay::adopt(g_dbus_connection_new_for_address_sync(bus.address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, error));
        ASSERT_TRUE(logind) << error.message();
        // A subscription that names a sender matches this connection's signals only while it owns
        // that name.
        owner = g_bus_own_name_on_connection(
            logind.get(), "org.freedesktop.login1", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer self) { *static_cast<bool*>(self) = true; }, nullptr,
            &owned, nullptr);
        // The name is granted asynchronously, so no test may emit before the callback has set the
        // flag.
        ASSERT_TRUE(qtest::wait_until([&] { return owned; }, 5s));
    }
    void TearDown() override {
        // Zero means SetUp stopped before asking for the name; TearDown runs even then.
        if (owner != 0)
            g_bus_unown_name(owner);
    }
    void emit(const char* path, const char* interface, const char* member, const char* args) {
        g_dbus_connection_emit_signal(logind.get(), nullptr, path, interface, member,
            g_variant_parse(nullptr, args, nullptr, nullptr, nullptr), nullptr);
        // Emitting only queues the signal. The flush blocks until it has been written out, so the
        // pumping that follows covers its delivery.
        g_dbus_connection_flush_sync(logind.get(), nullptr, nullptr);
    }
    void resume_signal(const char* args) {
        emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", args);
    }

    // Declared before the connection that uses it, so it is destroyed after that connection has
    // been released.
    qtest::PrivateBus bus;
    quillbay::GObjectPtr<GDBusConnection> logind;
    guint owner = 0;
    bool owned = false;
    int triggers = 0;
};

TEST_F(WatchTest, ResumeTriggersOncePerWakeAndNothingElseDoes) {
    quillbay::poll_triggers::Watch watch(bus.connection(), nullptr, [this] { ++triggers; });
    // Time for the subscription to reach the bus; a signal sent earlier would be lost.
    qtest::pump_for(200ms);
    resume_signal("(true,)"); // going to sleep
    // These three differ from a real resume in one part each: the member, the path, the interface.
    // They all carry (false,), so the argument cannot be what rules them out.
    emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForShutdown", "(false,)");
    emit("/org/freedesktop/login1/other", "org.freedesktop.login1.Manager", "PrepareForSleep", "(false,)");
    emit("/org/freedesktop/login1", "org.example.Other", "PrepareForSleep", "(false,)");
    qtest::pump_for(300ms);
    EXPECT_EQ(triggers, 0);

    resume_signal("(false,)");
    EXPECT_TRUE(qtest::wait_until([&] { return triggers == 1; }, 5s));
    resume_signal("(true,)");
    resume_signal("(false,)");
    EXPECT_TRUE(qtest::wait_until([&] { return triggers == 2; }, 5s));
    // More time after the second trigger, so that a late duplicate would show in the count.
    qtest::pump_for(300ms);
    EXPECT_EQ(triggers, 2);
}

TEST_F(WatchTest, AGoneWatchHearsNothing) {
    {
        quillbay::poll_triggers::Watch watch(bus.connection(), nullptr, [this] { ++triggers; });
        // Lets the subscription take hold first; otherwise silence after the watch is gone would
        // prove nothing.
        qtest::pump_for(200ms);
    }
    resume_signal("(false,)");
    qtest::pump_for(500ms);
    EXPECT_EQ(triggers, 0);
}

TEST(NetworkWatch, TheMonitorsReturnReportTriggers) {
    GNetworkMonitor* monitor = g_network_monitor_get_default();
    int triggers = 0;
    {
        quillbay::poll_triggers::Watch watch(nullptr, monitor, [&] { ++triggers; });
        // The signal is emitted by hand and runs its handlers before returning, so the count needs
        // no waiting. Starting with FALSE makes the next TRUE a return whether or not the machine
        // has a network.
        g_signal_emit_by_name(monitor, "network-changed", FALSE);
        EXPECT_EQ(triggers, 0);
        g_signal_emit_by_name(monitor, "network-changed", TRUE);
        EXPECT_EQ(triggers, 1);
        g_signal_emit_by_name(monitor, "network-changed", TRUE);
        EXPECT_EQ(triggers, 1);
    }
    // Disconnected with the watch.
    g_signal_emit_by_name(monitor, "network-changed", FALSE);
    // Down and then up would count as a return if the handler were still connected.
    g_signal_emit_by_name(monitor, "network-changed", TRUE);
    EXPECT_EQ(triggers, 1);
}

} // namespace
