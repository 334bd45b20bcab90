#include "tray.h"

#include "gobj.h"

#include <gmodule.h>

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
        GModule* module
            = g_module_open(name, static_cast<GModuleFlags>(G_MODULE_BIND_LAZY | G_MODULE_BIND_LOCAL));
        if (!module)
            continue;
        auto* api = new Api();
        api->library = name;
        bool ok = bind(module, "app_indicator_new_with_path", api->new_indicator)
            && bind(module, "app_indicator_set_status", api->set_status)
            && bind(module, "app_indicator_set_menu", api->set_menu);
        // Optional: older builds may lack them.
        bind(module, "app_indicator_set_title", api->set_title);
        bind(module, "app_indicator_set_secondary_activate_target", api->set_secondary_activate_target);
        if (ok) {
            g_module_make_resident(module);
            return api;
        }
        delete api;
        g_module_close(module);
    }
    return fail("no se encontró la biblioteca del ícono de bandeja (se probó: " + tried + ")");
}

Result<void> create(const Options& options) {
    auto api = load();
    if (!api)
        return fail(api.error());

    // The menu and the indicator live as long as the process: the shell keeps them, we hold no handle.
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    auto* on_menu = new std::function<void(std::string_view)>(options.on_menu);
    GtkWidget* secondary = nullptr;
    for (const auto& item : options.items) {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
        g_object_set_data_full(G_OBJECT(widget), "quillbay-item-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer data) {
            const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "quillbay-item-id"));
            (*static_cast<std::function<void(std::string_view)>*>(data))(id ? id : "");
        }),
            on_menu);
        gtk_widget_show(widget);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        if (item.id == options.secondary_item_id)
            secondary = widget;
    }

    // The theme path is given at construction so that the item is registered with it: a host reads the
    // icon once when the item appears.
    Api::Indicator* indicator
        = (*api)->new_indicator(options.id.c_str(), options.icon_name.c_str(), kCategoryApplicationStatus,
            options.icon_theme_path.empty() ? nullptr : options.icon_theme_path.c_str());
    if (!indicator)
        return fail("no se pudo crear el ícono de bandeja");
    if ((*api)->set_title)
        (*api)->set_title(indicator, options.tooltip.c_str());
    (*api)->set_menu(indicator, GTK_MENU(menu));
    if (secondary && (*api)->set_secondary_activate_target)
        (*api)->set_secondary_activate_target(indicator, secondary);
    (*api)->set_status(indicator, kStatusActive);
    return {};
}

} // namespace quillbay::tray
