// The tray item in this process, read and pressed by a host on a private bus under a private X server:
// what the host hands over before it activates the item reaches the menu's handler, once.
#include "activation.h"
#include "gobj.h"
#include "support/desktop_fakes.h"
#include "support/harness.h"
#include "tray.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <optional>

namespace {

using namespace std::chrono_literals;
using qtest::wait_until;

struct Clicked {
    std::string id;
    quillbay::Activation activation;
};

struct Desktop {
    std::unique_ptr<qtest::Xvfb> x;
    std::unique_ptr<qtest::PrivateBus> bus;
    std::unique_ptr<qtest::FakeWatcher> watcher;
    std::vector<Clicked> clicks;
    std::string error;
};
Desktop* desktop = nullptr;

class DesktopEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        desktop = new Desktop;
        desktop->x = std::make_unique<qtest::Xvfb>(640, 480);
        desktop->bus = std::make_unique<qtest::PrivateBus>();
        // Before GTK and the indicator library open the display and the session bus.
        setenv("DISPLAY", desktop->x->display().c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        setenv("GDK_BACKEND", "x11", 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", desktop->bus->address().c_str(), 1);
        if (!gtk_init_check(nullptr, nullptr)) {
            desktop->error = "GTK could not open the display";
            return;
        }
        desktop->watcher = std::make_unique<qtest::FakeWatcher>(desktop->bus->connection());
        quillbay::tray::Options options {
            .id = "main",
            .tooltip = "Quillbay",
            .icon_theme_path = "",
            .icon_name = "",
            .items = { { "open", "Abrir Quillbay" }, { "quit", "Salir" } },
            .on_menu =
                [](std::string_view id, const quillbay::Activation& a) {
                    desktop->clicks.push_back({ std::string(id), a });
                },
            .secondary_item_id = "open",
        };
        if (auto made = quillbay::tray::create(options); !made)
            desktop->error = made.error();
        else if (!wait_until([] { return !desktop->watcher->items().empty(); }, 30s))
            desktop->error = "the item did not reach the host";
    }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

// The item is served by this very main loop: every call goes out without blocking it. The answer, or
// nothing when the call failed or took too long.
quillbay::GVariantPtr call(
    const std::string& path, const char* interface, const char* method, GVariant* args) {
    struct Wait {
        bool done = false;
        GVariant* reply = nullptr;
    } wait;
    const auto& item = desktop->watcher->items().back();
    g_dbus_connection_call(
        desktop->bus->connection(), item.service.c_str(), path.c_str(), interface, method, args, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* w = static_cast<Wait*>(data);
            w->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            w->done = true;
        },
        &wait);
    wait_until([&] { return wait.done; }, 10s);
    return quillbay::GVariantPtr(wait.reply);
}

const std::string& item_path() {
    return desktop->watcher->items().back().path;
}

void hand_token(const char* token) {
    // The library does not know the method and answers with an error; the token is taken all the same.
    call(item_path(), "org.kde.StatusNotifierItem", "ProvideXdgActivationToken", g_variant_new("(s)", token));
}

bool middle_click() {
    return call(item_path(), "org.kde.StatusNotifierItem", "SecondaryActivate", g_variant_new("(ii)", 0, 0))
        != nullptr;
}

// The menu entry's id as the host's menu reads it.
int entry_id(const std::string& label) {
    const char* no_props[] = { nullptr };
    auto layout = call(item_path() + "/Menu", "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii^as)", 0, -1, no_props));
    if (!layout)
        return -1;
    quillbay::GVariantPtr root(g_variant_get_child_value(layout.get(), 1));
    quillbay::GVariantPtr children(g_variant_get_child_value(root.get(), 2));
    for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
        quillbay::GVariantPtr boxed(g_variant_get_child_value(children.get(), i));
        quillbay::GVariantPtr child(g_variant_get_variant(boxed.get()));
        gint32 id = 0;
        GVariant* props = nullptr;
        g_variant_get(child.get(), "(i@a{sv}@av)", &id, &props, nullptr);
        quillbay::GVariantPtr owned(props);
        const char* text = nullptr;
        if (g_variant_lookup(props, "label", "&s", &text) && label == text)
            return id;
    }
    return -1;
}

bool menu_click(const std::string& label, guint32 time) {
    const int id = entry_id(label);
    return id >= 0
        && call(item_path() + "/Menu", "com.canonical.dbusmenu", "Event",
               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), time))
        != nullptr;
}

// The next click the handler saw, within a few seconds.
std::optional<Clicked> next_click() {
    static size_t taken = 0;
    if (!wait_until([&] { return desktop->clicks.size() > taken; }, 5s))
        return std::nullopt;
    return desktop->clicks[taken++];
}

class TrayItem : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(desktop->error.empty()) << desktop->error; }
};

TEST_F(TrayItem, APlasmaTokenGoesWithTheMiddleClickThatFollowsItAndWithNoOther) {
    hand_token("kwin-token-17");
    ASSERT_TRUE(middle_click());
    auto first = next_click();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, "open");
    EXPECT_EQ(first->activation.token, "kwin-token-17");

    ASSERT_TRUE(middle_click());
    auto second = next_click();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, "open");
    EXPECT_EQ(second->activation.token, "") << "a token went with a second activation";
}

TEST_F(TrayItem, TheMenusEventTimeAndTokenGoWithTheMenuItemClicked) {
    ASSERT_TRUE(menu_click("Abrir Quillbay", 4242u));
    auto open = next_click();
    ASSERT_TRUE(open);
    EXPECT_EQ(open->id, "open");
    // On X11 the host's event time is the server time the window manager judges focus by.
    EXPECT_EQ(open->activation.timestamp, 4242u);
    EXPECT_EQ(open->activation.token, "");

    hand_token("gnome-shell/Quillbay/1-2-host_TIME99");
    ASSERT_TRUE(menu_click("Salir", 77u));
    auto quit = next_click();
    ASSERT_TRUE(quit);
    EXPECT_EQ(quit->id, "quit");
    EXPECT_EQ(quit->activation.token, "gnome-shell/Quillbay/1-2-host_TIME99");
    EXPECT_EQ(quit->activation.timestamp, 77u);

    // A click with no time of its own does not take an earlier click's.
    ASSERT_TRUE(middle_click());
    auto middle = next_click();
    ASSERT_TRUE(middle);
    EXPECT_EQ(middle->activation.timestamp, 0u);
}

TEST_F(TrayItem, AHandedTokenThatIsNoTokenIsDroppedWithTheOneBefore) {
    hand_token("good-token");
    hand_token("not a token\n");
    ASSERT_TRUE(middle_click());
    auto click = next_click();
    ASSERT_TRUE(click);
    EXPECT_EQ(click->activation.token, "");
}

} // namespace
