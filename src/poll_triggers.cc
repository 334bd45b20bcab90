/*
 * Turns a resume from suspend and a return of the network into one callback. start_watching()
 * moves to the runtime thread, asks for the system bus and, with or without one, builds a Watch
 * whose callback tells the Poller to poll now. A Watch connects its handlers on construction and
 * removes them on destruction; they hold a raw pointer to it, so it must stay at one address.
 * is_resume() and NetworkReturn filter the events before the callback runs.
 */
#include "poll_triggers.h"

#include "app_context.h"
#include "poller.h"
#include "runtime.h"

namespace quillbay::poll_triggers {

bool NetworkReturn::came_back(bool available) {
    // Compared before the state is overwritten: after a start at true, the reports false, false,
    // true, true give a return only at the third.
    bool back = available && !available_;
    available_ = available;
    return back;
}

bool is_resume(GVariant* parameters) {
    // The type is checked first because g_variant_get requires a matching format.
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)")))
        return false;
    gboolean going_to_sleep = TRUE;
    g_variant_get(parameters, "(b)", &going_to_sleep);
    return !going_to_sleep;
}

Watch::Watch(GDBusConnection* system_bus, GNetworkMonitor* monitor, std::function<void()> on_trigger)
    : bus_(retain(system_bus))
    , monitor_(retain(monitor))
    , on_trigger_(std::move(on_trigger)) {
    // Without a bus the subscription stays 0, which tells the destructor there is nothing to undo.
    if (bus_) {
        subscription_ = g_dbus_connection_signal_subscribe(
            bus_.get(), "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
            "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                gpointer self) {
                if (is_resume(parameters))
                    static_cast<Watch*>(self)->on_trigger_();
            },
            this, nullptr);
    }
    if (monitor_) {
        // The present state is read before connecting, so a program started offline treats the
        // first "available" as a return.
        network_ = NetworkReturn(g_network_monitor_get_network_available(monitor_.get()) != FALSE);
        network_handler_ = g_signal_connect(monitor_.get(), "network-changed",
            G_CALLBACK(+[](GNetworkMonitor*, gboolean available, gpointer self) {
                auto* watch = static_cast<Watch*>(self);
                if (watch->network_.came_back(available != FALSE))
                    watch->on_trigger_();
            }),
            this);
    }
}

// Members are released only after this body, so the bus and monitor are still held while the
// handlers are removed.
Watch::~Watch() {
    if (subscription_ != 0)
        g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
    if (network_handler_ != 0)
        g_signal_handler_disconnect(monitor_.get(), network_handler_);
}

void start_watching(const AppContext& app) {
    // The shared pointer keeps the context alive until the queued job and the bus callback have
    // run.
    auto shared = app.shared();
    runtime::run_async([shared] {
        // Connected asynchronously: a machine without a system bus still gets the network trigger.
        g_bus_get(
            G_BUS_TYPE_SYSTEM, nullptr,
            [](GObject*, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<const AppContext>> app(
                    static_cast<std::shared_ptr<const AppContext>*>(data));
                // The error is dropped because a null bus is an accepted outcome here.
                auto bus = adopt(g_bus_get_finish(result, nullptr));
                // A restarted system bus must not end the program (the default for a shared connection).
                if (bus)
                    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
                // Holds its own reference to the context and looks the Poller up at each trigger;
                // when there is none, the trigger does nothing.
                auto poll_now = [app = *app] {
                    if (auto poller = app->try_state<Poller>())
                        poller->with_lock([](PollerState& state) { state.poll_now(); });
                };
                // Lives as long as the process, like the Poller it serves; never destroyed at exit, while the
                // runtime thread may still be dispatching to it.
                static auto* held = new std::unique_ptr<Watch>();
                *held = std::make_unique<Watch>(
                    bus.get(), g_network_monitor_get_default(), std::move(poll_now));
            },
            new std::shared_ptr<const AppContext>(shared));
    });
}

} // namespace quillbay::poll_triggers
