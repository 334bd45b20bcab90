#include "webview.h"

#include "asset_scheme.h"
#include "assets.h"
#include "download_destination.h"
#include "gobj.h"
#include "log.h"
#include "paths.h"
#include "sandbox.h"

#include <memory>

namespace quillbay {
namespace {

// Conservative release of caches past a third of this, a critical one (garbage collection included) past
// half.
constexpr unsigned kWebProcessMemoryLimitMiB = 384;

std::string data_folder(const char* base) {
    return paths::join(base, config::kAppId);
}

GtkWidget* build_window(const config::WindowDef& def, bool visible, const std::string& url,
    WebViewHooks hooks, WebKitWebView* related);

using MemoryPressurePtr = GUnique<WebKitMemoryPressureSettings, webkit_memory_pressure_settings_free>;

// The web process of one app that lives for days, mostly hidden: past a modest footprint the engine drops
// its caches and collects garbage, so that days in the tray do not add up. The engine's own default limit is
// sized for a browser (the machine's memory, at most 3 GB) and never comes into play here. Looked at once a
// minute rather than every 30 s, so that a hidden window wakes the process less often.
MemoryPressurePtr single_site_memory() {
    MemoryPressurePtr settings(webkit_memory_pressure_settings_new());
    webkit_memory_pressure_settings_set_memory_limit(settings.get(), kWebProcessMemoryLimitMiB);
    webkit_memory_pressure_settings_set_poll_interval(settings.get(), 60);
    return settings;
}

gboolean on_decide_policy(
    WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* hooks = static_cast<WebViewHooks*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        if (!hooks->navigation_allowed)
            return FALSE;
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (hooks->navigation_allowed(uri ? uri : ""))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // Answered in "create": WebKit asks there for the window itself.
        return FALSE;
    }
    return FALSE;
}

GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
    auto* hooks = static_cast<WebViewHooks*>(data);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!hooks->new_window_allowed || !hooks->new_window_allowed(uri ? uri : ""))
        return nullptr;
    // A related view shares the opener's process, which a blob URL needs to resolve.
    static constexpr config::WindowDef kPopup = [] {
        config::WindowDef d = config::kWindows[0];
        d.label = "";
        return d;
    }();
    // The opener's navigation and new-window decisions hold in the new window too, or a link there could
    // show any site in a window of ours. It gets neither the bridge nor the download hook.
    WebViewHooks popup_hooks;
    popup_hooks.navigation_allowed = hooks->navigation_allowed;
    popup_hooks.new_window_allowed = hooks->new_window_allowed;
    GtkWidget* window = build_window(kPopup, true, "", std::move(popup_hooks), view);
    return GTK_WIDGET(web_view_of(window));
}

// One download of a web view with a download hook, from its start to its one finish.
struct DownloadWatch {
    std::function<bool(DownloadEvent&)> hook; // a copy: the download may outlive the window
    bool failed = false;
};

std::string download_url(WebKitDownload* download) {
    WebKitURIRequest* request = webkit_download_get_request(download);
    return to_string_or_empty(request ? webkit_uri_request_get_uri(request) : nullptr);
}

gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer data) {
    auto* watch = static_cast<DownloadWatch*>(data);
    std::string url = download_url(download);
    DownloadEvent event
        = DownloadRequested { url, download_destination::propose(to_string_or_empty(suggested), url) };
    if (!watch->hook(event)) {
        webkit_download_cancel(download);
        return TRUE;
    }
    // Destinations of this API version are file URIs (the engine reports the created file as one), and
    // a file URI needs an absolute path: a relative HOME would give a relative one.
    GCharPtr absolute(
        g_canonicalize_filename(std::get<DownloadRequested>(event).destination.c_str(), nullptr));
    GCharPtr uri(g_filename_to_uri(absolute.get(), nullptr, nullptr));
    if (!uri) {
        // Reported to the user by the failure of the download.
        webkit_download_cancel(download);
        return TRUE;
    }
    webkit_download_set_destination(download, uri.get());
    return TRUE;
}

std::optional<std::string> saved_path(WebKitDownload* download) {
    const char* destination = webkit_download_get_destination(download);
    if (!destination || !*destination)
        return std::nullopt;
    if (!g_str_has_prefix(destination, "file:"))
        return std::string(destination);
    GCharPtr path(g_filename_from_uri(destination, nullptr, nullptr));
    return path ? std::optional<std::string>(path.get()) : std::nullopt;
}

// The engine reports a failure and then a finish: the failure only marks the download, so that the one
// finish tells how it ended.
void on_download_failed(WebKitDownload*, GError*, gpointer data) {
    static_cast<DownloadWatch*>(data)->failed = true;
}

void on_download_finished(WebKitDownload* download, gpointer data) {
    auto* watch = static_cast<DownloadWatch*>(data);
    DownloadEvent event = DownloadFinished {
        .url = download_url(download),
        .path = watch->failed ? std::nullopt : saved_path(download),
        .success = !watch->failed,
    };
    watch->hook(event);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer view) {
    // The context is shared by every web view; only downloads of this one are ours.
    if (webkit_download_get_web_view(download) != view)
        return;
    auto* hooks = static_cast<WebViewHooks*>(g_object_get_data(G_OBJECT(view), "quillbay-hooks"));
    if (!hooks || !hooks->download)
        return;
    auto* watch = new DownloadWatch { hooks->download };
    g_object_set_data_full(G_OBJECT(download), "quillbay-download", watch,
        [](gpointer p) { delete static_cast<DownloadWatch*>(p); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), watch);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), watch);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), watch);
}

GtkWidget* build_window(const config::WindowDef& def, bool visible, const std::string& url,
    WebViewHooks hooks, WebKitWebView* related) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), std::string(def.title).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), def.width, def.height);
    GdkGeometry geometry {};
    geometry.min_width = def.min_width;
    geometry.min_height = def.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    if (def.center)
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(window), def.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), def.decorations);
    gtk_window_set_deletable(GTK_WINDOW(window), def.closable);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), def.focus);
    gtk_window_set_icon(GTK_WINDOW(window), default_icon());

    auto content = adopt(webkit_user_content_manager_new());
    GtkWidget* view = related ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                          "user-content-manager", content.get(), nullptr))
                              : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                  shared_web_context(), "user-content-manager", content.get(), nullptr));
    gtk_container_add(GTK_CONTAINER(window), view);
    g_object_set_data(G_OBJECT(window), "quillbay-web-view", view);

    auto* data = new WebViewHooks(std::move(hooks));
    g_object_set_data_full(
        G_OBJECT(window), "quillbay-hooks", data, [](gpointer p) { delete static_cast<WebViewHooks*>(p); });
    g_object_set_data(G_OBJECT(view), "quillbay-hooks", data);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), data);
    g_signal_connect(view, "create", G_CALLBACK(on_create), data);
    if (data->download) {
        // Disconnected when the view goes.
        g_signal_connect_object(webkit_web_view_get_context(WEBKIT_WEB_VIEW(view)), "download-started",
            G_CALLBACK(on_download_started), view, static_cast<GConnectFlags>(0));
    }
    if (related) {
        // A window opened by a page shows itself once the engine says it is ready, and goes when closed.
        g_signal_connect_swapped(view, "ready-to-show", G_CALLBACK(gtk_widget_show_all), window);
        g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
    }
    if (data->prepare_view)
        data->prepare_view(WEBKIT_WEB_VIEW(view));
    gtk_widget_show(view);
    if (!url.empty())
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
    if (visible && !related)
        gtk_widget_show(window);
    return window;
}

} // namespace

WebKitWebContext* shared_web_context() {
    static WebKitWebContext* context = [] {
        // Persistent folders so that the service's login survives restarts.
        auto manager = adopt(
            webkit_website_data_manager_new("base-data-directory", data_folder(g_get_user_data_dir()).c_str(),
                "base-cache-directory", data_folder(g_get_user_cache_dir()).c_str(), nullptr));
        WebKitWebContext* ctx
            = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager.get(),
                "memory-pressure-settings", single_site_memory().get(), nullptr));
        // Before anything can start a web process: a page taken over through an engine fault then reaches
        // neither the device secret nor the user's files.
        sandbox::enable_or_explain(ctx);
        auto cookies_path = paths::join(data_folder(g_get_user_data_dir()), "cookies.sqlite");
        webkit_cookie_manager_set_persistent_storage(
            webkit_website_data_manager_get_cookie_manager(manager.get()), cookies_path.c_str(),
            WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
        // One site, whose pages are its own and rarely left: the disk cache stays (a daily start reads the
        // app from it), the memory caches are those of a document browser, not of a browser of many sites.
        webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
        asset_scheme::register_on(ctx);
        if (!config::kDevCertPem.empty()) {
            GErrorOut error;
            auto cert = adopt(g_tls_certificate_new_from_pem(
                config::kDevCertPem.data(), static_cast<gssize>(config::kDevCertPem.size()), error));
            if (cert)
                webkit_web_context_allow_tls_certificate_for_host(
                    ctx, cert.get(), std::string(config::kServiceHost).c_str());
            else
                log_line("no se pudo leer el certificado de desarrollo: " + error.message());
        }
        return ctx;
    }();
    return context;
}

GtkWidget* create_web_window(
    const config::WindowDef& def, bool visible, const std::string& url, WebViewHooks hooks) {
    return build_window(def, visible, url, std::move(hooks), nullptr);
}

WebKitWebView* web_view_of(GtkWidget* window) {
    return window ? static_cast<WebKitWebView*>(g_object_get_data(G_OBJECT(window), "quillbay-web-view"))
                  : nullptr;
}

GdkPixbuf* default_icon() {
    static GdkPixbuf* icon = [] {
        auto pixels = assets::default_icon_rgba();
        return gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, assets::kIconSize,
            assets::kIconSize, assets::kIconSize * 4, nullptr, nullptr);
    }();
    return icon;
}

} // namespace quillbay
