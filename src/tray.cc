#include "tray.h"

#include "gobj.h"
#include "log.h"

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
    int made_again = 0;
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
// Long enough for a host on a loaded machine to take the item, short enough that a user who has just
// logged in finds the icon.
constexpr guint kCheckSeconds = 5;
constexpr int kMostTimesMadeAgain = 3;

Result<void> make_indicator(Icon& icon);

void make_again(Icon& icon) {
    ++icon.made_again;
    log_line("[bandeja] el ícono no llegó a la bandeja; se vuelve a crear");
    // Disposed by force: the stuck indicator keeps a reference to itself, and while it lives its item
    // stays exported at the path the new one needs.
    GObjectPtr<GObject> stuck = std::move(icon.indicator);
    g_object_run_dispose(stuck.get());
    if (auto made = make_indicator(icon); !made)
        log_line("[bandeja] " + made.error());
}

// Whether the host lists an item of this process: its entries start with the bus name of the item's
// owner, our connection's unique name.
bool listed(GVariant* items, std::string_view unique_name) {
    GVariantIter iter;
    g_variant_iter_init(&iter, items);
    const char* entry = nullptr;
    while (g_variant_iter_next(&iter, "&s", &entry)) {
        std::string_view e(entry);
        if (e.starts_with(unique_name) && (e.size() == unique_name.size() || e[unique_name.size()] == '/'))
            return true;
    }
    return false;
}

void on_host_items(GObject* source, GAsyncResult* result, gpointer data) {
    auto* bus = G_DBUS_CONNECTION(source);
    // No host, or one that cannot say: nothing to mend.
    GVariantPtr reply(g_dbus_connection_call_finish(bus, result, nullptr));
    if (!reply)
        return;
    GVariantPtr boxed(g_variant_get_child_value(reply.get(), 0));
    GVariantPtr items(g_variant_get_variant(boxed.get()));
    if (!g_variant_is_of_type(items.get(), G_VARIANT_TYPE_STRING_ARRAY))
        return;
    auto* icon = static_cast<Icon*>(data);
    if (icon->indicator && !listed(items.get(), g_dbus_connection_get_unique_name(bus)))
        make_again(*icon);
}

void ask_host(GObject*, GAsyncResult* result, gpointer data) {
    auto bus = adopt(g_bus_get_finish(result, nullptr));
    if (!bus)
        return;
    g_dbus_connection_call(bus.get(), kHostName, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", kHostName, "RegisteredStatusNotifierItems"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, on_host_items, data);
}

// The library asks the host for the item only when the host's name appears, and when that news comes
// before its own bus connection is ready (on a machine loaded at login) it asks with no connection and
// never asks again: no icon, and a program started hidden at login cannot be reached. An item that the
// host does not list a few seconds after it was made is made again.
void check_later(Icon& icon) {
    g_timeout_add_seconds(
        kCheckSeconds,
        [](gpointer data) -> gboolean {
            auto* icon = static_cast<Icon*>(data);
            if (icon->indicator && icon->made_again < kMostTimesMadeAgain)
                g_bus_get(G_BUS_TYPE_SESSION, nullptr, ask_host, data);
            return G_SOURCE_REMOVE;
        },
        &icon);
}

Result<void> make_indicator(Icon& icon) {
    const Options& options = icon.options;
    // The theme path is given at construction so that the item is registered with it: a host reads the
    // icon once when the item appears.
    icon.indicator = adopt(
        icon.api->new_indicator(options.id.c_str(), options.icon_name.c_str(), kCategoryApplicationStatus,
            options.icon_theme_path.empty() ? nullptr : options.icon_theme_path.c_str()));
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
    auto* on_menu = &icon->options.on_menu; // the icon is never moved: the menu items keep this address
    for (const auto& item : options.items) {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
        g_object_set_data_full(G_OBJECT(widget), "quillbay-item-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer data) {
            const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "quillbay-item-id"));
            (*static_cast<std::function<void(std::string_view, const Activation&)>*>(data))(
                id ? id : "", Activation {});
        }),
            on_menu);
        gtk_widget_show(widget);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        if (item.id == options.secondary_item_id)
            icon->secondary = widget;
    }
    put_in_icon_search_path(options.icon_theme_path);
    if (auto made = make_indicator(*icon); !made)
        return made;
    icons().push_back(std::move(icon));
    return {};
}

} // namespace quillbay::tray
