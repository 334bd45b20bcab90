/*
 * Puts a web page in a GTK window and turns WebKit's asynchronous calls into ones that wait for
 * their answer. A context built on first use supplies the page's assets and the certificate
 * exception, and two injected scripts collect hint changes and policy violations in variables of
 * the page. After load and wait_loaded, state, hints and violations read the page through
 * eval_json, which parses the text that eval brings back. WebKit's answers arrive through the main
 * loop, so GTK must be initialised first and the calls belong on its thread.
 */
#include "launch/launch_page.h"

#include "asset_scheme.h"
#include "gobj.h"
#include "quillbay_config.h"
#include "support/harness.h"

#include <cairo.h>
#include <stdexcept>

namespace qtest {

using quillbay::adopt;
using quillbay::GCharPtr;

namespace {

// Watches the hint from the end of parsing on (before the first attempt can end), in the page's world but
// without touching anything the page's script reads.
constexpr const char* kHintRecorder = R"JS(
(function () {
  if (location.protocol !== "quillbay:") return;
  var hint = document.getElementById("hint");
  var button = document.getElementById("retry");
  window.__hints = [];
  if (!hint || !button) return;
  var record = function () {
    window.__hints.push({ ms: Date.now(), text: hint.textContent, button: button.textContent,
                          disabled: button.disabled });
  };
  new MutationObserver(record).observe(hint, { childList: true, characterData: true, subtree: true });
})();
)JS";

// Policy violations from the very start of each document, before any of the page's own elements.
constexpr const char* kViolationRecorder = R"JS(
window.__violations = [];
document.addEventListener("securitypolicyviolation", function (e) {
  window.__violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI });
});
)JS";

// The result is turned into JSON text inside the page because eval hands back a string. A document
// without the "offline" element counts as having left the launch page, so its address is reported
// instead of reading elements that are not there.
constexpr const char* kState = R"JS(
(function () {
  var el = function (id) { return document.getElementById(id); };
  if (!el("offline")) return JSON.stringify({ app: location.href });
  return JSON.stringify({
    loading: !el("loading").hidden, offline: !el("offline").hidden, title: document.title,
    offTitle: el("offTitle").textContent, offMsg: el("offMsg").textContent, hint: el("hint").textContent,
    button: el("retry").textContent, disabled: el("retry").disabled, online: navigator.onLine
  });
})()
)JS";

} // namespace

WebKitWebContext* launch_test_context() {
    // Built by the first call and shared by later ones; it is never released, so it outlives the
    // windows made with it. If the certificate cannot be read, the exception leaves the static
    // unset and the next call tries again.
    static WebKitWebContext* context = [] {
        WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
        quillbay::asset_scheme::register_on(ctx, quillbay::assets::launch_test_assets());
        std::string_view pem = quillbay::config::kDevCertPem;
        GError* error = nullptr;
        auto cert
            = adopt(g_tls_certificate_new_from_pem(pem.data(), static_cast<gssize>(pem.size()), &error));
        if (!cert)
            throw std::runtime_error(std::string("dev certificate: ") + (error ? error->message : "?"));
        webkit_web_context_allow_tls_certificate_for_host(
            ctx, cert.get(), std::string(quillbay::config::kServiceHost).c_str());
        webkit_cookie_manager_set_accept_policy(
            webkit_web_context_get_cookie_manager(ctx), WEBKIT_COOKIE_POLICY_ACCEPT_ALWAYS);
        return ctx;
    }();
    return context;
}

std::string launch_url(const std::string& query) {
    // The query is appended as it stands, so it must bring its own "?"; an empty one gives the
    // plain page address.
    return quillbay::asset_scheme::url_for("/index.html") + query;
}

PageWindow::PageWindow(WebKitWebContext* context, int width, int height) {
    auto content = adopt(webkit_user_content_manager_new());
    using UserScript = quillbay::GUnique<WebKitUserScript, webkit_user_script_unref>;
    // Injected at document end because the recorder looks up the hint and the button at once, and
    // they must have been parsed by then.
    UserScript script(webkit_user_script_new(kHintRecorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());
    UserScript violations(webkit_user_script_new(kViolationRecorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), violations.get());
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    // The context and the content manager can be set only while the view is being constructed,
    // hence g_object_new with properties.
    view_ = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content.get(), nullptr));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // WebKit reports the finished event after a failed load too, so loaded_ means that the load
    // ended, not that it succeeded.
    g_signal_connect(view_, "load-changed",
        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
            if (event == WEBKIT_LOAD_FINISHED)
                static_cast<PageWindow*>(self)->loaded_ = true;
        }),
        this);
    gtk_widget_show_all(window_);
}

PageWindow::~PageWindow() {
    // The handler holds a bare pointer to this object, so it is disconnected while the window
    // still keeps the view alive.
    g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(window_);
    pump_for(std::chrono::milliseconds(50));
}

void PageWindow::load(const std::string& url) {
    // Cleared before the request; otherwise wait_loaded would return at once on the flag left by
    // the previous load.
    loaded_ = false;
    webkit_web_view_load_uri(view_, url.c_str());
}

bool PageWindow::wait_loaded() {
    return wait_until([&] { return loaded_; }, std::chrono::seconds(30));
}

std::string PageWindow::eval(const std::string& script) {
    struct Call {
        std::string result;
        bool done = false;
    };
    // Shared between this call and the callback, because the wait may give up after 30 seconds
    // while the script is still running. A late answer then writes into a Call that is still
    // alive, not into a finished stack frame.
    auto call = std::make_shared<Call>();
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            // Takes over the heap-allocated shared_ptr passed as user data, so the callback's
            // share is dropped when it returns.
            std::unique_ptr<std::shared_ptr<Call>> c(static_cast<std::shared_ptr<Call>*>(data));
            GError* error = nullptr;
            auto value
                = adopt(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error));
            if (value) {
                GCharPtr text(jsc_value_to_string(value.get()));
                (*c)->result = text ? text.get() : "";
            } else {
                (*c)->result = std::string("ERROR: ") + (error ? error->message : "?");
                g_clear_error(&error);
            }
            (*c)->done = true;
        },
        new std::shared_ptr<Call>(call));
    if (!wait_until([&] { return call->done; }, std::chrono::seconds(30)))
        return "ERROR: no answer from the page";
    return call->result;
}

nlohmann::json PageWindow::eval_json(const std::string& script) {
    std::string text = eval(script);
    // With exceptions turned off, text that is not JSON gives a discarded value, returned here as
    // null. An "ERROR: " answer from eval ends the same way.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json() : parsed;
}

std::string PageWindow::uri() const {
    const char* u = webkit_web_view_get_uri(view_);
    return u ? u : "";
}

bool PageWindow::snapshot(const std::string& png_path) {
    struct Shot {
        cairo_surface_t* surface = nullptr;
        bool done = false;
    };
    auto shot = std::make_shared<Shot>();
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            std::unique_ptr<std::shared_ptr<Shot>> s(static_cast<std::shared_ptr<Shot>*>(data));
            (*s)->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
            (*s)->done = true;
        },
        new std::shared_ptr<Shot>(shot));
    // A failed snapshot also sets done but leaves the surface null, so both conditions are needed
    // before writing the file.
    if (!wait_until([&] { return shot->done; }, std::chrono::seconds(30)) || !shot->surface)
        return false;
    bool ok = cairo_surface_write_to_png(shot->surface, png_path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(shot->surface);
    return ok;
}

nlohmann::json PageWindow::state() {
    return eval_json(kState);
}

nlohmann::json PageWindow::violations() {
    // Where the recorder has not run, the variable is undefined and "|| null" still gives valid
    // JSON text. Null and a failed evaluation both become an empty array, so an empty result alone
    // does not prove that the recorder ran.
    auto v = eval_json("JSON.stringify(window.__violations || null)");
    return v.is_array() ? v : nlohmann::json::array();
}

nlohmann::json PageWindow::hints() {
    auto h = eval_json("JSON.stringify(window.__hints || null)");
    return h.is_array() ? h : nlohmann::json::array();
}

} // namespace qtest
