// The tray icon as a real tray host draws it: swaybar under headless sway, on a session bus where it is
// the only StatusNotifier watcher and host, as a new user of sway would meet it. The bar's pixels with the
// program running are compared with the bar before it started. And the item as GNOME's AppIndicator
// extension keeps it: listed as "<bus name>@<path>" and read over and over.
#include "support/desktop_fakes.h"
#include "support/harness.h"
#include "support/sway.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
using qtest::wait_until;

struct Rgb {
    int r = 0, g = 0, b = 0;
};

Rgb pixel(GdkPixbuf* image, int x, int y) {
    const std::ptrdiff_t channels = gdk_pixbuf_get_n_channels(image);
    const std::ptrdiff_t stride = gdk_pixbuf_get_rowstride(image);
    const guchar* p = gdk_pixbuf_read_pixels(image) + y * stride + x * channels;
    return { p[0], p[1], p[2] };
}

// The icon's upward chevron is green (#35d38a); the host's "missing icon" face has no green in it.
bool icon_green(Rgb c) {
    return c.g >= 120 && c.g >= c.r + 60 && c.g >= c.b + 30;
}

struct Difference {
    int changed = 0;
    int green = 0;
    int left = 0, right = -1, top = 0, bottom = -1; // bounding box of the changed pixels
};

Difference compare(GdkPixbuf* before, GdkPixbuf* after) {
    Difference d;
    const int width = std::min(gdk_pixbuf_get_width(before), gdk_pixbuf_get_width(after));
    const int height = std::min(gdk_pixbuf_get_height(before), gdk_pixbuf_get_height(after));
    d.left = width;
    d.top = height;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            Rgb a = pixel(before, x, y), b = pixel(after, x, y);
            if (a.r == b.r && a.g == b.g && a.b == b.b)
                continue;
            ++d.changed;
            d.green += icon_green(b);
            d.left = std::min(d.left, x);
            d.right = std::max(d.right, x);
            d.top = std::min(d.top, y);
            d.bottom = std::max(d.bottom, y);
        }
    }
    return d;
}

std::vector<std::string> registered_items(GDBusConnection* bus) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.kde.StatusNotifierWatcher",
        "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    std::vector<std::string> out;
    if (!reply)
        return out;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    const char* item = nullptr;
    while (g_variant_iter_next(&iter, "&s", &item))
        out.emplace_back(item);
    g_variant_unref(value);
    g_variant_unref(reply);
    return out;
}

bool name_owned(GDBusConnection* bus, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply)
        return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

TEST(TrayHost, SwaybarDrawsTheProgramsIconNotItsMissingIconFace) {
    std::string why;
    if (!qtest::Sway::available(&why))
        GTEST_SKIP() << why;
    // swaybar runs as sway's user; the program may run as another (root in CI).
    qtest::PrivateBus bus(true);
    qtest::Sway sway({ .bar = true, .bus_address = bus.address() });
    ASSERT_TRUE(
        wait_until([&] { return name_owned(bus.connection(), "org.kde.StatusNotifierWatcher"); }, 30s))
        << "swaybar did not take the tray's watcher name";
    // The bar takes its strip of the output a moment after its tray has taken the name.
    int bar = 0;
    ASSERT_TRUE(wait_until([&] { return (bar = qtest::bar_height(sway)) > 0; }, 30s))
        << "swaybar took no room";
    qtest::SwayWindow strip;
    strip.width = 1280;
    strip.height = bar;

    // Kept beside the tests for a person to look at.
    const std::string pictures = qtest::build_dir() + "/tests/tray-host";
    mkdir(pictures.c_str(), 0755);
    auto before = sway.screenshot(pictures + "/bar-without-quillbay.png", strip);
    ASSERT_TRUE(before);

    // swaybar reads the icon folder that the item names, as sway's user: the build tree may lie where that
    // user cannot look (a clone in root's 0700 home), so the program runs from a copy of its tree that
    // anyone can read, as an installed one would be.
    auto tree = qtest::readable_program_copy();
    qtest::TempDir home, logs;
    qtest::Env env = qtest::program_env(home, "", bus.address());
    env.erase("DISPLAY");
    env["GDK_BACKEND"] = "wayland";
    env["WAYLAND_DISPLAY"] = sway.wayland_display();
    qtest::Process program({ *tree / "quillbay", "--autostart" }, env, logs.path());
    ASSERT_TRUE(
        wait_until([&] { return !registered_items(bus.connection()).empty() || !program.running(); }, 60s))
        << program.err();
    ASSERT_TRUE(program.running()) << program.err();

    // The host fetches the item's icon after the registration: wait for the bar to change and settle.
    quillbay::GObjectPtr<GdkPixbuf> after;
    Difference last;
    int same = 0;
    wait_until(
        [&] {
            after = sway.screenshot(pictures + "/bar-with-quillbay.png", strip);
            if (!after)
                return false;
            Difference now = compare(before.get(), after.get());
            same = now.changed > 0 && now.changed == last.changed ? same + 1 : 0;
            last = now;
            return same >= 3;
        },
        30s);
    ASSERT_TRUE(after);
    ASSERT_GT(last.changed, 0) << "the bar did not change when the program started; see " << pictures;
    // One icon at the bar's right end, no larger than the bar is high.
    const int width = last.right - last.left + 1, height = last.bottom - last.top + 1;
    EXPECT_LE(width, bar + 4) << "changed area " << width << "x" << height << " from x " << last.left;
    EXPECT_LE(height, bar);
    EXPECT_GT(last.left, 1280 / 2);
    // Drawn from the icon itself: its green chevron is there.
    EXPECT_GE(last.green, 4) << "no green of the icon among " << last.changed
                             << " changed pixels: the host drew something else (its missing-icon face?); see "
                             << pictures;
    program.kill_now();
}

// A watcher and host as GNOME's AppIndicator extension is one: it lists each item as "<bus name>@<path>",
// and reads the item's properties whenever it likes, here every 50 ms from the registration on.
class AtSignWatcher {
public:
    explicit AtSignWatcher(GDBusConnection* bus)
        : bus_(bus) {
        static const char* const xml
            = "<node><interface name='org.kde.StatusNotifierWatcher'>"
              "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
              "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
              "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
              "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
              "<property name='ProtocolVersion' type='i' access='read'/>"
              "</interface></node>";
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vtable
            = { &AtSignWatcher::on_call, &AtSignWatcher::on_get, nullptr, { nullptr } };
        registration_ = g_dbus_connection_register_object(
            bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        owner_ = g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher",
            G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
        wait_until([&] { return name_owned(bus, "org.kde.StatusNotifierWatcher"); }, 10s);
        reader_ = g_timeout_add(50, &AtSignWatcher::read_item, this);
    }
    ~AtSignWatcher() {
        g_source_remove(reader_);
        g_bus_unown_name(owner_);
        g_dbus_connection_unregister_object(bus_, registration_);
        // Replies still on their way find the counters gone otherwise.
        pending_->alive = false;
    }
    const std::vector<std::string>& registrations() const { return registrations_; }
    int answered() const { return pending_->answered; }
    int failed() const { return pending_->failed; }
    std::string first_failure() const { return pending_->first_failure; }
    qtest::FakeWatcher::Item item() const {
        const std::string& entry = registrations_.back();
        const auto at = entry.find('@');
        return { entry.substr(0, at), entry.substr(at + 1) };
    }

private:
    struct Reads {
        bool alive = true;
        int answered = 0, failed = 0;
        std::string first_failure;
    };

    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<AtSignWatcher*>(data);
        const char* arg = nullptr;
        g_variant_get(params, "(&s)", &arg);
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const std::string path = arg[0] == '/' ? arg : "/StatusNotifierItem";
            self->registrations_.push_back(std::string(sender) + "@" + path);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
        GError**, gpointer data) {
        auto* self = static_cast<AtSignWatcher*>(data);
        const std::string_view p = property;
        if (p == "IsStatusNotifierHostRegistered")
            return g_variant_new_boolean(TRUE);
        if (p == "ProtocolVersion")
            return g_variant_new_int32(0);
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        for (const auto& entry : self->registrations_)
            g_variant_builder_add(&b, "s", entry.c_str());
        return g_variant_builder_end(&b);
    }
    static gboolean read_item(gpointer data) {
        auto* self = static_cast<AtSignWatcher*>(data);
        if (self->registrations_.empty())
            return G_SOURCE_CONTINUE;
        const auto item = self->item();
        // The menu's path alone, and every property at once, as the extension reads them.
        self->read(item, "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
        self->read(item, "GetAll", g_variant_new("(s)", "org.kde.StatusNotifierItem"));
        return G_SOURCE_CONTINUE;
    }

    void read(const qtest::FakeWatcher::Item& item, const char* method, GVariant* args) {
        auto* reads = new std::shared_ptr<Reads>(pending_);
        g_dbus_connection_call(
            bus_, item.service.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties", method, args,
            nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<Reads>> reads(static_cast<std::shared_ptr<Reads>*>(data));
                GError* error = nullptr;
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (reply)
                    g_variant_unref(reply);
                if (!(*reads)->alive) {
                    if (error)
                        g_error_free(error);
                    return;
                }
                if (reply) {
                    ++(*reads)->answered;
                } else {
                    if (++(*reads)->failed == 1)
                        (*reads)->first_failure = error->message;
                    g_error_free(error);
                }
            },
            reads);
    }

    GDBusConnection* bus_;
    guint registration_ = 0, owner_ = 0, reader_ = 0;
    std::vector<std::string> registrations_;
    std::shared_ptr<Reads> pending_ = std::make_shared<Reads>();
};

TEST(TrayHost, AnItemListedWithAnAtSignIsKeptAndAnswersEveryReadOfItsMenu) {
    qtest::Xvfb x(1280, 800);
    qtest::PrivateBus bus;
    qtest::FakeNotifications notifications(bus.connection());
    AtSignWatcher host(bus.connection());
    qtest::TempDir home, logs;
    qtest::Process program({ qtest::build_dir() + "/quillbay", "--autostart" },
        qtest::program_env(home, x.display(), bus.address()), logs.path());
    ASSERT_TRUE(wait_until([&] { return !host.registrations().empty() || !program.running(); }, 60s))
        << program.err();
    // Past three of the program's looks at the host's list.
    qtest::pump_for(17s);
    ASSERT_TRUE(program.running()) << program.err();
    EXPECT_EQ(host.registrations().size(), 1u)
        << "the item was named to the host again although it was listed";
    EXPECT_GT(host.answered(), 200) << program.err();
    EXPECT_EQ(host.failed(), 0) << host.first_failure();
    const std::string err = program.err();
    EXPECT_EQ(err.find("[bandeja]"), std::string::npos) << err;
    EXPECT_EQ(err.find("CRITICAL"), std::string::npos) << err;
    // The menu still works, on the item the host has had all along.
    ASSERT_TRUE(qtest::click_tray_item(bus.connection(), host.item(), "Salir"));
    auto status = program.wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << program.err();
}

// Wayland has no XEmbed tray for the indicator library's old-style fallback: with no host the program
// says nothing about its tray, and when a host appears later it gets the item.
TEST(TrayHost, OnWaylandWithoutAHostNothingComplainsAndAHostThatComesLaterGetsTheItem) {
    std::string why;
    if (!qtest::Sway::available(&why))
        GTEST_SKIP() << why;
    qtest::PrivateBus bus(true);
    qtest::Sway sway({ .bus_address = bus.address() });
    qtest::FakeNotifications notifications(bus.connection());
    qtest::TempDir home, logs;
    qtest::Env env = qtest::program_env(home, "", bus.address());
    env.erase("DISPLAY");
    env["GDK_BACKEND"] = "wayland";
    env["WAYLAND_DISPLAY"] = sway.wayland_display();
    qtest::Process program({ qtest::build_dir() + "/quillbay", "--autostart" }, env, logs.path());
    qtest::pump_for(7s); // past the library's fall-back and the program's look at the host
    ASSERT_TRUE(program.running()) << program.err();
    EXPECT_EQ(program.err().find("CRITICAL"), std::string::npos) << program.err();

    qtest::FakeWatcher host(bus.connection());
    ASSERT_TRUE(wait_until([&] { return !host.items().empty(); }, 30s)) << program.err();
    qtest::pump_for(1s);
    EXPECT_EQ(program.err().find("CRITICAL"), std::string::npos) << program.err();
    ASSERT_TRUE(qtest::click_tray_item(bus.connection(), host.items().back(), "Salir"));
    auto status = program.wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << program.err();
}

} // namespace
