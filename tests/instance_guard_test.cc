// The hand-over between a later start and the running instance on a private session bus, between versions
// that know activation tokens and a stand-in for one that knows only ExecuteCallback.
#include "instance_guard.h"
#include "support/harness.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <unistd.h>

namespace {

using namespace quillbay;
using namespace std::chrono_literals;

constexpr std::string_view kId = "com.quillbay.test.guard";

// One hand-over as the primary's callback got it. Entries stay in order of arrival, so
// received_[1] is the second start.
struct Received {
    std::vector<std::string> argv;
    std::string cwd;
    Activation activation;
};

// g_get_current_dir returns newly allocated text. GCharPtr owns it, and the returned string is
// copied from it before it is freed.
std::string current_dir() {
    GCharPtr dir(g_get_current_dir());
    return dir.get();
}

class HandOver : public ::testing::Test {
protected:
    // The claim calls are given no bus address, so the variable must point at the private bus
    // before the first of them.
    void SetUp() override {
        bus_ = std::make_unique<qtest::PrivateBus>();
        setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    }
    // Guards are locals of the test bodies, so they are gone before their bus is. The next test
    // starts on a new bus where nobody holds the name.
    void TearDown() override { bus_.reset(); }

    // The callback keeps a pointer to the fixture, so the guard must not outlive the test. The
    // caller has to hold on to the returned guard for as long as it wants a running instance.
    instance_guard::Guard claim_primary() {
        auto guard = instance_guard::claim(kId, { "/usr/bin/quillbay" }, {},
            [this](std::vector<std::string> argv, std::string cwd, Activation activation) {
                // This runs while the test thread turns the main context, the same thread that
                // reads received_, so no lock is needed.
                received_.push_back({ std::move(argv), std::move(cwd), std::move(activation) });
            });
        EXPECT_EQ(guard.outcome, instance_guard::Outcome::Primary) << guard.error;
        return guard;
    }

    // A later process does its part on a thread of its own (it blocks in its calls), while this thread turns
    // the main context where the running instance answers.
    template <class Fn> auto on_other_thread(Fn fn) {
        // The async policy is required: a deferred task would report deferred, not ready, at each
        // poll and would not start before get().
        auto task = std::async(std::launch::async, std::move(fn));
        // Waiting for 0s only polls, which leaves the thread free to answer the task's calls
        // between polls. After 30s the expectation fails, and get() still waits for the task to
        // end.
        EXPECT_TRUE(qtest::wait_until([&] { return task.wait_for(0s) == std::future_status::ready; }, 30s));
        return task.get();
    }
    instance_guard::Guard later_start(const std::vector<std::string>& argv, const Activation& activation) {
        // Arguments are captured by copy, so the other thread shares nothing with the caller. The
        // empty callback is enough because no test sends a request to an instance started here.
        return on_other_thread(
            [argv, activation] { return instance_guard::claim(kId, argv, activation, {}); });
    }
    // Asks the bus daemon itself, over the fixture's connection, so the answer does not depend on
    // what a guard reports about itself.
    bool name_owned() {
        quillbay::GErrorOut error;
        quillbay::GVariantPtr reply(g_dbus_connection_call_sync(bus_->connection(), "org.freedesktop.DBus",
            "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", instance_guard::bus_name(kId).c_str()), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error));
        // Stays FALSE when the call fails, so no reply reads as a name without an owner.
        gboolean owned = FALSE;
        if (reply)
            g_variant_get(reply.get(), "(b)", &owned);
        return owned;
    }

    std::unique_ptr<qtest::PrivateBus> bus_;
    std::vector<Received> received_;
};

TEST_F(HandOver, ANewerStartGivesItsTokenToTheRunningInstanceOnlyForThatStart) {
    auto primary = claim_primary();
    auto later = later_start({ "/usr/bin/quillbay", "--x" }, { "tok-9", 77 });
    EXPECT_EQ(later.outcome, instance_guard::Outcome::HandedOver) << later.error;
    ASSERT_TRUE(qtest::wait_until([&] { return received_.size() == 1; }));
    EXPECT_EQ(received_[0].argv, (std::vector<std::string> { "/usr/bin/quillbay", "--x" }));
    // The later start is a thread of this same process, so the directory it sends is the test's
    // own.
    EXPECT_EQ(received_[0].cwd, current_dir());
    EXPECT_EQ(received_[0].activation.token, "tok-9");
    EXPECT_EQ(received_[0].activation.timestamp, 77u);

    // The next start without a token does not get the last one's.
    later = later_start({ "/usr/bin/quillbay" }, {});
    EXPECT_EQ(later.outcome, instance_guard::Outcome::HandedOver) << later.error;
    ASSERT_TRUE(qtest::wait_until([&] { return received_.size() == 2; }));
    EXPECT_TRUE(received_[1].activation.token.empty());
    // A default Activation is an empty token with time 0. Had the running instance kept the first
    // start's values, tok-9 and 77 would turn up here.
    EXPECT_EQ(received_[1].activation.timestamp, 0u);
}

TEST_F(HandOver, AnOlderInstanceGetsExactlyTheOldMessageFromANewerStart) {
    // The running instance of an older version: the one interface, the one method.
    constexpr const char* kOldXml = R"(<node><interface name="org.SingleInstance.DBus">
      <method name="ExecuteCallback"><arg name="argv" type="as" direction="in"/>
      <arg name="cwd" type="s" direction="in"/></method></interface></node>)";
    struct Seen {
        std::vector<std::string> calls; // interface.method
        std::vector<std::string> argv;
        std::string cwd;
    } seen;
    GUnique<GDBusNodeInfo, g_dbus_node_info_unref> node(g_dbus_node_info_new_for_xml(kOldXml, nullptr));
    // The handler becomes a plain C function pointer, so it can capture nothing and gets its state
    // through the data argument.
    static const GDBusInterfaceVTable vtable
        = { [](GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
               // This is the address given at registration. Clearing the struct later in the test
               // assigns to the same object, so the pointer stays good.
               auto* seen = static_cast<Seen*>(data);
               seen->calls.push_back(std::string(interface) + "." + method);
               GVariantIter* iter = nullptr;
               const gchar* cwd = nullptr;
               // "as" yields a new iterator that has to be freed, while "&s" lends text owned by
               // the parameters. Both the arguments and the folder are therefore copied into
               // strings before the handler returns.
               g_variant_get(parameters, "(as&s)", &iter, &cwd);
               const gchar* arg = nullptr;
               while (g_variant_iter_loop(iter, "&s", &arg))
                   seen->argv.emplace_back(arg);
               g_variant_iter_free(iter);
               seen->cwd = cwd;
               // The method has no output, so null stands for an empty reply. Without this answer
               // the caller would wait until its call timed out.
               g_dbus_method_invocation_return_value(invocation, nullptr);
           },
              nullptr, nullptr, { nullptr } };
    // The object is registered before the name is requested, so a start that finds the name owned
    // also finds something to call.
    guint id = g_dbus_connection_register_object(bus_->connection(), instance_guard::object_path(kId).c_str(),
        node->interfaces[0], &vtable, &seen, nullptr, nullptr);
    // GDBus returns 0 when registration fails.
    ASSERT_NE(id, 0u);
    quillbay::GVariantPtr owned(g_dbus_connection_call_sync(bus_->connection(), "org.freedesktop.DBus",
        "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", instance_guard::bus_name(kId).c_str(), 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    ASSERT_TRUE(owned);

    // The start has a token although this instance has no interface to take it. The hand-over must
    // still succeed, with no error text.
    auto later = later_start({ "/usr/bin/quillbay", "--quit" }, { "tok-1", 5 });
    EXPECT_EQ(later.outcome, instance_guard::Outcome::HandedOver) << later.error;
    EXPECT_TRUE(later.error.empty()) << later.error;
    ASSERT_TRUE(qtest::wait_until([&] { return !seen.calls.empty(); }));
    // The wait above ends at the first call. These 200ms give a second one time to arrive, which
    // the exact comparison of calls would then show.
    qtest::pump_for(200ms);
    EXPECT_EQ(seen.calls, (std::vector<std::string> { "org.SingleInstance.DBus.ExecuteCallback" }));
    EXPECT_EQ(seen.argv, (std::vector<std::string> { "/usr/bin/quillbay", "--quit" }));
    EXPECT_EQ(seen.cwd, current_dir());

    // The launcher's quit request reaches it the same way.
    seen = {};
    auto quit = on_other_thread([] {
        return instance_guard::hand_over_only(kId, { "/usr/bin/quillbay", "--quit" });
    });
    EXPECT_EQ(quit.outcome, instance_guard::Outcome::HandedOver) << quit.error;
    // The record was cleared before the request, so a call seen now belongs to the quit request
    // and not to the first start.
    ASSERT_TRUE(qtest::wait_until([&] { return !seen.calls.empty(); }));
    EXPECT_EQ(seen.argv, (std::vector<std::string> { "/usr/bin/quillbay", "--quit" }));
    // The handler writes into a local of this test, so it is taken off the connection before that
    // local goes.
    g_dbus_connection_unregister_object(bus_->connection(), id);
}

// The note and the call come from two connections, which the bus tells apart by their unique
// names. The instance must match a note to its sender and not merely to the next call it gets.
TEST_F(HandOver, AnOlderStartStillReachesANewerInstanceAndNobodyElsesNoteCounts) {
    auto primary = claim_primary();
    const std::string name = instance_guard::bus_name(kId), path = instance_guard::object_path(kId);
    // A note from one peer…
    g_dbus_connection_call(bus_->connection(), name.c_str(), path.c_str(),
        instance_guard::kActivationInterface, instance_guard::kNoteMethod,
        g_variant_new("(su)", "not-yours", 3u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
        nullptr);
    // Nobody waits for the note's reply, so the loop is turned here to let the primary handle it
    // before the other peer calls.
    qtest::pump_for(200ms);
    // …and the plain old call from another, on a connection of its own.
    const std::string address = bus_->address();
    // Returns the error text, empty on success, so that the check is made on the test thread. The
    // strings are captured by copy for the same reason as in later_start.
    std::string error = on_other_thread([address, name, path]() -> std::string {
        quillbay::GErrorOut e;
        // The message bus flag makes GDBus say Hello on connecting, which gives this connection
        // its unique name; a bus refuses other calls before that.
        auto connection = adopt(g_dbus_connection_new_for_address_sync(address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, e));
        if (!connection)
            return e.message();
        // The builder lives on the stack and needs no clearing: g_variant_new consumes its
        // contents. The format "(ass)" reads as an array of strings followed by one string.
        GVariantBuilder argv;
        g_variant_builder_init(&argv, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&argv, "s", "/opt/old/quillbay");
        quillbay::GVariantPtr reply(g_dbus_connection_call_sync(connection.get(), name.c_str(), path.c_str(),
            "org.SingleInstance.DBus", "ExecuteCallback", g_variant_new("(ass)", &argv, "/tmp"), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, e));
        return reply ? "" : e.message();
    });
    EXPECT_EQ(error, "");
    ASSERT_TRUE(qtest::wait_until([&] { return received_.size() == 1; }));
    // This path and /tmp are values only the message carries, so they cannot have come from the
    // test process's own arguments.
    EXPECT_EQ(received_[0].argv, (std::vector<std::string> { "/opt/old/quillbay" }));
    EXPECT_EQ(received_[0].cwd, "/tmp");
    // A token here would be "not-yours", left by the other peer.
    EXPECT_TRUE(received_[0].activation.token.empty());
}

TEST_F(HandOver, AQuitRequestWithNothingRunningStartsNothing) {
    // Called directly on this thread, since there is no running instance that would need its main
    // context to answer.
    auto none = instance_guard::hand_over_only(kId, { "/usr/bin/quillbay", "--quit" });
    EXPECT_EQ(none.outcome, instance_guard::Outcome::NoneRunning) << none.error;
    // Asking must not leave the name claimed, or the claim below would find it taken.
    EXPECT_FALSE(name_owned());

    auto primary = claim_primary();
    auto quit = on_other_thread([] {
        return instance_guard::hand_over_only(kId, { "/usr/bin/quillbay", "--quit" });
    });
    EXPECT_EQ(quit.outcome, instance_guard::Outcome::HandedOver) << quit.error;
    ASSERT_TRUE(qtest::wait_until([&] { return received_.size() == 1; }));
    EXPECT_EQ(received_[0].argv, (std::vector<std::string> { "/usr/bin/quillbay", "--quit" }));
}

} // namespace

namespace {

// A running instance on its way out: it holds the name, and its connection is gone when the hand-over
// reaches it, before it answers.
TEST_F(HandOver, AStartWhileTheRunningInstanceEndsTakesTheNameInsteadOfEndingWithNothingShown) {
    quillbay::GErrorOut error;
    // The name is held on a connection apart from the fixture's. Closing it ends this instance
    // only, and name_owned can still ask the bus afterwards.
    auto dying = quillbay::adopt(g_dbus_connection_new_for_address_sync(bus_->address().c_str(),
        static_cast<GDBusConnectionFlags>(
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error));
    ASSERT_TRUE(dying) << error.message();
    constexpr const char* kXml = R"(<node><interface name="org.SingleInstance.DBus">
      <method name="ExecuteCallback"><arg name="argv" type="as" direction="in"/>
      <arg name="cwd" type="s" direction="in"/></method></interface></node>)";
    GUnique<GDBusNodeInfo, g_dbus_node_info_unref> node(g_dbus_node_info_new_for_xml(kXml, nullptr));
    // Counts the requests that reach the dying instance; the handler gets its address.
    int calls = 0;
    static const GDBusInterfaceVTable vtable
        = { [](GDBusConnection* connection, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                GDBusMethodInvocation* invocation, gpointer data) {
               ++*static_cast<int*>(data);
               // Never answered: the process ends first.
               g_object_ref(invocation);
               // The bus frees a name when its owner's connection closes, so the caller sees its
               // peer vanish instead of getting a reply.
               g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
           },
              nullptr, nullptr, { nullptr } };
    ASSERT_NE(g_dbus_connection_register_object(dying.get(), instance_guard::object_path(kId).c_str(),
                  node->interfaces[0], &vtable, &calls, nullptr, nullptr),
        0u);
    quillbay::GVariantPtr owned(g_dbus_connection_call_sync(dying.get(), "org.freedesktop.DBus",
        "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", instance_guard::bus_name(kId).c_str(), 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    ASSERT_TRUE(owned);
    // Without an owner at this point the claim would become primary at once and never meet the
    // dying instance.
    ASSERT_TRUE(name_owned());

    // The callback takes and ignores whatever it is given, because this start is expected to
    // become the instance itself.
    auto later = on_other_thread(
        [] { return instance_guard::claim(kId, { "/usr/bin/quillbay" }, {}, [](auto&&...) {}); });
    // Exactly one: the start did try to hand over, and did not send its request there twice.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(later.outcome, instance_guard::Outcome::Primary) << later.error;
    EXPECT_TRUE(later.connection);
    // The first owner's connection is closed, so the owner the bus reports now is the later start,
    // whose guard is still alive here.
    EXPECT_TRUE(name_owned());
}

} // namespace

namespace {

// "Salir" is under way in the running instance: a start meanwhile must not hand its request to a process
// that is about to end (the user would see nothing at all); it waits, and becomes the instance once the
// name is free.
TEST_F(HandOver, AStartDuringSalirWaitsForTheNameAndBecomesTheInstance) {
    // claim_primary's guard is kept on the heap, and the timer below borrows its address. It has
    // to outlive every turn of the main context in this test.
    auto ending = std::make_unique<instance_guard::Guard>(claim_primary());
    // Raises the flag by hand, so the instance counts as ending while it still holds the name and
    // can still answer.
    ending->ending->set = true;
    // The ending instance lets go of the name a little later, as its process ends.
    struct Release {
        instance_guard::Guard* guard;
        // Tells the end of the test whether the timer has fired and so removed itself.
        bool done = false;
    } release_state { ending.get() };
    // Fires on the main context, which on_other_thread turns while the later start blocks on its
    // own thread.
    guint release = g_timeout_add(
        600,
        [](gpointer data) -> gboolean {
            auto* state = static_cast<Release*>(data);
            // Closing the connection is what frees the name. The synchronous form has finished
            // before done is set.
            g_dbus_connection_close_sync(state->guard->connection.get(), nullptr, nullptr);
            state->done = true;
            return G_SOURCE_REMOVE;
        },
        &release_state);
    const auto asked = std::chrono::steady_clock::now();
    auto later = later_start({ "/usr/bin/quillbay" }, {});
    EXPECT_EQ(later.outcome, instance_guard::Outcome::Primary) << later.error;
    // The timer was started just before asked was read, so slightly less than 600ms may be
    // measured. The bound of 500ms leaves room for that and still rules out a start that did not
    // wait.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 500ms);
    EXPECT_TRUE(received_.empty()) << "the ending instance took a request it would never show";
    EXPECT_TRUE(name_owned());
    // A timer that has fired is already gone, and removing it again would be an error in GLib. One
    // still pending must go, since it points at locals of this test.
    if (!release_state.done)
        g_source_remove(release);
}

} // namespace
