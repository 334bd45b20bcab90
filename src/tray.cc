#include "tray.h"

#include "gobj.h"

#include <gmodule.h>
#include <memory>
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
    GObjectPtr<GObject> indicator;
    GObjectPtr<GtkWidget> menu;
    std::unique_ptr<std::function<void(std::string_view)>> on_menu;
};
std::vector<Icon>& icons() {
    static auto* kept = new std::vector<Icon>(); // never destroyed: GTK is not torn down at exit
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

Result<void> create(const Options& options) {
    auto api = load();
    if (!api)
        return fail(api.error());

    // The menu and the indicator live as long as the process.
    Icon icon;
    icon.menu = adopt(static_cast<GtkWidget*>(g_object_ref_sink(gtk_menu_new())));
    GtkWidget* menu = icon.menu.get();
    icon.on_menu = std::make_unique<std::function<void(std::string_view)>>(options.on_menu);
    auto* on_menu = icon.on_menu.get();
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
    icon.indicator = adopt(
        (*api)->new_indicator(options.id.c_str(), options.icon_name.c_str(), kCategoryApplicationStatus,
            options.icon_theme_path.empty() ? nullptr : options.icon_theme_path.c_str()));
    Api::Indicator* indicator = icon.indicator.get();
    if (!indicator)
        return fail("no se pudo crear el ícono de bandeja");
    if ((*api)->set_title)
        (*api)->set_title(indicator, options.tooltip.c_str());
    (*api)->set_menu(indicator, GTK_MENU(menu));
    if (secondary && (*api)->set_secondary_activate_target)
        (*api)->set_secondary_activate_target(indicator, secondary);
    (*api)->set_status(indicator, kStatusActive);
    icons().push_back(std::move(icon));
    return {};
}

} // namespace quillbay::tray
