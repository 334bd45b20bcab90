// The web content in the engine's sandbox, in the real program: what the web content process can see of
// the machine, and what the program does where the sandbox cannot start (the pages still show, and one
// line says why).
#include "gobj.h"
#include "quillbay_config.h"
#include "sandbox.h"
#include "support/page_driver.h"
#include "support/session.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qtest::wait_until;

// The engine's web content processes below the program ("WebKitWebProcess", cut to 15 bytes by Linux).
std::vector<int> web_processes(int program) {
    std::vector<int> out;
    for (int pid : qtest::descendants(program)) {
        if (qtest::read_file("/proc/" + std::to_string(pid) + "/comm").starts_with("WebKitWebProces"))
            out.push_back(pid);
    }
    return out;
}

std::vector<std::string> lines_starting(const std::string& text, const std::string& start) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        size_t end = std::min(text.find('\n', at), text.size());
        std::string line = text.substr(at, end - at);
        if (line.starts_with(start))
            out.push_back(line);
        at = end + 1;
    }
    return out;
}

std::string executable(const std::string& path, const std::string& script) {
    qtest::write_file(path, script);
    chmod(path.c_str(), 0755);
    return path;
}

class Sandbox : public qtest::DesktopSession {
protected:
    // Homes outside /tmp, as a user's is: the sandbox gives the web process a private /tmp, which alone
    // would hide a home that lies below it.
    static void SetUpTestSuite() {
        mkdir(homes().c_str(), 0755);
        chmod(homes().c_str(), 0755);
        machine_tmp() = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
        setenv("TMPDIR", homes().c_str(), 1);
    }
    static const std::string& homes() {
        static const std::string dir = qtest::build_dir() + "/sandbox-homes";
        return dir;
    }
    static std::string& machine_tmp() {
        static std::string dir;
        return dir;
    }

    void SetUp() override {
        if (!qtest::Standin::available())
            GTEST_SKIP() << "this build's service origin is not the local stand-in";
        DesktopSession::SetUp();
        // The runtime folder outside the home, as /run/user/<uid> is: the engine makes its sandbox's
        // /var/tmp a link, and cannot bind a runtime folder that lies below /var/tmp (a build tree there)
        // into it.
        runtime_ = machine_tmp() + "/quillbay-runtime-XXXXXX";
        ASSERT_NE(mkdtemp(runtime_.data()), nullptr);
        env_["XDG_RUNTIME_DIR"] = runtime_;
        standin = std::make_unique<qtest::Standin>();
        standin->set_mode("front", "driver");
        driver = std::make_unique<qtest::PageDriver>(*standin);
    }
    void TearDown() override {
        if (program)
            program->terminate();
        program.reset();
        standin.reset();
        DesktopSession::TearDown();
        if (!runtime_.empty())
            qtest::capture({ "rm", "-rf", runtime_ });
    }

    void start(const qtest::Env& extra = {}) {
        size_t before = watcher_->items().size();
        program = launch({}, extra);
        ASSERT_TRUE(wait_until([&] { return watcher_->items().size() > before || !program->running(); }, 60s))
            << program->err();
        ASSERT_TRUE(program->running()) << program->err();
        ASSERT_TRUE(driver->wait_for_page("top")) << program->err();
    }

    // The service page is drawn in the window and its commands answer.
    void expect_working_page() {
        EXPECT_TRUE(wait_until(
            [&] {
                auto window = main_window();
                return window && qtest::colours_on_screen(display(), window->id) >= 3;
            },
            30s))
            << "the window stayed blank";
        EXPECT_EQ(driver->invoke("desktop_info")["ok"]["version"], "1.0.1") << program->err();
    }

    // Input as a user gives it: to the focused window, the pointer over a point of the page.
    unsigned long window_id() const {
        auto window = main_window();
        return window ? window->id : 0;
    }
    void keys(const std::vector<std::string>& args, unsigned long window = 0) const {
        qtest::Env env { { "DISPLAY", display() } };
        qtest::capture(
            { "xdotool", "windowfocus", "--sync", std::to_string(window ? window : window_id()) }, env);
        std::vector<std::string> argv { "xdotool" };
        argv.insert(argv.end(), args.begin(), args.end());
        qtest::capture(argv, env);
    }
    // Clicks the middle of the element that `selector` finds in the page.
    void click(const std::string& selector) const {
        auto box = driver->value("const r = document.querySelector(" + json(selector).dump()
            + ").getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / "
              "2)];");
        ASSERT_TRUE(box.is_array()) << box;
        qtest::capture(
            { "xdotool", "mousemove", "--window", std::to_string(window_id()),
                std::to_string(box[0].get<int>()), std::to_string(box[1].get<int>()), "click", "1" },
            { { "DISPLAY", display() } });
    }
    // A picture of a window, for a person to look at, when QUILLBAY_SCREENSHOT_DIR names a folder.
    void screenshot(unsigned long window, const std::string& name) const {
        const char* dir = std::getenv("QUILLBAY_SCREENSHOT_DIR");
        if (dir && window)
            qtest::capture({ "import", "-display", display(), "-window", std::to_string(window),
                std::string(dir) + "/" + name + ".png" });
    }
    std::string clipboard() const {
        return qtest::capture({ "xclip", "-o", "-selection", "clipboard" }, { { "DISPLAY", display() } });
    }

    std::string data_folder() const {
        return home_ / (".local/share/" + std::string(quillbay::config::kAppId));
    }

    std::unique_ptr<qtest::Standin> standin;
    std::unique_ptr<qtest::PageDriver> driver;
    std::unique_ptr<qtest::Process> program;
    std::string runtime_;
};

TEST_F(Sandbox, TheWebContentSeesNoDeviceSecretNoConfigurationAndNoneOfTheUsersFiles) {
    const std::string canary = home_ / "canario.txt";
    const std::string documents = home_ / "Documentos";
    qtest::write_file(canary, "privado");
    mkdir(documents.c_str(), 0700);
    qtest::write_file(documents + "/cuentas.txt", "privado");
    start();
    quillbay::GCharPtr device(g_uuid_string_random());
    auto registered = driver->invoke("desktop_set_device",
        { { "base", standin->origin() }, { "device", device.get() },
            { "secret", "S3cr3t-del-dispositivo-1234" } });
    ASSERT_TRUE(registered.contains("ok")) << registered;
    const std::string device_file = config_dir() + "/device.json";
    // The program itself sees all of them: the paths below are the right ones.
    ASSERT_TRUE(qtest::exists(device_file));
    ASSERT_TRUE(qtest::exists(canary));

    auto web = web_processes(program->pid());
    ASSERT_FALSE(web.empty());
    for (int pid : web) {
        const std::string root = "/proc/" + std::to_string(pid) + "/root";
        SCOPED_TRACE("web process " + std::to_string(pid));
        // Its own view of the file system: the engine's data folder is there, and nothing else of the home.
        EXPECT_TRUE(qtest::exists(root + data_folder()));
        EXPECT_TRUE(qtest::exists(root + "/usr/lib"));
        for (const std::string& hidden : { device_file, config_dir(), home_ / ".config", canary, documents,
                 documents + "/cuentas.txt", qtest::build_dir() + "/CMakeCache.txt" })
            EXPECT_FALSE(qtest::exists(root + hidden)) << hidden;
    }
    EXPECT_TRUE(lines_starting(program->err(), "[web] ").empty()) << program->err();
    EXPECT_EQ(driver->invoke("desktop_info")["ok"]["has_device"], true);
    expect_working_page();
}

// Where the sandbox cannot start, the engine would end the whole program as its first web process starts:
// the program finds out before, and the pages run unconfined.
TEST_F(Sandbox, WhereBwrapCannotConfineThePagesStillShowAndOneLineSaysWhy) {
    struct Case {
        std::string name, script, line;
    };
    const std::string refused_text
        = "bwrap: No permissions to create new namespace, likely because the kernel "
          "does not allow non-privileged user namespaces.";
    const std::vector<Case> cases {
        { "missing", "",
            "[web] las páginas corren sin aislamiento: falta " + home_ / "missing"
                + " (paquete bubblewrap)" },
        { "refused", "#!/bin/sh\necho '" + refused_text + "' >&2\necho 'second line' >&2\nexit 1\n",
            "[web] las páginas corren sin aislamiento: " + home_ / "refused"
                + " no pudo aislar un proceso de prueba: " + refused_text },
        { "hung", "#!/bin/sh\nexec sleep 600\n",
            "[web] las páginas corren sin aislamiento: " + home_ / "hung" + " no terminó una prueba en "
                + std::to_string(quillbay::sandbox::kProbeLimit.count()) + " ms" },
    };
    const std::string canary = home_ / "canario.txt";
    qtest::write_file(canary, "privado");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bwrap = home_ / c.name;
        if (!c.script.empty())
            executable(bwrap, c.script);
        start({ { "QUILLBAY_DEV_BWRAP", bwrap } });
        expect_working_page();
        EXPECT_EQ(lines_starting(program->err(), "[web] "), std::vector<std::string> { c.line })
            << program->err();
        // Unconfined, as the line says: the web process sees the machine's own root.
        auto web = web_processes(program->pid());
        ASSERT_FALSE(web.empty());
        EXPECT_TRUE(qtest::exists("/proc/" + std::to_string(web.front()) + "/root" + canary));
        program->terminate();
        program.reset();
    }
}

} // namespace

// --- what the service's pages need of the desktop, with the web content confined -------------------------

TEST_F(Sandbox, CopyAndPasteReachTheDesktopsClipboardBothWays) {
    start();
    ASSERT_EQ(driver->value("document.body.insertAdjacentHTML('afterbegin', '<textarea id=\"origen\" "
                            "style=\"font-size:24px\">copiado desde la página: ñandú ✓</textarea><textarea "
                            "id=\"destino\" style=\"font-size:24px\"></textarea>'); return true;"),
        true);
    // In: another program owns the clipboard, the page pastes it.
    const std::string outside = "pegado desde afuera: ¿cómo va? ✓";
    int status = -1;
    qtest::capture(
        { "sh", "-c", "printf %s \"$1\" | xclip -i -selection clipboard >/dev/null 2>&1", "sh", outside },
        { { "DISPLAY", display() } }, &status);
    ASSERT_EQ(status, 0);
    click("#destino");
    keys({ "key", "--clearmodifiers", "ctrl+v" });
    EXPECT_TRUE(wait_until(
        [&] { return driver->value("return document.querySelector('#destino').value;") == outside; }, 10s))
        << driver->value("return document.querySelector('#destino').value;");
    // Out: the page copies, another program reads it.
    click("#origen");
    keys({ "key", "--clearmodifiers", "ctrl+a", "ctrl+c" });
    EXPECT_TRUE(wait_until([&] { return clipboard() == "copiado desde la página: ñandú ✓"; }, 10s))
        << clipboard();
}

TEST_F(Sandbox, AFilePickedInTheChooserReachesTheService) {
    const std::string picked = home_ / "Documentos/comprobante.txt";
    mkdir((home_ / "Documentos").c_str(), 0700);
    quillbay::GCharPtr token(g_uuid_string_random());
    const std::string content = std::string("comprobante ") + token.get() + "\n";
    qtest::write_file(picked, content);
    start();
    ASSERT_EQ(
        driver->value("document.body.insertAdjacentHTML('afterbegin', '<input type=\"file\" id=\"archivo\" "
                      "style=\"width:300px;height:60px\">');"
                      "const input = document.querySelector('#archivo');"
                      "input.addEventListener('change', async () => {"
                      "  const form = new FormData(); form.append('archivo', input.files[0]);"
                      "  window.subido = (await fetch('/upload', { method: 'POST', body: form })).status;"
                      "});"
                      "return true;"),
        true);
    auto main_id = window_id();
    click("#archivo");
    // The chooser is a window of the program; the file is named by its path, as a user may type it.
    unsigned long chooser = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& w : visible_windows()) {
                if (w.id != main_id)
                    chooser = w.id;
            }
            return chooser != 0;
        },
        20s))
        << "no file chooser opened\n"
        << program->err();
    screenshot(chooser, "chooser-1-open");
    keys({ "key", "--clearmodifiers", "ctrl+l" }, chooser);
    keys({ "type", "--delay", "20", picked }, chooser);
    screenshot(chooser, "chooser-2-typed");
    // The chooser takes Return once it has looked the typed path up.
    EXPECT_TRUE(wait_until(
        [&] {
            auto info = qtest::window_info(display(), chooser);
            if (!info || !info->viewable)
                return true;
            keys({ "key", "--clearmodifiers", "Return" }, chooser);
            qtest::pump_for(500ms);
            return false;
        },
        20s));
    ASSERT_TRUE(wait_until([&] { return driver->value("return window.subido || 0;") == 200; }, 20s))
        << program->err();
    auto uploads = json::parse(standin->control("GET", "/uploads"));
    ASSERT_EQ(uploads.size(), 1u) << uploads;
    const std::string body = uploads[0]["body"];
    EXPECT_NE(body.find("filename=\"comprobante.txt\""), std::string::npos) << body;
    EXPECT_NE(body.find(content), std::string::npos) << body;
}

// Starts in fresh homes and again in the same one, one right after another program was killed, confined and
// not: each shows the service page.
TEST_F(Sandbox, EveryStartShowsTheServicePage) {
    for (int round = 0; round < 3; ++round) {
        for (bool confined : { false, true }) {
            qtest::TempDir home;
            for (const char* when : { "first", "daily" }) {
                SCOPED_TRACE(std::string(confined ? "confined " : "unconfined ") + when + " start, round "
                    + std::to_string(round));
                env_ = qtest::program_env(home, display(), bus_->address());
                env_["XDG_RUNTIME_DIR"] = runtime_;
                if (!confined)
                    env_["QUILLBAY_DEV_BWRAP"] = home / "no-bwrap";
                size_t before = watcher_->items().size();
                program = launch();
                ASSERT_TRUE(wait_until([&] { return watcher_->items().size() > before; }, 60s))
                    << program->err();
                EXPECT_TRUE(driver->wait_for_page("top", 30s)) << program->err();
                // Its engine processes too, found while they are still its children: once it is gone they
                // belong to init, and the next start would meet the killed program's web and network
                // processes still at work in the same home.
                const auto tree = qtest::descendants(program->pid());
                program->kill_now();
                for (size_t i = 1; i < tree.size(); ++i) // the first is the program itself
                    kill(tree[i], SIGKILL);
                program.reset();
            }
        }
    }
}

namespace {

// A bounded walk of the accessibility tree over AT-SPI from the registry's root: true once an object
// named `name` is found.
bool accessible_named(GDBusConnection* a11y, const std::string& name, std::string* seen = nullptr) {
    // From the registry's root and from the root of every program on the bus: a web process's tree hangs
    // below the web view's socket, which the toolkit's bridge does not always list as a child.
    std::vector<std::pair<std::string, std::string>> queue { { "org.a11y.atspi.Registry",
        "/org/a11y/atspi/accessible/root" } };
    quillbay::GVariantPtr names(g_dbus_connection_call_sync(a11y, "org.freedesktop.DBus",
        "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
    if (names) {
        GVariantIter* iter = nullptr;
        g_variant_get(names.get(), "(as)", &iter);
        const char* bus_name = nullptr;
        while (g_variant_iter_next(iter, "&s", &bus_name)) {
            if (bus_name[0] != ':')
                continue;
            queue.emplace_back(bus_name, "/org/a11y/atspi/accessible/root");
            // The engine's web process keeps its root among its own objects.
            constexpr const char* kWebRoots = "/org/a11y/webkit/accessible";
            quillbay::GVariantPtr xml(g_dbus_connection_call_sync(a11y, bus_name, kWebRoots,
                "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, G_VARIANT_TYPE("(s)"),
                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
            if (!xml)
                continue;
            const char* text = nullptr;
            g_variant_get(xml.get(), "(&s)", &text);
            quillbay::GUnique<GDBusNodeInfo, g_dbus_node_info_unref> info(
                g_dbus_node_info_new_for_xml(text, nullptr));
            for (int n = 0; info && info->nodes && info->nodes[n]; ++n)
                queue.emplace_back(bus_name, std::string(kWebRoots) + "/" + info->nodes[n]->path);
        }
        g_variant_iter_free(iter);
    }
    for (size_t i = 0; i < queue.size() && i < 20000; ++i) {
        const auto [bus, path] = queue[i];
        quillbay::GVariantPtr got(
            g_dbus_connection_call_sync(a11y, bus.c_str(), path.c_str(), "org.freedesktop.DBus.Properties",
                "Get", g_variant_new("(ss)", "org.a11y.atspi.Accessible", "Name"), G_VARIANT_TYPE("(v)"),
                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
        if (got) {
            quillbay::GVariantPtr value(g_variant_get_child_value(got.get(), 0));
            quillbay::GVariantPtr inner(g_variant_get_variant(value.get()));
            if (g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_STRING)) {
                std::string found = g_variant_get_string(inner.get(), nullptr);
                if (found == name)
                    return true;
                if (seen)
                    seen->append(bus).append(path).append(" \"").append(found).append("\"\n");
            }
        }
        quillbay::GVariantPtr children(g_dbus_connection_call_sync(a11y, bus.c_str(), path.c_str(),
            "org.a11y.atspi.Accessible", "GetChildren", nullptr, G_VARIANT_TYPE("(a(so))"),
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
        if (!children)
            continue;
        GVariantIter* iter = nullptr;
        g_variant_get(children.get(), "(a(so))", &iter);
        const char* child_bus = nullptr;
        const char* child_path = nullptr;
        while (g_variant_iter_next(iter, "(&s&o)", &child_bus, &child_path)) {
            // The null object stands for "no such child".
            if (std::string(child_path) != "/org/a11y/atspi/null")
                queue.emplace_back(child_bus, child_path);
        }
        g_variant_iter_free(iter);
    }
    return false;
}

} // namespace

TEST_F(Sandbox, ThePageIsInTheAccessibilityTree) {
    // The desktop's accessibility bus, as a session starts it, on this test's session bus.
    auto runtime = env_["XDG_RUNTIME_DIR"];
    qtest::Process launcher({ "/usr/libexec/at-spi-bus-launcher", "--launch-immediately" },
        { { "DBUS_SESSION_BUS_ADDRESS", bus_->address() }, { "DISPLAY", display() },
            { "XDG_RUNTIME_DIR", runtime }, { "PATH", env_["PATH"] } },
        home_.path());
    std::string address;
    ASSERT_TRUE(wait_until(
        [&] {
            quillbay::GVariantPtr got(g_dbus_connection_call_sync(bus_->connection(), "org.a11y.Bus",
                "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr));
            if (got) {
                const char* a = nullptr;
                g_variant_get(got.get(), "(&s)", &a);
                address = a;
            }
            return !address.empty();
        },
        20s))
        << launcher.err();
    // As when a screen reader runs: programs then make their accessible objects.
    quillbay::GVariantPtr set(g_dbus_connection_call_sync(bus_->connection(), "org.a11y.Bus", "/org/a11y/bus",
        "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
    ASSERT_TRUE(set);
    quillbay::GErrorOut error;
    auto a11y = quillbay::adopt(g_dbus_connection_new_for_address_sync(address.c_str(),
        static_cast<GDBusConnectionFlags>(
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error));
    ASSERT_TRUE(a11y) << error.message();

    env_.erase("NO_AT_BRIDGE");
    start();
    const std::string label = "Botón dentro del aislamiento";
    ASSERT_EQ(driver->value("document.body.insertAdjacentHTML('afterbegin', '<button>" + label
                  + "</button>'); return true;"),
        true);
    EXPECT_TRUE(wait_until([&] { return accessible_named(a11y.get(), label); }, 30s)) << [&] {
        std::string seen;
        accessible_named(a11y.get(), label, &seen);
        quillbay::GVariantPtr names(g_dbus_connection_call_sync(a11y.get(), "org.freedesktop.DBus",
            "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
        if (names) {
            quillbay::GCharPtr text(g_variant_print(names.get(), FALSE));
            seen += std::string("on the bus: ") + text.get() + "\n";
        }
        seen += "a11y bus " + address + "\n";
        return seen;
    }() << program->err();
    // And the walk finds only what is there.
    EXPECT_FALSE(accessible_named(a11y.get(), label + " (no existe)"));
}

namespace {

// Pixels of a red hue (the engine's mark under a misspelled word) in a rectangle of `window`, read from the
// screen.
int red_pixels(const std::string& display, unsigned long window, int x, int y, int width, int height) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy)
        return -1;
    int sx = 0, sy = 0;
    Window child = 0;
    XTranslateCoordinates(dpy, window, DefaultRootWindow(dpy), x, y, &sx, &sy, &child);
    XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), sx, sy, static_cast<unsigned>(width),
        static_cast<unsigned>(height), AllPlanes, ZPixmap);
    int red = 0;
    for (int py = 0; img && py < height; ++py) {
        for (int px = 0; px < width; ++px) {
            unsigned long pixel = XGetPixel(img, px, py);
            unsigned r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
            red += r > 150 && g < 100 && b < 100;
        }
    }
    if (img)
        XDestroyImage(img);
    XCloseDisplay(dpy);
    return img ? red : -1;
}

} // namespace

// Spell checking runs in the program, the text in the confined page: a misspelled word typed in a field
// gets its mark, the same word in a field that asks for no checking does not.
TEST_F(Sandbox, MisspelledWordsTypedInTheConfinedPageAreMarked) {
    start();
    ASSERT_EQ(
        driver->value(
            "document.body.insertAdjacentHTML('afterbegin', "
            "'<textarea id=\"revisado\" spellcheck=\"true\" style=\"display:block;font-size:32px;"
            "width:700px;height:90px\"></textarea><textarea id=\"libre\" spellcheck=\"false\" "
            "style=\"display:block;font-size:32px;width:700px;height:90px\"></textarea>'); return true;"),
        true);
    const std::string text = "casa zzxqvw perro ";
    for (const char* field : { "#revisado", "#libre" }) {
        click(field);
        keys({ "type", "--delay", "30", text });
    }
    auto box = [&](const std::string& selector) {
        return driver->value("const r = document.querySelector('" + selector
            + "').getBoundingClientRect(); return [Math.round(r.x), Math.round(r.y), Math.round(r.width), "
              "Math.round(r.height)];");
    };
    auto red_in = [&](const std::string& selector) {
        auto b = box(selector);
        return red_pixels(display(), window_id(), b[0], b[1], b[2], b[3]);
    };
    ASSERT_EQ(driver->value("return document.querySelector('#revisado').value;"), text);
    ASSERT_EQ(driver->value("return document.querySelector('#libre').value;"), text);
    EXPECT_TRUE(wait_until([&] { return red_in("#revisado") > 20; }, 20s))
        << "checked field: " << red_in("#revisado") << " red pixels\n"
        << program->err();
    EXPECT_EQ(red_in("#libre"), 0);
    screenshot(window_id(), "spelling");
}

// As on a system whose kernel refuses user namespaces to unprivileged users: the program, started by one,
// finds out by itself and the pages still show.
TEST_F(Sandbox, WhereTheKernelRefusesUserNamespacesThePagesStillShow) {
    if (geteuid() != 0)
        GTEST_SKIP() << "mapping another user's ids into a namespace needs root";
    constexpr uid_t kUser = 65534;
    // The user's own home, bus and runtime folder, and a copy of the program, where that user can reach
    // them wherever the build tree lies (a clone in root's 0700 home): below the machine's temporary
    // folder, as this case looks at no file of the home.
    setenv("TMPDIR", machine_tmp().c_str(), 1);
    qtest::TempDir home;
    auto tree = qtest::readable_program_copy();
    watcher_.reset();
    notifications_.reset();
    bus_ = std::make_unique<qtest::PrivateBus>(true);
    setenv("TMPDIR", homes().c_str(), 1);
    chmod(home.path().c_str(), 0755);
    int status = -1;
    qtest::capture(
        { "chown", "-R", std::to_string(kUser) + ":" + std::to_string(kUser), home.path() }, {}, &status);
    ASSERT_EQ(status, 0);
    notifications_ = std::make_unique<qtest::FakeNotifications>(bus_->connection());
    watcher_ = std::make_unique<qtest::FakeWatcher>(bus_->connection());
    env_ = qtest::program_env(home, display(), bus_->address());

    size_t before = watcher_->items().size();
    program = std::make_unique<qtest::Process>(
        std::vector<std::string> { qtest::build_dir() + "/tests/without_user_namespaces",
            std::to_string(kUser), "--", *tree / "quillbay" },
        env_, home.path());
    ASSERT_TRUE(wait_until([&] { return watcher_->items().size() > before || !program->running(); }, 60s))
        << program->err();
    ASSERT_TRUE(driver->wait_for_page("top")) << program->err();
    expect_working_page();
    auto lines = lines_starting(program->err(), "[web] ");
    ASSERT_EQ(lines.size(), 1u) << program->err();
    EXPECT_EQ(lines[0],
        "[web] las páginas corren sin aislamiento: /usr/bin/bwrap no pudo aislar un proceso de prueba: "
        "bwrap: "
        "Creating new namespace failed: nesting depth or /proc/sys/user/max_*_namespaces exceeded (ENOSPC)");
    auto web = web_processes(program->pid());
    ASSERT_FALSE(web.empty());
    struct stat st { };
    ASSERT_EQ(stat(("/proc/" + std::to_string(web.front())).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
    // Ended before its home and its copy go.
    program->terminate();
}
