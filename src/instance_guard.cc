#include "instance_guard.h"

#include "launch_activation.h"

#include <unistd.h>

namespace quillbay::instance_guard {
namespace {

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.SingleInstance.DBus">
    <method name="ExecuteCallback">
      <arg name="argv" type="as" direction="in"/>
      <arg name="cwd" type="s" direction="in"/>
    </method>
  </interface>
  <interface name="com.quillbay.SingleInstance.Activation">
    <method name="NoteActivation">
      <arg name="token" type="s" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
  </interface>
</node>)";

// What the served object keeps: the callback, and the one note that waits for its sender's hand-over.
struct Served {
    Callback callback;
    std::string note_sender;
    Activation note;
    std::shared_ptr<EndingMark> ending;
};

// GVariant strings must be valid UTF-8, while arguments and directories can hold other bytes;
// those are replaced, so such a path no longer names the same file.
std::string utf8(const std::string& s) {
    if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr))
        return s;
    GCharPtr fixed(g_utf8_make_valid(s.data(), static_cast<gssize>(s.size())));
    return fixed.get();
}

GVariant* hand_over_args(const std::vector<std::string>& argv) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (const auto& a : argv)
        g_variant_builder_add(&list, "s", utf8(a).c_str());
    GCharPtr cwd(g_get_current_dir());
    // The tuple consumes the builder and comes back as a floating reference, which the D-Bus call
    // in claim takes over.
    return g_variant_new("(ass)", &list, utf8(cwd.get()).c_str());
}

GDBusConnection* open_private_connection(std::string& error_text) {
    GErrorOut error;
    // A private connection: the notification sender and others share the singleton, but the name must be
    // released only when this process ends.
    GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error));
    if (!address) {
        error_text = error.message();
        return nullptr;
    }
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(address.get(),
        static_cast<GDBusConnectionFlags>(
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error);
    if (!connection)
        error_text = error.message();
    return connection;
}

void on_method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar* interface,
    const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    Served* served = static_cast<std::shared_ptr<Served>*>(data)->get();
    const std::string from = sender ? sender : "";
    if (g_strcmp0(interface, kActivationInterface) == 0 && g_strcmp0(method, kNoteMethod) == 0) {
        const gchar* token = nullptr;
        guint32 timestamp = 0;
        g_variant_get(parameters, "(&su)", &token, &timestamp);
        // One note at a time, and only one that could be a token: the bus lets anyone call.
        served->note_sender = from;
        served->note = {};
        if (token && launch_activation::usable_token(token))
            served->note.token = token;
        served->note.timestamp = timestamp;
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    if (g_strcmp0(interface, kInterface) != 0 || g_strcmp0(method, kMethod) != 0) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        return;
    }
    if (served->ending && served->ending->set.load()) {
        served->note_sender.clear();
        served->note = {};
        g_dbus_method_invocation_return_dbus_error(invocation, kEndingError, "Quillbay se está cerrando");
        return;
    }
    std::vector<std::string> argv;
    const gchar* cwd = nullptr;
    GVariantIter* iter = nullptr;
    g_variant_get(parameters, "(as&s)", &iter, &cwd);
    const gchar* arg = nullptr;
    while (g_variant_iter_loop(iter, "&s", &arg))
        argv.emplace_back(arg);
    g_variant_iter_free(iter);
    std::string dir = cwd ? cwd : "";
    Activation activation;
    if (!served->note_sender.empty() && served->note_sender == from)
        activation = std::move(served->note);
    served->note_sender.clear();
    served->note = {};
    g_dbus_method_invocation_return_value(invocation, nullptr);
    served->callback(std::move(argv), std::move(dir), std::move(activation));
}

} // namespace

namespace {

// The bus's answers for a call whose receiver left (or was never there): not a running instance that
// failed to answer in time, which still counts as the one that shows the window.
bool remote_error_is(const GError* error, std::string_view wanted) {
    if (!error)
        return false;
    GCharPtr remote(g_dbus_error_get_remote_error(error));
    return remote && wanted == remote.get();
}

bool owner_went_away(const GError* error) {
    if (!error)
        return false;
    GCharPtr remote(g_dbus_error_get_remote_error(error));
    const std::string_view name = remote ? remote.get() : "";
    return name == "org.freedesktop.DBus.Error.ServiceUnknown"
        || name == "org.freedesktop.DBus.Error.NameHasNoOwner"
        || name == "org.freedesktop.DBus.Error.NoReply";
}

} // namespace

std::string bus_name(std::string_view app_id) {
    return std::string(app_id) + ".SingleInstance";
}

// A bus name may contain "-" but an object path may not: "org.example.my-app" gives
// "/org/example/my_app/SingleInstance".
std::string object_path(std::string_view app_id) {
    std::string path = "/" + bus_name(app_id);
    for (auto& c : path) {
        if (c == '.')
            c = '/';
        else if (c == '-')
            c = '_';
    }
    return path;
}

Guard claim(std::string_view app_id, const std::vector<std::string>& argv, const Activation& activation,
    Callback callback) {
    Guard guard;
    GErrorOut error;
    auto connection = adopt(open_private_connection(guard.error));
    if (!connection)
        return guard;
    const std::string name = bus_name(app_id);
    const std::string path = object_path(app_id);

    // Serve first, then ask for the name, so that a caller never finds the name without the object.
    GUnique<GDBusNodeInfo, g_dbus_node_info_unref> node(
        g_dbus_node_info_new_for_xml(kIntrospection, nullptr));
    static const GDBusInterfaceVTable vtable = { on_method_call, nullptr, nullptr, { nullptr } };
    // Both interfaces share one Served, held by each registration until GDBus lets go of it.
    auto served = std::make_shared<Served>(Served { std::move(callback), {}, {}, guard.ending });
    auto register_interface = [&](GDBusInterfaceInfo* info) {
        return g_dbus_connection_register_object(
            connection.get(), path.c_str(), info, &vtable, new std::shared_ptr<Served>(served),
            [](gpointer p) { delete static_cast<std::shared_ptr<Served>*>(p); }, error);
    };
    guint registration = register_interface(node->interfaces[0]);
    guint note_registration = registration ? register_interface(node->interfaces[1]) : 0;
    if (!registration || !note_registration) {
        if (registration)
            g_dbus_connection_unregister_object(connection.get(), registration);
        guard.error = error.message();
        return guard;
    }
    auto unregister = [&] {
        g_dbus_connection_unregister_object(connection.get(), registration);
        g_dbus_connection_unregister_object(connection.get(), note_registration);
    };

    constexpr guint32 kDoNotQueue = 4;
    constexpr guint32 kPrimaryOwner = 1, kAlreadyOwner = 4;
    // The running instance may be on its way out: its name is still held when we ask for it, and its
    // owner is gone by the time the hand-over reaches it (a start right after "Salir"). Nobody then takes
    // our arguments, so the name is asked for again rather than ending with nothing on screen.
    // One that says it is ending ("Salir" under way) lets go of the name within kEndingWait.
    constexpr int kAttempts = 5;
    const auto ending_deadline = std::chrono::steady_clock::now() + kEndingWait;
    for (int attempt = 1;; ++attempt) {
        GErrorOut request_error;
        GVariantPtr reply(
            g_dbus_connection_call_sync(connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name.c_str(), kDoNotQueue),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, request_error));
        if (!reply) {
            unregister();
            guard.error = request_error.message();
            return guard;
        }
        guint32 result = 0;
        g_variant_get(reply.get(), "(u)", &result);
        if (result == kPrimaryOwner || result == kAlreadyOwner) {
            guard.outcome = Outcome::Primary;
            guard.connection = std::move(connection);
            return guard;
        }

        if (!activation.token.empty() || activation.timestamp != 0) {
            // No callback: sent without expecting a reply, ahead of the hand-over on the same connection.
            g_dbus_connection_call(connection.get(), name.c_str(), path.c_str(), kActivationInterface,
                kNoteMethod, g_variant_new("(su)", activation.token.c_str(), activation.timestamp), nullptr,
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        }
        GErrorOut hand_over_error;
        GVariantPtr handed(g_dbus_connection_call_sync(connection.get(), name.c_str(), path.c_str(),
            kInterface, kMethod, hand_over_args(argv), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000,
            nullptr, hand_over_error));
        if (!handed && remote_error_is(hand_over_error.get(), kEndingError)
            && std::chrono::steady_clock::now() < ending_deadline) {
            // Not an attempt: the name frees only when that process ends.
            --attempt;
            g_usleep(G_USEC_PER_SEC / 10);
            continue;
        }
        if (handed || attempt >= kAttempts || !owner_went_away(hand_over_error.get())) {
            unregister();
            // Whether or not the running instance answered, a second window must not appear.
            guard.outcome = Outcome::HandedOver;
            if (!handed)
                guard.error = hand_over_error.message();
            return guard;
        }
        g_usleep(G_USEC_PER_SEC / 20);
    }
}

Guard hand_over_only(std::string_view app_id, const std::vector<std::string>& argv) {
    Guard guard;
    GErrorOut error;
    auto connection = adopt(open_private_connection(guard.error));
    if (!connection)
        return guard;
    const std::string name = bus_name(app_id);
    GVariantPtr handed(
        g_dbus_connection_call_sync(connection.get(), name.c_str(), object_path(app_id).c_str(), kInterface,
            kMethod, hand_over_args(argv), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, error));
    if (handed) {
        guard.outcome = Outcome::HandedOver;
        return guard;
    }
    GCharPtr remote(error.get() ? g_dbus_error_get_remote_error(error.get()) : nullptr);
    const std::string remote_name = remote ? remote.get() : "";
    if (remote_name == "org.freedesktop.DBus.Error.ServiceUnknown"
        || remote_name == "org.freedesktop.DBus.Error.NameHasNoOwner")
        guard.outcome = Outcome::NoneRunning;
    else
        guard.outcome = Outcome::HandedOver;
    guard.error = error.message();
    return guard;
}

} // namespace quillbay::instance_guard
