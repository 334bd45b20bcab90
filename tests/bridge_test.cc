#include "asset_scheme.h"
#include "bridge.h"
#include "json_strict.h"
#include "quillbay_config.h"
#include "runtime.h"
#include "support/harness.h"
#include "webview.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <mutex>
#include <webkit2/webkit2.h>

namespace {

using namespace quillbay;

// Texts the bridge decides on its own, without a web engine.
TEST(BridgeAdmission, OnlyTheMainWindowOnTheServiceOriginGetsThrough) {
    const std::string origin(config::kServiceOrigin);
    const std::string call = R"({"id":1,"command":"desktop_info","args":{"a":1}})";
    struct Case {
        const char* label;
        std::optional<std::string> url;
        std::string message;
        std::optional<std::string> refusal; // none: admitted
    } cases[] = {
        { "main", origin + "/", call, std::nullopt },
        { "main", origin + "/deep/page?x=1#y", call, std::nullopt },
        // Addresses the engine loads although a strict parser refuses them.
        { "main", origin + "/?q=50%", call, std::nullopt },
        { "main", origin + "/#%F1", call, std::nullopt },
        // Wrong window, no page, the launch screen, other origins, a blob document, a look-alike host.
        { "", origin + "/", call, bridge::refused_text("desktop_info") },
        { "otra", origin + "/", call, bridge::refused_text("desktop_info") },
        { "main", std::nullopt, call, bridge::refused_text("desktop_info") },
        { "main", asset_scheme::url_for("/index.html"), call, bridge::refused_text("desktop_info") },
        { "main", "https://localhost:1/", call, bridge::refused_text("desktop_info") },
        { "main", "blob:" + origin + "/9d2e", call, bridge::refused_text("desktop_info") },
        { "main", origin + "@evil.example/", call, bridge::refused_text("desktop_info") },
        { "main", "http" + origin.substr(5) + "/", call, bridge::refused_text("desktop_info") },
        { "main", "about:blank", call, bridge::refused_text("desktop_info") },
        // Names are compared byte for byte; shell built-ins do not exist here.
        { "main", origin + "/", R"({"command":"desktop_nope"})",
            bridge::unknown_command_text("desktop_nope") },
        { "main", origin + "/", R"({"command":"DESKTOP_INFO"})",
            bridge::unknown_command_text("DESKTOP_INFO") },
        { "main", origin + "/", R"({"command":"desktop_info "})",
            bridge::unknown_command_text("desktop_info ") },
        { "main", origin + "/", R"({"command":"plugin:window|close"})",
            bridge::unknown_command_text("plugin:window|close") },
        { "main", origin + "/", R"({"command":"allow-desktop-info"})",
            bridge::unknown_command_text("allow-desktop-info") },
        // A page that may not call learns nothing about which commands exist.
        { "main", "https://localhost:1/", R"({"command":"desktop_nope"})",
            bridge::refused_text("desktop_nope") },
        // Not a call at all.
        { "main", origin + "/", "no es JSON", std::string(bridge::kMalformedCall) },
        { "main", origin + "/", "[]", std::string(bridge::kMalformedCall) },
        { "main", origin + "/", "{}", std::string(bridge::kMalformedCall) },
        { "main", origin + "/", R"({"command":5})", std::string(bridge::kMalformedCall) },
    };
    for (const auto& c : cases) {
        auto admitted = bridge::admit(c.label, c.url, c.message);
        std::string where = std::string(c.label) + " " + c.url.value_or("(sin dirección)") + " " + c.message;
        if (!c.refusal) {
            ASSERT_TRUE(admitted) << where << ": " << admitted.error();
            EXPECT_EQ(admitted->command, "desktop_info");
            EXPECT_EQ(admitted->args, nlohmann::json({ { "a", 1 } }));
            EXPECT_EQ(admitted->page_url, c.url);
        } else {
            ASSERT_FALSE(admitted) << where;
            EXPECT_EQ(admitted.error(), *c.refusal) << where;
        }
    }
    // Without arguments the command gets an empty object to bind from.
    auto bare = bridge::admit("main", origin + "/", R"({"command":"desktop_clear_device"})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->args, nlohmann::json::object());
}

TEST(BridgeAdmission, ArgumentsNestedPastTheLimitAreRefusedAndTheProgramLives) {
    const std::string origin(config::kServiceOrigin);
    auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    auto call
        = [](const std::string& args) { return R"({"id":1,"command":"desktop_info","args":)" + args + "}"; };
    // The call object is one level; its arguments may take the rest.
    const size_t limit = quillbay::json::kMaxDepth;
    auto at_limit = bridge::admit("main", origin + "/", call(nested(limit - 1)));
    ASSERT_TRUE(at_limit) << at_limit.error();
    EXPECT_EQ(at_limit->args, nlohmann::json::parse(nested(limit - 1)));
    for (const std::string& args : { nested(limit), nested(200000),
             std::string(200000, '[') + "{\"a\":" + std::string(1, '1') + "}" + std::string(200000, ']'),
             "{\"a\":" + nested(200000) + "}" }) {
        auto admitted = bridge::admit("main", origin + "/", call(args));
        ASSERT_FALSE(admitted) << args.size();
        EXPECT_EQ(admitted.error(), bridge::kMalformedCall) << args.size();
    }
    // Too deep a text also fails on a page that may not call at all, as any malformed call does.
    EXPECT_EQ(
        bridge::admit("", "https://localhost:1/", call(nested(200000))).error(), bridge::kMalformedCall);
}

TEST(BridgeAdmission, EveryCommandOfTheCapabilityIsGranted) {
    const std::string origin(config::kServiceOrigin);
    for (auto command : { "desktop_info", "desktop_set_device", "desktop_clear_device",
             "desktop_set_autostart", "desktop_play_sound" }) {
        auto admitted = bridge::admit("main", origin + "/", std::string(R"({"command":")") + command + "\"}");
        EXPECT_TRUE(admitted) << command << ": " << admitted.error();
    }
}

TEST(BridgeAdmission, DenyOutweighsAllowAndEachPermissionCoversOneCommand) {
    struct Case {
        std::vector<std::string_view> held;
        std::string_view command;
        bool granted;
    } cases[] = {
        { { "allow-desktop-info" }, "desktop_info", true },
        { { "allow-desktop-info", "deny-desktop-info" }, "desktop_info", false },
        { { "deny-desktop-info", "allow-desktop-info" }, "desktop_info", false },
        { { "deny-desktop-info" }, "desktop_info", false },
        { {}, "desktop_info", false },
        { { "allow-desktop-info" }, "desktop_set_device", false },
        { { "allow-desktop-set-device", "deny-desktop-info" }, "desktop_set_device", true },
        { { "allow-desktop-play-sound" }, "desktop_play_sound", true },
        { { "allow-desktop_play_sound" }, "desktop_play_sound", false },
        { { "allow-desktop-info" }, "desktop-info", false },
        { { "allow-desktop-nope" }, "desktop_nope", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(bridge::grants(c.held, c.command), c.granted) << c.command;
}

TEST(BridgeAdmission, RepliesAreJsonWhateverTheText) {
    EXPECT_EQ(bridge::reply_envelope(std::string("null")), R"({"ok":true,"value":null})");
    EXPECT_EQ(bridge::reply_envelope(std::string(R"({"autostart":true})")),
        R"({"ok":true,"value":{"autostart":true}})");
    EXPECT_EQ(bridge::reply_envelope(tl::unexpected<std::string>("Servidor \"no\" permitido\n")),
        R"({"ok":false,"error":"Servidor \"no\" permitido\n"})");
    // A system text in a broken encoding still makes a reply rather than an exception.
    auto broken
        = nlohmann::json::parse(bridge::reply_envelope(tl::unexpected<std::string>("mal \xff texto")));
    EXPECT_EQ(broken["ok"], false);
    EXPECT_TRUE(broken["error"].is_string());
}

// The bridge in a real web view: who can reach it, and what comes back.
class BridgeInEngine : public ::testing::Test {
protected:
    struct Seen {
        std::string command;
        nlohmann::json args;
        std::optional<std::string> page_url;
    };

    static void SetUpTestSuite() {
        if (!qtest::Standin::available())
            return;
        home_ = new qtest::TempDir();
        setenv("HOME", home_->path().c_str(), 1);
        setenv("XDG_DATA_HOME", (*home_ / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (*home_ / "cache").c_str(), 1);
        xvfb_ = new qtest::Xvfb();
        setenv("DISPLAY", xvfb_->display().c_str(), 1);
        gtk_init(nullptr, nullptr);
        standin_ = new qtest::Standin();
    }
    // The X server stays until the process ends: GTK ends the process when its display goes away.

    void SetUp() override {
        if (!qtest::Standin::available())
            GTEST_SKIP() << "needs a build against the local stand-in";
        auto seen = seen_;
        handler_ = std::make_shared<bridge::CommandHandler>();
        handler_->handle = [seen](bridge::Call& call, bridge::Reply& reply) {
            if (call.command == "desktop_play_sound")
                return false; // as if the program had no such command
            {
                std::lock_guard lock(seen->mutex);
                seen->calls.push_back({ call.command, call.args, call.page_url });
            }
            // Answer from a worker, as commands do.
            runtime::spawn_blocking([call, reply = std::move(reply)]() mutable {
                if (call.command == "desktop_clear_device")
                    reply(tl::unexpected<std::string>("Estado interno no disponible"));
                else
                    reply(nlohmann::json({ { "command", call.command }, { "args", call.args } }).dump());
            });
            return true;
        };
    }

    void TearDown() override {
        for (GtkWidget* w : windows_)
            gtk_widget_destroy(w);
    }

    // A window built like the program's, with the bridge for `label`, loading `url`.
    WebKitWebView* open(const std::string& url, const std::string& label = "main") {
        WebViewHooks hooks;
        // The launch screen would move on to the service at once; keep every page where it is put, and
        // let pages open blob windows only. Every question is recorded.
        hooks.navigation_allowed = [url, asked = asked_](std::string_view target, bool) {
            std::lock_guard lock(asked->mutex);
            asked->navigations.emplace_back(target);
            return target == url || target.starts_with("blob:");
        };
        hooks.new_window_allowed = [asked = asked_](std::string_view target) {
            std::lock_guard lock(asked->mutex);
            asked->windows.emplace_back(target);
            return target.starts_with("blob:");
        };
        hooks.prepare_view = [label, handler = handler_](WebKitWebView* view) {
            webkit_settings_set_javascript_can_open_windows_automatically(
                webkit_web_view_get_settings(view), TRUE);
            bridge::attach(view, label, handler);
        };
        GtkWidget* window = create_web_window(config::kWindows[0], true, url, std::move(hooks));
        windows_.push_back(window);
        WebKitWebView* view = web_view_of(window);
        EXPECT_TRUE(
            qtest::wait_until([&] { return !webkit_web_view_is_loading(view); }, std::chrono::seconds(60)));
        return view;
    }

    // Runs `body` as an async function in the page's own world; its value as JSON text.
    static std::string run(WebKitWebView* view, const std::string& body) {
        struct Out {
            std::string text;
            bool done = false;
        } out;
        webkit_web_view_call_async_javascript_function(
            view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* o = static_cast<Out*>(data);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(source), result, &error);
                if (value) {
                    char* json = jsc_value_to_json(value, 0);
                    o->text = json ? json : "undefined";
                    g_free(json);
                    g_object_unref(value);
                } else {
                    o->text = std::string("ERROR: ") + error->message;
                    g_error_free(error);
                }
                o->done = true;
            },
            &out);
        EXPECT_TRUE(qtest::wait_until([&] { return out.done; }, std::chrono::seconds(60))) << body;
        return out.text;
    }

    // Invokes a command from the page; the outcome as {"ok": value} or {"err": text, "type": typeof}.
    static nlohmann::json invoke(
        WebKitWebView* view, const std::string& command, const std::string& args_js = "{}") {
        std::string text = run(view,
            "try { return { ok: await window.__QUILLBAY__.invoke(" + nlohmann::json(command).dump() + ", "
                + args_js + ") }; } catch (e) { return { err: e, type: typeof e }; }");
        auto parsed = nlohmann::json::parse(text, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << text;
        return parsed;
    }

    std::vector<Seen> calls() const {
        std::lock_guard lock(seen_->mutex);
        return seen_->calls;
    }

    // Opens a blob window from `view`'s page and gives its web view once it has loaded.
    WebKitWebView* open_blob_window(WebKitWebView* view) {
        GList* before = gtk_window_list_toplevels();
        guint count_before = g_list_length(before);
        g_list_free(before);
        EXPECT_EQ(run(view,
                      "const url = URL.createObjectURL(new Blob(['<p>hola</p>'], { type: 'text/html' }));"
                      "return window.open(url) !== null;"),
            "true");
        WebKitWebView* popup = nullptr;
        EXPECT_TRUE(qtest::wait_until(
            [&] {
                GList* all = gtk_window_list_toplevels();
                bool grown = g_list_length(all) > count_before;
                for (GList* l = all; l; l = l->next) {
                    WebKitWebView* v = web_view_of(GTK_WIDGET(l->data));
                    if (v && v != view && uri_of(v).starts_with("blob:"))
                        popup = v;
                }
                g_list_free(all);
                return grown && popup && !webkit_web_view_is_loading(popup);
            },
            std::chrono::seconds(60)));
        return popup;
    }

    static std::string uri_of(WebKitWebView* view) {
        const char* uri = webkit_web_view_get_uri(view);
        return uri ? uri : "";
    }

    struct Asked {
        std::mutex mutex;
        std::vector<std::string> navigations, windows;
    };
    std::shared_ptr<Asked> asked_ = std::make_shared<Asked>();

    struct Record {
        std::mutex mutex;
        std::vector<Seen> calls;
    };
    std::shared_ptr<Record> seen_ = std::make_shared<Record>();
    std::shared_ptr<bridge::CommandHandler> handler_;
    std::vector<GtkWidget*> windows_;

    static inline qtest::TempDir* home_ = nullptr;
    static inline qtest::Xvfb* xvfb_ = nullptr;
    static inline qtest::Standin* standin_ = nullptr;
};

TEST_F(BridgeInEngine, ServicePageGetsResultsAndSingleTextRejections) {
    // A page of the service with no scripts of its own (the stand-in's plain-text "no existe"), so that
    // every call the handler sees is one this test made.
    std::string page = standin_->origin() + "/pagina-sin-scripts";
    WebKitWebView* view = open(page);

    auto result = invoke(view, "desktop_info", "{ a: 1, b: [true, null] }");
    EXPECT_EQ(
        result, nlohmann::json::parse(R"({"ok":{"command":"desktop_info","args":{"a":1,"b":[true,null]}}})"));
    // Left out, the arguments are an empty object.
    EXPECT_EQ(invoke(view, "desktop_set_autostart", "undefined")["ok"]["args"], nlohmann::json::object());

    // A command's rejection reaches the page as exactly its text.
    EXPECT_EQ(invoke(view, "desktop_clear_device"),
        nlohmann::json({ { "err", "Estado interno no disponible" }, { "type", "string" } }));
    // Names the program does not handle, and names outside the capability, are refused by the bridge.
    EXPECT_EQ(invoke(view, "desktop_play_sound"),
        nlohmann::json(
            { { "err", bridge::unknown_command_text("desktop_play_sound") }, { "type", "string" } }));
    EXPECT_EQ(invoke(view, "desktop_nope"),
        nlohmann::json({ { "err", bridge::unknown_command_text("desktop_nope") }, { "type", "string" } }));
    // Arguments that are not JSON never leave the page.
    auto bigint = invoke(view, "desktop_info", "{ n: 10n }");
    EXPECT_EQ(bigint["type"], "string");
    EXPECT_TRUE(bigint["err"].get<std::string>().starts_with("los argumentos no se pueden pasar como JSON"))
        << bigint;

    auto seen = calls();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].command, "desktop_info");
    EXPECT_EQ(seen[0].page_url, page);
    EXPECT_EQ(seen[1].command, "desktop_set_autostart");
    EXPECT_EQ(seen[2].command, "desktop_clear_device");

    // Many calls at once each get their own answer.
    std::string many = run(view,
        "const all = []; for (let i = 0; i < 40; i++) all.push(window.__QUILLBAY__.invoke('desktop_info', { "
        "i }));"
        "return (await Promise.all(all)).map(r => r.args.i);");
    nlohmann::json expected = nlohmann::json::array();
    for (int i = 0; i < 40; i++)
        expected.push_back(i);
    EXPECT_EQ(nlohmann::json::parse(many), expected);

    // The handler is not visible to the page's own scripts.
    EXPECT_EQ(run(view,
                  "return typeof (window.webkit && window.webkit.messageHandlers && "
                  "window.webkit.messageHandlers.quillbay);"),
        "\"undefined\"");
}

TEST_F(BridgeInEngine, LaunchScreenAndOtherWindowsGetNoCommand) {
    WebKitWebView* launch = open(asset_scheme::url_for("/index.html"));
    ASSERT_EQ(
        run(launch, "return location.href;"), nlohmann::json(asset_scheme::url_for("/index.html")).dump());
    for (auto command : { "desktop_info", "desktop_set_device", "desktop_clear_device",
             "desktop_set_autostart", "desktop_play_sound", "desktop_nope" })
        EXPECT_EQ(invoke(launch, command),
            nlohmann::json({ { "err", bridge::refused_text(command) }, { "type", "string" } }));

    // The service's own page, but in a window the capability does not name.
    WebKitWebView* other = open(standin_->origin() + "/pagina-sin-scripts", "otra");
    EXPECT_EQ(invoke(other, "desktop_info"),
        nlohmann::json({ { "err", bridge::refused_text("desktop_info") }, { "type", "string" } }));

    // A page of another origin in the main window.
    WebKitWebView* foreign = open(standin_->second_origin() + "/pagina-sin-scripts");
    EXPECT_EQ(invoke(foreign, "desktop_set_device"),
        nlohmann::json({ { "err", bridge::refused_text("desktop_set_device") }, { "type", "string" } }));

    EXPECT_TRUE(calls().empty());
}

TEST_F(BridgeInEngine, WindowsOpenedByThePageHaveNoBridge) {
    WebKitWebView* view = open(standin_->origin() + "/pagina-sin-scripts");
    WebKitWebView* popup = open_blob_window(view);
    ASSERT_TRUE(popup);

    // The engine gives the new window the opener's page scripts, but the bridge answers it only with a
    // refusal, whichever way the call is made.
    EXPECT_EQ(run(popup,
                  "return typeof (window.webkit && window.webkit.messageHandlers"
                  " && window.webkit.messageHandlers.quillbay);"),
        "\"undefined\"");
    for (auto command : { "desktop_info", "desktop_set_device" })
        EXPECT_EQ(invoke(popup, command),
            nlohmann::json({ { "err", bridge::refused_text(command) }, { "type", "string" } }));
    EXPECT_EQ(
        nlohmann::json::parse(run(popup,
            "return await new Promise(done => {"
            "  document.addEventListener('"
                + std::string(bridge::kReplyEvent)
                + "', e => done(JSON.parse(e.detail).reply));"
                  "  document.dispatchEvent(new CustomEvent('"
                + std::string(bridge::kCallEvent)
                + "',"
                  "    { detail: JSON.stringify({ id: 'x', command: 'desktop_clear_device', args: {} }) }));"
                  "});")),
        nlohmann::json({ { "ok", false }, { "error", bridge::refused_text("desktop_clear_device") } }));
    EXPECT_TRUE(calls().empty());
    // The opener keeps its bridge.
    EXPECT_EQ(invoke(view, "desktop_info")["ok"]["command"], "desktop_info");
    GtkWidget* popup_window = gtk_widget_get_toplevel(GTK_WIDGET(popup));
    gtk_widget_destroy(popup_window);
}

TEST_F(BridgeInEngine, WindowsOpenedByThePageTakeTheOpenersDecisions) {
    WebKitWebView* view = open(standin_->origin() + "/pagina-sin-scripts");
    WebKitWebView* popup = open_blob_window(view);
    ASSERT_TRUE(popup);
    const std::string blob = uri_of(popup);
    const std::string away = "https://example.org/desde-la-ventana";
    const std::string window = "https://example.org/ventana-de-la-ventana";
    EXPECT_EQ(run(popup, "location.href = " + nlohmann::json(away).dump() + "; return true;"), "true");
    EXPECT_EQ(run(popup, "return window.open(" + nlohmann::json(window).dump() + ") === null;"), "true");
    auto asked = [&](bool for_window, const std::string& url) {
        std::lock_guard lock(asked_->mutex);
        const auto& urls = for_window ? asked_->windows : asked_->navigations;
        return std::find(urls.begin(), urls.end(), url) != urls.end();
    };
    EXPECT_TRUE(qtest::wait_until([&] { return asked(false, away); }, std::chrono::seconds(30)));
    EXPECT_TRUE(qtest::wait_until([&] { return asked(true, window); }, std::chrono::seconds(30)));
    // Refused: the window stays on its blob.
    qtest::pump_for(std::chrono::milliseconds(500));
    EXPECT_EQ(uri_of(popup), blob);
    EXPECT_EQ(run(popup, "return location.href;"), nlohmann::json(blob).dump());
    gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(popup)));
}

} // namespace
