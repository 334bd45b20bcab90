/*
 * Claims a name on the session bus or, when another process already owns it, sends that owner this
 * process's arguments and directory. claim registers the object, asks for the name, and by the
 * bus's answer either keeps the registration or removes it and makes the call. On the owning side
 * on_method_call unpacks the tuple that hand_over_args built and passes it to the registered
 * Callback. A failure before the bus has answered returns a guard with its default outcome, NoBus,
 * and the error text.
 */
#include "instance_guard.h"

#include <unistd.h>

namespace quillbay::instance_guard {
namespace {

// GDBus checks incoming calls against this description, so on_method_call can unpack its tuple
// without testing the type. The names must stay equal to kInterface and kMethod, and the arguments
// to what hand_over_args builds.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.SingleInstance.DBus">
    <method name="ExecuteCallback">
      <arg name="argv" type="as" direction="in"/>
      <arg name="cwd" type="s" direction="in"/>
    </method>
  </interface>
</node>)";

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

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    if (g_strcmp0(method, kMethod) != 0) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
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
    // Copied before the reply: cwd points into parameters, which belong to the invocation that the
    // reply gives up.
    std::string dir = cwd ? cwd : "";
    // Replying first means the sender's ten-second limit does not cover the time the callback
    // takes.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    (*static_cast<Callback*>(data))(std::move(argv), std::move(dir));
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

Guard claim(std::string_view app_id, const std::vector<std::string>& argv, Callback callback) {
    Guard guard;
    GErrorOut error;
    // A private connection: the notification sender and others share the singleton, but the name must be
    // released only when this process ends.
    GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error));
    if (!address) {
        guard.error = error.message();
        return guard;
    }
    auto connection = adopt(g_dbus_connection_new_for_address_sync(address.get(),
        static_cast<GDBusConnectionFlags>(
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error));
    if (!connection) {
        guard.error = error.message();
        return guard;
    }
    const std::string name = bus_name(app_id);
    const std::string path = object_path(app_id);

    // Serve first, then ask for the name, so that a caller never finds the name without the object.
    GUnique<GDBusNodeInfo, g_dbus_node_info_unref> node(
        g_dbus_node_info_new_for_xml(kIntrospection, nullptr));
    static const GDBusInterfaceVTable vtable = { on_method_call, nullptr, nullptr, { nullptr } };
    // The registration owns the heap copy of the callback and deletes it when unregistered. An id
    // of 0 means failure.
    guint registration = g_dbus_connection_register_object(
        connection.get(), path.c_str(), node->interfaces[0], &vtable, new Callback(std::move(callback)),
        [](gpointer p) { delete static_cast<Callback*>(p); }, error);
    if (!registration) {
        guard.error = error.message();
        return guard;
    }

    constexpr guint32 kDoNotQueue = 4;
    GVariantPtr reply(
        g_dbus_connection_call_sync(connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name.c_str(), kDoNotQueue),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, error));
    if (!reply) {
        g_dbus_connection_unregister_object(connection.get(), registration);
        guard.error = error.message();
        return guard;
    }
    guint32 result = 0;
    g_variant_get(reply.get(), "(u)", &result);
    constexpr guint32 kPrimaryOwner = 1, kAlreadyOwner = 4;
    // With kDoNotQueue a taken name is refused at once instead of queueing this process, so a
    // result other than these two means another owner.
    if (result == kPrimaryOwner || result == kAlreadyOwner) {
        guard.outcome = Outcome::Primary;
        // The bus frees the name when this connection closes, so the caller has to keep the guard.
        guard.connection = std::move(connection);
        return guard;
    }

    g_dbus_connection_unregister_object(connection.get(), registration);
    GVariantPtr handed(g_dbus_connection_call_sync(connection.get(), name.c_str(), path.c_str(), kInterface,
        kMethod, hand_over_args(argv), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, error));
    // Whether or not the running instance answered, a second window must not appear.
    guard.outcome = Outcome::HandedOver;
    if (!handed)
        guard.error = error.message();
    return guard;
}

} // namespace quillbay::instance_guard
