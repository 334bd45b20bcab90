// Stand-ins for the desktop services the program talks to, served on a private bus from the test process:
// a notification server that records every Notify call, and a StatusNotifierWatcher so the tray icon
// registers and its menu can be pressed over com.canonical.dbusmenu.
#pragma once

#include <gio/gio.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qtest {

struct NotifyCall {
    std::string app_name;
    unsigned replaces_id = 0;
    std::string app_icon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::map<std::string, std::string> hints; // values printed with g_variant_print
    int expire_timeout = 0;
};

class FakeNotifications {
public:
    explicit FakeNotifications(GDBusConnection* bus);
    ~FakeNotifications();
    const std::vector<NotifyCall>& calls() const { return calls_; }
    void clear() { calls_.clear(); }
    // Never answer (a hung service) or answer with an error.
    void set_hang(bool hang) { hang_ = hang; }
    void set_fail(bool fail) { fail_ = fail; }

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
        GDBusMethodInvocation*, gpointer);
    GDBusConnection* bus_;
    guint registration_ = 0;
    guint owner_ = 0;
    std::vector<NotifyCall> calls_;
    std::vector<GDBusMethodInvocation*> held_;
    bool hang_ = false;
    bool fail_ = false;
    unsigned next_id_ = 1;
};

class FakeWatcher {
public:
    explicit FakeWatcher(GDBusConnection* bus);
    ~FakeWatcher();
    // "<bus name>" + "<object path>" of each registered item.
    struct Item {
        std::string service;
        std::string path;
    };
    const std::vector<Item>& items() const { return items_; }
    // The next `count` registrations are answered with an error and not recorded, like a host that
    // lost them.
    void refuse_registrations(int count) { refusals_ = count; }

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
        GDBusMethodInvocation*, gpointer);
    static GVariant* on_get(
        GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer);
    GDBusConnection* bus_;
    guint registration_ = 0;
    guint owner_ = 0;
    std::vector<Item> items_;
    int refusals_ = 0;
};

// The registered tray item's menu, read and pressed the way a tray host does.
struct TrayMenuEntry {
    int id = 0;
    std::string label;
    bool enabled = true;
};
std::vector<TrayMenuEntry> tray_menu(GDBusConnection* bus, const FakeWatcher::Item& item);
bool click_tray_item(GDBusConnection* bus, const FakeWatcher::Item& item, const std::string& label);
// Any string property of the item (Id, Title, IconName, Status, …).
std::optional<std::string> tray_property(
    GDBusConnection* bus, const FakeWatcher::Item& item, const std::string& name);
// The middle click of a tray host: org.kde.StatusNotifierItem.SecondaryActivate.
bool secondary_activate(GDBusConnection* bus, const FakeWatcher::Item& item);

// The file a tray host that looks icon names up only in icon themes and in the item's IconThemePath (as
// swaybar does) draws for `name`: "<dir>/hicolor/<size>/apps/<name>.{png,svg}" or "<dir>/<name>.{png,svg}",
// for each of `icon_dirs` (e.g. "<data dir>/icons") and then `theme_path`. Nothing for a name that is a
// path, which such a host cannot draw.
std::optional<std::string> resolve_tray_icon(
    const std::string& name, const std::string& theme_path, const std::vector<std::string>& icon_dirs = {});
// Width and height of the image at `path` when it loads as one (PNG or SVG).
std::optional<std::pair<int, int>> image_size(const std::string& path);

} // namespace qtest
