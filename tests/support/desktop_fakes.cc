/*
 * Serves a notification service and a tray watcher on a D-Bus connection supplied by the test, and
 * acts as the tray host that reads and presses the registered item. Each fake exports its object,
 * claims its well-known name and waits until the bus reports an owner. After that, calls reach the
 * static handlers through the main context, and the handlers store what they saw in plain vectors
 * without a lock, so the test has to keep that context running and read the results on the same
 * thread. The tray helpers make blocking calls of up to five seconds each, which don't run the
 * main context meanwhile.
 */
#include "support/desktop_fakes.h"

#include <filesystem>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdexcept>

namespace qtest {
namespace {

// GDBus checks incoming calls against this description and rejects unknown methods and wrong
// argument types before `on_call` runs. The format string that unpacks Notify there must therefore
// change together with these arguments.
constexpr const char* kNotificationsXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// Both methods take exactly one string, which `FakeWatcher::on_call` relies on when it unpacks
// before looking at the method name. The properties are read-only, so the vtable needs no setter.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Exports the first interface in `xml` at `path` and returns the id needed to unregister it.
// `self` is handed to the callbacks as a bare pointer, so the object must unregister before it is
// destroyed. Bad XML or a path already taken for that interface throws.
guint serve(GDBusConnection* bus, const char* xml, const char* path, const GDBusInterfaceVTable* vtable,
    gpointer self) {
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &error);
    if (!node)
        throw std::runtime_error(error->message);
    guint id
        = g_dbus_connection_register_object(bus, path, node->interfaces[0], vtable, self, nullptr, &error);
    // The registration keeps its own reference to the interface description, so the parsed node
    // can go on success and on failure.
    g_dbus_node_info_unref(node);
    if (!id)
        throw std::runtime_error(error->message);
    return id;
}

// Only starts the request for the name; the outcome arrives later, and no callbacks are given to
// report it. That is why the constructors call `wait_for_name` next.
guint own(GDBusConnection* bus, const char* name) {
    return g_bus_own_name_on_connection(
        bus, name, G_BUS_NAME_OWNER_FLAGS_REPLACE, nullptr, nullptr, nullptr, nullptr);
}

// Asks the bus daemon itself. A failed call counts as not owned, so the caller simply polls again.
bool name_owned(GDBusConnection* bus, const char* name) {
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r)
        return false;
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    return owned;
}

// Polls up to 500 times with 10 ms pauses, so about 5 seconds plus the time of the calls. Running
// the pending main context work in each round lets the name request make progress. When the rounds
// run out it returns without an error.
void wait_for_name(GDBusConnection* bus, const char* name) {
    for (int i = 0; i < 500 && !name_owned(bus, name); ++i) {
        while (g_main_context_iteration(nullptr, FALSE)) { }
        g_usleep(10000);
    }
}

} // namespace

FakeNotifications::FakeNotifications(GDBusConnection* bus)
    : bus_(bus) {
    static const GDBusInterfaceVTable vtable = { &FakeNotifications::on_call, nullptr, nullptr, { nullptr } };
    // The object is exported before the name is claimed, so a client that sees the name appear
    // finds the object already there.
    registration_ = serve(bus, kNotificationsXml, "/org/freedesktop/Notifications", &vtable, this);
    owner_ = own(bus, "org.freedesktop.Notifications");
    wait_for_name(bus, "org.freedesktop.Notifications");
}

FakeNotifications::~FakeNotifications() {
    // Calls kept back by `set_hang` still need an answer, and returning a value also gives up the
    // invocation. They get id 0, which normal replies never start from, as `next_id_` begins at 1.
    for (auto* inv : held_)
        g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 0U));
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, registration_);
}

void FakeNotifications::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
    const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeNotifications*>(data);
    std::string m = method;
    if (m == "GetCapabilities") {
        const char* caps[] = { "body", "sound", nullptr };
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        return;
    }
    if (m == "GetServerInformation") {
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(ssss)", "fake", "quillbay-tests", "1", "1.2"));
        return;
    }
    // Only Notify can get this far, since the XML declares three methods and the other two have
    // returned.
    NotifyCall call;
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    GVariantIter* actions = nullptr;
    GVariantIter* hints = nullptr;
    // "&s" yields pointers into `params`, valid only while it lives, so the strings are copied
    // into `call` below. The two iterators are newly allocated and have to be freed after the
    // loops.
    g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &call.replaces_id, &icon, &summary, &body, &actions,
        &hints, &call.expire_timeout);
    call.app_name = app;
    call.app_icon = icon;
    call.summary = summary;
    call.body = body;
    const char* action = nullptr;
    while (g_variant_iter_loop(actions, "&s", &action))
        call.actions.emplace_back(action);
    const char* key = nullptr;
    GVariant* value = nullptr;
    // g_variant_iter_loop releases `value` itself before each next step and at the end. Leaving
    // this loop early would require an unref by hand.
    while (g_variant_iter_loop(hints, "{&sv}", &key, &value)) {
        // String hints are stored bare, without the quotes g_variant_print would add. Other types
        // are printed with their type where needed, so an urgency byte of 2 becomes "byte 0x02".
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
            call.hints[key] = g_variant_get_string(value, nullptr);
        } else {
            gchar* printed = g_variant_print(value, TRUE);
            call.hints[key] = printed;
            g_free(printed);
        }
    }
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    // Recorded before the outcome is chosen, so `calls()` also shows calls that hang or fail.
    // Hanging is tested first and wins when both switches are on.
    self->calls_.push_back(std::move(call));
    if (self->hang_) {
        self->held_.push_back(invocation);
        return;
    }
    if (self->fail_) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.Failed", "rechazada por la prueba");
        return;
    }
    // Ids count up from 1. Held and refused calls don't use one up.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", self->next_id_++));
}

FakeWatcher::FakeWatcher(GDBusConnection* bus)
    : bus_(bus) {
    static const GDBusInterfaceVTable vtable
        = { &FakeWatcher::on_call, &FakeWatcher::on_get, nullptr, { nullptr } };
    registration_ = serve(bus, kWatcherXml, "/StatusNotifierWatcher", &vtable, this);
    owner_ = own(bus, "org.kde.StatusNotifierWatcher");
    wait_for_name(bus, "org.kde.StatusNotifierWatcher");
}

FakeWatcher::~FakeWatcher() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, registration_);
}

// Records item registrations and announces them; a host registration just gets an empty reply.
// Refusals apply to items alone: after `refuse_registrations(2)` the next two items get an error
// and leave no trace, and the third is recorded.
void FakeWatcher::on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
    const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    const char* arg = nullptr;
    g_variant_get(params, "(&s)", &arg);
    if (std::string(method) == "RegisterStatusNotifierItem" && self->refusals_ > 0) {
        --self->refusals_;
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.Failed", "the host lost the item");
        return;
    }
    if (std::string(method) == "RegisterStatusNotifierItem") {
        Item item;
        std::string a = arg;
        // The argument may be an object path or a bus name. "/org/app/Item" from sender ":1.42"
        // gives service ":1.42" with that path, while "org.app.Tray" gives that service with the
        // default path "/StatusNotifierItem".
        if (!a.empty() && a[0] == '/') {
            item.service = sender;
            item.path = a;
        } else {
            item.service = a;
            item.path = "/StatusNotifierItem";
        }
        self->items_.push_back(item);
        // Broadcast to all listeners, as no destination is given. The payload joins both parts,
        // for example ":1.42/org/app/Item", the same form `on_get` returns.
        g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
            "StatusNotifierItemRegistered", g_variant_new("(s)", (item.service + item.path).c_str()),
            nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* FakeWatcher::on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
    const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    std::string p = property;
    // Tells items that a host is present to draw them; an item may otherwise fall back to showing
    // no tray icon.
    if (p == "IsStatusNotifierHostRegistered")
        return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion")
        return g_variant_new_int32(0);
    // The one property left is the list of registered items. With none registered, the typed
    // builder still yields a valid empty array.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& item : self->items_)
        g_variant_builder_add(&b, "s", (item.service + item.path).c_str());
    return g_variant_builder_end(&b);
}

// Returns nothing when the call fails or times out, and also when the value is not textual. Object
// paths are accepted besides strings because the "Menu" property, which the menu helpers read
// through here, is one.
std::optional<std::string> tray_property(
    GDBusConnection* bus, const FakeWatcher::Item& item, const std::string& name) {
    GVariant* r = g_dbus_connection_call_sync(bus, item.service.c_str(), item.path.c_str(),
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r)
        return std::nullopt;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    std::optional<std::string> out;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
        out = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
}

// Reads the item's menu path, then fetches the layout and lists the visible top-level entries that
// aren't separators. Failed calls give an empty list, the same as an empty menu.
std::vector<TrayMenuEntry> tray_menu(GDBusConnection* bus, const FakeWatcher::Item& item) {
    std::vector<TrayMenuEntry> out;
    auto menu_path = tray_property(bus, item, "Menu");
    if (!menu_path)
        return out;
    const char* no_props[] = { nullptr };
    // Parent 0 is the root of the menu, depth -1 asks for all levels, and an empty name list asks
    // for all properties.
    GVariant* r = g_dbus_connection_call_sync(bus, item.service.c_str(), menu_path->c_str(),
        "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, no_props), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r)
        return out;
    guint revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(r, "(u@(ia{sv}av))", &revision, &layout);
    // A layout node is (id, properties, children), so index 2 is the array of children. Each child
    // is wrapped in a variant, which has to be opened before its own three fields can be read.
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        TrayMenuEntry entry;
        GVariant* props = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &entry.id, &props, nullptr);
        const char* label = nullptr;
        // A dbusmenu server may leave out properties that have their default value. A failed
        // lookup therefore keeps the default: empty label, enabled, visible. The label points into
        // `props`, so it is copied before the unref below.
        if (g_variant_lookup(props, "label", "&s", &label))
            entry.label = label;
        // The "b" format writes a gboolean, which is int-sized, so it can't write straight into
        // the bool field.
        gboolean enabled = TRUE;
        if (g_variant_lookup(props, "enabled", "b", &enabled))
            entry.enabled = enabled;
        bool visible_item = true;
        gboolean visible = TRUE;
        if (g_variant_lookup(props, "visible", "b", &visible))
            visible_item = visible;
        const char* type = nullptr;
        bool separator = g_variant_lookup(props, "type", "&s", &type) && std::string(type) == "separator";
        if (visible_item && !separator)
            out.push_back(entry);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
}

// Fetches the menu again, so the id sent is the current one, and presses the first entry whose
// label matches exactly. Hidden entries and separators can't match because `tray_menu` drops them,
// but a disabled entry is still sent the event. True means the program answered without an error,
// not that the action has finished.
bool click_tray_item(GDBusConnection* bus, const FakeWatcher::Item& item, const std::string& label) {
    auto menu_path = tray_property(bus, item, "Menu");
    if (!menu_path)
        return false;
    for (const auto& entry : tray_menu(bus, item)) {
        if (entry.label != label)
            continue;
        GVariant* r = g_dbus_connection_call_sync(bus, item.service.c_str(), menu_path->c_str(),
            "com.canonical.dbusmenu", "Event",
            g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0U), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (r)
            g_variant_unref(r);
        return r != nullptr;
    }
    return false;
}

bool secondary_activate(GDBusConnection* bus, const FakeWatcher::Item& item) {
    GVariant* r = g_dbus_connection_call_sync(bus, item.service.c_str(), item.path.c_str(),
        "org.kde.StatusNotifierItem", "SecondaryActivate", g_variant_new("(ii)", 0, 0), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r)
        g_variant_unref(r);
    return r != nullptr;
}

// Looks in one directory at a time, with `theme_path` last. Within a directory PNG comes before
// SVG, and for each extension the hicolor tree comes before the flat file. For "app" in "/d" that
// is "/d/hicolor/48x48/apps/app.png", "/d/app.png", then the same two places for ".svg".
std::optional<std::string> resolve_tray_icon(
    const std::string& name, const std::string& theme_path, const std::vector<std::string>& icon_dirs) {
    if (name.empty() || name.find('/') != std::string::npos)
        return std::nullopt;
    std::vector<std::string> dirs = icon_dirs;
    if (!theme_path.empty())
        dirs.push_back(theme_path);
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& dir : dirs) {
        for (const char* ext : { ".png", ".svg" }) {
            fs::path hicolor = fs::path(dir) / "hicolor";
            if (fs::is_directory(hicolor, ec)) {
                // Directory order is unspecified, so when several sizes hold the icon, any one of
                // them may be returned. The error code overloads make a directory that can't be
                // opened count as holding nothing.
                for (const auto& size : fs::directory_iterator(hicolor, ec)) {
                    fs::path file = size.path() / "apps" / (name + ext);
                    if (fs::is_regular_file(file, ec))
                        return file.string();
                }
            }
            fs::path flat = fs::path(dir) / (name + ext);
            if (fs::is_regular_file(flat, ec))
                return flat.string();
        }
    }
    return std::nullopt;
}

// Decodes the file for real, so a damaged image gives nothing even if its name looks right. SVG
// files load only where gdk-pixbuf has an SVG loader installed.
std::optional<std::pair<int, int>> image_size(const std::string& path) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
    if (!pixbuf)
        return std::nullopt;
    std::pair<int, int> size { gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf) };
    g_object_unref(pixbuf);
    return size;
}

} // namespace qtest
