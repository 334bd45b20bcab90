#include "shell.h"

#include "app_context.h"
#include "asset_scheme.h"
#include "autostart.h"
#include "bridge.h"
#include "commands.h"
#include "device_store.h"
#include "gobj.h"
#include "heap.h"
#include "instance_guard.h"
#include "lifecycle.h"
#include "log.h"
#include "nav.h"
#include "notify.h"
#include "paths.h"
#include "poll_triggers.h"
#include "poller.h"
#include "quillbay_config.h"
#include "registration.h"
#include "rendering.h"
#include "shortcuts.h"
#include "sound.h"
#include "spelling.h"
#include "tray.h"
#include "web_recovery.h"
#include "webview.h"
#include "window_state.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillbay {

bool started_by_autostart(const std::vector<std::string>& argv) {
    for (const auto& arg : argv) {
        if (arg == kAutostartFlag)
            return true;
    }
    return false;
}

GtkWidget* Windows::find(std::string_view label) const {
    for (const auto& [l, w] : by_label) {
        if (l == label)
            return w;
    }
    return nullptr;
}

void show_main_window(const AppContext& app, const Activation& activation) {
    (void)activation;
    auto windows = app.try_state<Windows>();
    GtkWidget* window = windows ? windows->find(kMainLabel) : nullptr;
    if (!window)
        return;
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_widget_show(window);
    gtk_window_present(GTK_WINDOW(window));
}

void on_main_window_close(const AppContext& app, GtkWidget* window) {
    gtk_widget_hide(window);
    // The window's buffers go with it; the program may now wait in the tray for days.
    heap::release_soon();
    auto folder = paths::app_config_dir();
    if (!folder)
        return;
    auto marker = paths::join(*folder, kTrayHintMarker);
    struct stat st { };
    if (stat(marker.c_str(), &st) == 0)
        return;
    (void)paths::create_dir_all(*folder);
    if (FILE* f = std::fopen(marker.c_str(), "w")) {
        std::fputs("1", f);
        std::fclose(f);
    }
    notify(app, std::string(config::kProductName), std::string(kTrayHintBody), false);
}

void on_tray_menu(AppContext& app, std::string_view item_id, const Activation& activation) {
    if (item_id == "open")
        show_main_window(app, activation);
    else if (item_id == "quit")
        lifecycle::quit(app.shared());
}

Result<const config::WindowDef*> find_window_def(
    std::span<const config::WindowDef> windows, std::string_view label) {
    for (const auto& w : windows) {
        if (w.label == label)
            return &w;
    }
    return fail("falta la ventana \"" + std::string(label) + "\" en " + std::string(config::kConfigFileName));
}

namespace {

struct Startup {
    std::shared_ptr<AppContext> app;
    bool started_by_autostart = false;
};

// Only while the set-up hook needs it: the program keeps no handle of its own to the window.
Result<void> set_up(const std::shared_ptr<AppContext>& app, bool by_autostart) {
    auto def = find_window_def(config::kWindows, kMainLabel);
    if (!def)
        return fail(def.error());

    WebViewHooks hooks;
    // Navigation, new-window and download hooks of the main web view attach here.
    hooks.navigation_allowed = [app](std::string_view url) { return nav::navigation_allowed(*app, url); };
    hooks.new_window_allowed = [app](std::string_view url) {
        return nav::new_window_response(*app, url) == nav::NewWindowResponse::Allow;
    };
    hooks.download = [app](DownloadEvent& event) { return nav::handle_download(*app, event); };
    if (auto handler = app->try_state<bridge::CommandHandler>())
        hooks.prepare_view
            = [handler](WebKitWebView* view) { bridge::attach(view, std::string(kMainLabel), handler); };
    // The web view starts loading the launch screen now, hidden, so that the engine's processes start
    // while the tray is built; the window is shown only after the tray, as before.
    const std::string start_address = asset_scheme::url_for((*def)->url);
    GtkWidget* window = create_web_window(**def, false, start_address, std::move(hooks));
    // A dead web process would leave the window on its last frame for good.
    web_recovery::watch(web_view_of(window), start_address);

    // The tray copy of the window icon sits in the resource folder's icons under the package's name, the
    // name the notifications and the installed hicolor icons use too.
    const std::string icon_dir = paths::join(app->resource_dir(), "icons");
    const std::string icon_name(config::kPackageName);
    const bool have_icon = access(paths::join(icon_dir, icon_name + ".png").c_str(), R_OK) == 0;
    tray::Options options {
        .id = std::string(kMainLabel),
        .tooltip = std::string(config::kProductName),
        .icon_theme_path = have_icon ? icon_dir : std::string(),
        .icon_name = have_icon ? icon_name : std::string(),
        .items = { { "open", "Abrir Quillbay" }, { "quit", "Salir" } },
        .on_menu
        = [app](std::string_view id, const Activation& activation) { on_tray_menu(*app, id, activation); },
        .secondary_item_id = "open",
    };
    if (auto created = tray::create(options); !created) {
        gtk_widget_destroy(window);
        return fail(created.error());
    }

    app->try_state<Windows>()->by_label.emplace_back(std::string(kMainLabel), window);
    shortcuts::attach(window, web_view_of(window));
    spelling::apply_on_first_input(web_view_of(window));
    // A page load, the launch screen's or the app's, frees much of what it built on the way.
    g_signal_connect(web_view_of(window), "load-changed",
        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
            if (event == WEBKIT_LOAD_FINISHED)
                heap::release_soon();
        }),
        nullptr);
    // Before the window is first shown, so that it opens where it was; and before the close handler
    // below, so that a close request captures the window while it is still on screen.
    if (auto placement = app->try_state<window_state::Store>())
        placement->attach(window, std::string(kMainLabel));
    g_signal_connect(window, "delete-event",
        G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer data) -> gboolean {
            on_main_window_close(*static_cast<AppContext*>(data), w);
            return TRUE;
        }),
        app.get());
    if (!by_autostart)
        gtk_widget_show(window);

    registration::load_saved_creds(*app);
    poll_triggers::start_watching(*app);
    return {};
}

} // namespace

int run(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    const bool by_autostart = started_by_autostart(args);

    auto app = AppContext::for_running_program();
    app->manage(std::make_shared<Windows>());

    auto guard = instance_guard::claim(config::kAppId, args,
        [app](const std::vector<std::string>&, const std::string&) { show_main_window(*app); });
    if (guard.outcome == instance_guard::Outcome::HandedOver)
        return 0;

    // Link opener, session-autostart service and window placement store register here, in this order;
    // then the empty Poller, the SoundPlayer (with its audio thread) and the command handler.
    app->manage(std::make_shared<nav::LinkOpener>());
    app->manage(std::shared_ptr<AutostartService>(
        std::make_shared<autostart::DesktopEntryAutostart>(std::vector { std::string(kAutostartFlag) })));
    // The window placement store reads its file now, once, before any window exists.
    {
        auto folder = paths::app_config_dir();
        app->manage(window_state::Store::open(
            folder ? *folder : std::string(), window_state::aspects_for_start(by_autostart)));
    }
    app->manage(std::make_shared<Poller>());
    app->manage(SoundPlayer::create());
    app->manage(std::make_shared<lifecycle::CommandGate>());
    app->manage(std::make_shared<bridge::CommandHandler>(bridge::CommandHandler { commands::handler(*app) }));

    // One identity for the window, its notifications and its desktop entry.
    g_set_prgname(std::string(config::kAppId).c_str());
    g_set_application_name(std::string(config::kProductName).c_str());
    rendering::choose_for();
    // The engine's watch over the whole machine's memory reads the kernel's counters every 1 to 5 s for
    // as long as the program runs, hidden or not: most of its idle cost in the tray. Our one web process
    // has a limit of its own (webview.cc), which it checks itself.
    setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);

    // gtk_init_check leaves options it does not know (like "--autostart") alone.
    if (!gtk_init_check(&argc, &argv)) {
        const char* name = gdk_get_display_arg_name();
        if (!name)
            name = std::getenv("WAYLAND_DISPLAY") ? std::getenv("WAYLAND_DISPLAY") : std::getenv("DISPLAY");
        log_line(std::string("no se pudo iniciar Quillbay: no se pudo abrir la pantalla")
            + (name && *name ? std::string(" ") + name : std::string(" (no hay ninguna configurada)")));
        return 1;
    }
    // Ctrl+C at a terminal, or a TERM from the session, ends the program as "Salir" does. GLib's signal
    // source runs the handler on the main loop, where that end has to start; a second signal while ending
    // does nothing more.
    for (int signum : { SIGINT, SIGTERM })
        g_unix_signal_add(
            signum,
            [](gpointer data) -> gboolean {
                lifecycle::quit(static_cast<AppContext*>(data)->shared());
                return G_SOURCE_CONTINUE;
            },
            app.get());
    gdk_set_program_class(std::string(config::kAppId).c_str());
    gtk_window_set_default_icon(default_icon());

    auto* startup = new Startup { app, by_autostart };
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            std::unique_ptr<Startup> s(static_cast<Startup*>(data));
            if (auto ok = set_up(s->app, s->started_by_autostart); !ok) {
                log_line("no se pudo iniciar Quillbay: " + ok.error());
                std::exit(1);
            }
            return G_SOURCE_REMOVE;
        },
        startup, nullptr);

    gtk_main();
    lifecycle::finish(*app);
}

} // namespace quillbay
