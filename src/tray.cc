#include "tray.h"

#include "gobj.h"
#include "launch_activation.h"
#include "log.h"

#include <dlfcn.h>
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <gmodule.h>
#include <memory>
#include <string_view>
#include <vector>

namespace quillbay::tray {

// The few functions of the app-indicator ABI that we call, declared here so that we need no headers.
struct Api {
    using Indicator = GObject;
    Indicator* (*new_indicator)(
        const gchar* id, const gchar* icon_name, int category, const gchar* icon_theme_path)
        = nullptr;
    void (*set_status)(Indicator*, int status) = nullptr;
    void (*set_menu)(Indicator*, GtkMenu*) = nullptr;
    void (*set_title)(Indicator*, const gchar*) = nullptr;
    void (*set_secondary_activate_target)(Indicator*, GtkWidget*) = nullptr;
    GType (*get_type)() = nullptr;
    std::string library;
};

namespace {
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

// The function tables of the libraries loaded so far, one per library: the library stays resident, so its
// table lives as long as the process too. Main thread only.
std::vector<std::unique_ptr<Api>>& loaded_apis() {
    static std::vector<std::unique_ptr<Api>> apis;
    return apis;
}

// The indicator and its menu, kept for the rest of the process once made.
struct Icon {
    const Api* api = nullptr;
    Options options;
    GObjectPtr<GObject> indicator;
    GObjectPtr<GtkWidget> menu;
    GtkWidget* secondary = nullptr;
    int offers = 0;
    HandOver hand_over;
};
std::vector<std::unique_ptr<Icon>>& icons() {
    static auto* kept
        = new std::vector<std::unique_ptr<Icon>>(); // never destroyed: GTK is not torn down at exit
    return *kept;
}

template <class Fn> bool bind(GModule* module, const char* symbol, Fn& out) {
    gpointer p = nullptr;
    if (!g_module_symbol(module, symbol, &p) || !p)
        return false;
    out = reinterpret_cast<Fn>(p);
    return true;
}
} // namespace

Result<const Api*> load(std::span<const char* const> names) {
    std::string tried;
    for (const char* name : names) {
        if (!tried.empty())
            tried += ", ";
        tried += name;
        for (const auto& api : loaded_apis()) {
            if (api->library == name)
                return api.get();
        }
        GModule* module
            = g_module_open(name, static_cast<GModuleFlags>(G_MODULE_BIND_LAZY | G_MODULE_BIND_LOCAL));
        if (!module)
            continue;
        auto api = std::make_unique<Api>();
        api->library = name;
        bool ok = bind(module, "app_indicator_new_with_path", api->new_indicator)
            && bind(module, "app_indicator_set_status", api->set_status)
            && bind(module, "app_indicator_set_menu", api->set_menu);
        // Optional: older builds may lack them.
        bind(module, "app_indicator_set_title", api->set_title);
        bind(module, "app_indicator_set_secondary_activate_target", api->set_secondary_activate_target);
        bind(module, "app_indicator_get_type", api->get_type);
        if (ok) {
            g_module_make_resident(module);
            loaded_apis().push_back(std::move(api));
            return loaded_apis().back().get();
        }
        g_module_close(module);
    }
    return fail("no se encontró la biblioteca del ícono de bandeja (se probó: " + tried + ")");
}

namespace {

constexpr const char* kHostName = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Long enough for a host on a loaded machine to take the item, short enough that a user who has just
// logged in finds the icon.
constexpr guint kCheckSeconds = 5;
constexpr int kMostOffers = 3;

// Where the library exports the item; checked on the bus before we name it to a host.
std::string item_path(const Options& options) {
    return "/org/ayatana/NotificationItem/" + options.id;
}

void check_later(Icon& icon);

void on_offered(GObject* source, GAsyncResult* result, gpointer) {
    GError* raw = nullptr;
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
    GUnique<GError, g_error_free> error(raw);
    if (!reply)
        log_line(std::string("[bandeja] la bandeja no aceptó el ícono: ") + error->message);
}

struct Offer {
    Icon* icon;
    GObjectPtr<GDBusConnection> bus;
};

// The item is there on our connection: name it to the host ourselves, as the library would have.
void on_item_there(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Offer> offer(static_cast<Offer*>(data));
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
    if (reply) {
        log_line("[bandeja] el ícono no llegó a la bandeja; se lo vuelve a ofrecer");
        g_dbus_connection_call(offer->bus.get(), kHostName, "/StatusNotifierWatcher", kHostName,
            "RegisterStatusNotifierItem", g_variant_new("(s)", item_path(offer->icon->options).c_str()),
            nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, on_offered, nullptr);
    }
    // Not exported yet (its connection came late): look again, within the same bound.
    check_later(*offer->icon);
}

bool listed(GVariant* items, std::string_view unique_name) {
    GVariantIter iter;
    g_variant_iter_init(&iter, items);
    const char* entry = nullptr;
    while (g_variant_iter_next(&iter, "&s", &entry)) {
        if (names_owner(entry, unique_name))
            return true;
    }
    return false;
}

void on_host_items(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Offer> offer(static_cast<Offer*>(data));
    auto* bus = G_DBUS_CONNECTION(source);
    // No host, or one that cannot say: nothing to mend.
    GVariantPtr reply(g_dbus_connection_call_finish(bus, result, nullptr));
    if (!reply)
        return;
    GVariantPtr boxed(g_variant_get_child_value(reply.get(), 0));
    GVariantPtr items(g_variant_get_variant(boxed.get()));
    if (!g_variant_is_of_type(items.get(), G_VARIANT_TYPE_STRING_ARRAY))
        return;
    const char* unique_name = g_dbus_connection_get_unique_name(bus);
    if (!unique_name || listed(items.get(), unique_name))
        return;
    ++offer->icon->offers;
    const std::string path = item_path(offer->icon->options);
    g_dbus_connection_call(bus, unique_name, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kItemInterface, "Id"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        -1, nullptr, on_item_there, offer.release());
}

void ask_host(GObject*, GAsyncResult* result, gpointer data) {
    auto bus = adopt(g_bus_get_finish(result, nullptr));
    if (!bus)
        return;
    auto* offer = new Offer { static_cast<Icon*>(data), bus };
    g_dbus_connection_call(bus.get(), kHostName, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", kHostName, "RegisteredStatusNotifierItems"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, on_host_items, offer);
}

// The library names the item to the host only when the host's name appears, and when that news comes
// before its own bus connection is ready (on a machine loaded at login) it never names it: no icon, and a
// program started hidden at login cannot be reached. An item that the host does not list a few seconds
// after it was made is named to the host again, the same item on the same connection (the library's, the
// process's shared session connection). It is never made anew, and never torn down: a host's property read
// already queued for the main loop then runs on the disposed indicator, which answers with neither a value
// nor an error, and GIO aborts the process (seen with a host reading while indicators were remade); the
// library's last release of a disposed indicator also releases something already gone.
void check_later(Icon& icon) {
    if (icon.offers >= kMostOffers)
        return;
    g_timeout_add_seconds(
        kCheckSeconds,
        [](gpointer data) -> gboolean {
            g_bus_get(G_BUS_TYPE_SESSION, nullptr, ask_host, data);
            return G_SOURCE_REMOVE;
        },
        &icon);
}

// Plasma hands the item a token for the window it is about to raise (ProvideXdgActivationToken, a method
// the library does not know), and hosts put their event's time in the menu's "clicked" event. Both come in
// on the bus's thread before the call that activates the item reaches the main thread.
GDBusMessage* watch_hand_over(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
        return message;
    auto* hand_over = static_cast<HandOver*>(data);
    const char* interface_name = g_dbus_message_get_interface(message);
    const char* member_name = g_dbus_message_get_member(message);
    const std::string_view interface = interface_name ? interface_name : "";
    const std::string_view member = member_name ? member_name : "";
    GVariant* body = g_dbus_message_get_body(message);
    if (interface == kItemInterface && member == "ProvideXdgActivationToken" && body
        && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
        const char* token = nullptr;
        g_variant_get(body, "(&s)", &token);
        hand_over->put_token(token, HandOver::Clock::now());
    } else if (interface == "com.canonical.dbusmenu" && member == "Event" && body
        && g_variant_is_of_type(body, G_VARIANT_TYPE("(isvu)"))) {
        const char* kind = nullptr;
        guint32 time = 0;
        g_variant_get(body, "(i&svu)", nullptr, &kind, nullptr, &time);
        if (std::string_view(kind) == "clicked")
            hand_over->put_event_time(time, HandOver::Clock::now());
    }
    return message;
}

void on_bus_for_hand_over(GObject*, GAsyncResult* result, gpointer data) {
    auto bus = adopt(g_bus_get_finish(result, nullptr));
    // The filter stays for the life of the connection, as the icon does.
    if (bus)
        g_dbus_connection_add_filter(bus.get(), watch_hand_over, data, nullptr);
}

Activation activation_for_click(HandOver& hand_over) {
    Activation activation;
    const auto now = HandOver::Clock::now();
    activation.token = hand_over.take_token(now);
    // Server times mean something to an X11 window manager only.
    const std::uint32_t event_time = hand_over.take_event_time(now);
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
        activation.timestamp = gtk_get_current_event_time();
        if (activation.timestamp == GDK_CURRENT_TIME)
            activation.timestamp = event_time;
    }
    return activation;
}

// With no host the library falls back to an old-style status icon (XEmbed). Wayland has no XEmbed tray:
// there the status icon never shows and GTK complains from inside the library at start and whenever a host
// appears. On Wayland the indicator is made as a subclass whose fallback makes nothing; the item is still
// offered to any host that appears. The class's layout is checked first: the two hooks follow GObjectClass,
// seven signal handlers and a reserved slot, and hold the library's own functions.
constexpr std::size_t kFallbackSlot = 8;
constexpr std::size_t kClassSlots = 16;

gpointer no_status_icon(GObject*) {
    return nullptr;
}
void no_status_icon_to_drop(GObject*, gpointer) { }

gpointer* class_slots(gpointer klass) {
    return reinterpret_cast<gpointer*>(static_cast<char*>(klass) + sizeof(GObjectClass));
}

bool in_library(gpointer function, gpointer library_function) {
    Dl_info in {}, library {};
    return function && dladdr(function, &in) && dladdr(library_function, &library)
        && in.dli_fbase == library.dli_fbase;
}

GType without_fallback(const Api& api) {
    static GType type = 0;
    if (type || !api.get_type)
        return type;
    const GType base = api.get_type();
    GTypeQuery query {};
    g_type_query(base, &query);
    if (query.class_size != sizeof(GObjectClass) + kClassSlots * sizeof(gpointer))
        return 0;
    auto* base_class = g_type_class_ref(base);
    gpointer* slots = class_slots(base_class);
    const bool hooks = in_library(slots[kFallbackSlot], reinterpret_cast<gpointer>(api.get_type))
        && in_library(slots[kFallbackSlot + 1], reinterpret_cast<gpointer>(api.get_type));
    g_type_class_unref(base_class);
    if (!hooks)
        return 0;
    type = g_type_register_static_simple(
        base, "QuillbayIndicator", query.class_size,
        [](gpointer klass, gpointer) {
            gpointer* slots = class_slots(klass);
            slots[kFallbackSlot] = reinterpret_cast<gpointer>(no_status_icon);
            slots[kFallbackSlot + 1] = reinterpret_cast<gpointer>(no_status_icon_to_drop);
        },
        query.instance_size, nullptr, static_cast<GTypeFlags>(0));
    return type;
}

GObject* new_indicator(const Api& api, const Options& options) {
    const char* theme_path = options.icon_theme_path.empty() ? nullptr : options.icon_theme_path.c_str();
    if (GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) {
        if (GType type = without_fallback(api)) {
            return static_cast<GObject*>(
                g_object_new(type, "id", options.id.c_str(), "category", "ApplicationStatus", "icon-name",
                    options.icon_name.c_str(), "icon-theme-path", theme_path, nullptr));
        }
    }
    return api.new_indicator(
        options.id.c_str(), options.icon_name.c_str(), kCategoryApplicationStatus, theme_path);
}

Result<void> make_indicator(Icon& icon) {
    const Options& options = icon.options;
    // The theme path is given at construction so that the item is registered with it: a host reads the
    // icon once when the item appears.
    icon.indicator = adopt(new_indicator(*icon.api, options));
    Api::Indicator* indicator = icon.indicator.get();
    if (!indicator)
        return fail("no se pudo crear el ícono de bandeja");
    if (icon.api->set_title)
        icon.api->set_title(indicator, options.tooltip.c_str());
    icon.api->set_menu(indicator, GTK_MENU(icon.menu.get()));
    if (icon.secondary && icon.api->set_secondary_activate_target)
        icon.api->set_secondary_activate_target(indicator, icon.secondary);
    icon.api->set_status(indicator, kStatusActive);
    check_later(icon);
    return {};
}

// When no host takes the item the library falls back to a status icon, and there it looks for the theme
// path in the default icon theme's search path with a loop that runs past the end of the list when the
// path is not in it (seen as a crash under AddressSanitizer, a read of whatever lies beyond otherwise).
// With the path already there the loop stops on it; the status icon needs our icons in that theme anyway.
void put_in_icon_search_path(const std::string& dir) {
    if (dir.empty())
        return;
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    gchar** paths = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &paths, &count);
    GStrv owned(paths);
    for (gint i = 0; i < count; ++i) {
        if (dir == paths[i])
            return;
    }
    gtk_icon_theme_append_search_path(theme, dir.c_str());
}

} // namespace

bool names_owner(std::string_view entry, std::string_view unique_name) {
    if (unique_name.empty() || !entry.starts_with(unique_name))
        return false;
    if (entry.size() == unique_name.size())
        return true;
    const char after = entry[unique_name.size()];
    return after == '/'
        || (after == '@' && entry.size() > unique_name.size() + 1 && entry[unique_name.size() + 1] == '/');
}

bool HandOver::put_token(std::string_view token, Clock::time_point now) {
    const bool printable = token.size() <= kMostTokenBytes && launch_activation::usable_token(token);
    std::lock_guard lock(mutex_);
    token_ = printable ? std::string(token) : std::string();
    token_at_ = now;
    return printable;
}

std::string HandOver::take_token(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    std::string token = std::exchange(token_, std::string());
    if (now < token_at_ || now - token_at_ > kFreshFor)
        return {};
    return token;
}

void HandOver::put_event_time(std::uint32_t time, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    event_time_ = time;
    event_time_at_ = now;
}

std::uint32_t HandOver::take_event_time(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const std::uint32_t time = std::exchange(event_time_, 0);
    if (now < event_time_at_ || now - event_time_at_ > kEventFreshFor)
        return 0;
    return time;
}

Result<void> create(const Options& options) {
    auto api = load();
    if (!api)
        return fail(api.error());

    // The menu and the indicator live as long as the process.
    auto icon = std::make_unique<Icon>();
    icon->api = *api;
    icon->options = options;
    icon->menu = adopt(static_cast<GtkWidget*>(g_object_ref_sink(gtk_menu_new())));
    GtkWidget* menu = icon->menu.get();
    Icon* kept = icon.get(); // never moved or destroyed once made: the menu items and the bus keep it
    for (const auto& item : options.items) {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
        g_object_set_data_full(G_OBJECT(widget), "quillbay-item-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer data) {
            const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "quillbay-item-id"));
            auto* icon = static_cast<Icon*>(data);
            icon->options.on_menu(id ? id : "", activation_for_click(icon->hand_over));
        }),
            kept);
        gtk_widget_show(widget);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        if (item.id == options.secondary_item_id)
            icon->secondary = widget;
    }
    put_in_icon_search_path(options.icon_theme_path);
    if (auto made = make_indicator(*icon); !made)
        return made;
    icons().push_back(std::move(icon));
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus_for_hand_over, &kept->hand_over);
    return {};
}

} // namespace quillbay::tray
