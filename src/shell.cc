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
#include "launch_activation.h"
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
#include "sandbox.h"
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
#include <gdk/gdkwayland.h>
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

bool asks_to_quit(const std::vector<std::string>& argv) {
    for (size_t i = 1; i < argv.size(); ++i) {
        if (argv[i] == kQuitFlag)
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

namespace {

// Whether a token counts is the compositor's call, and nothing tells us: one from a launcher that had no
// input of its own, a start from a terminal or a tray click that brought none leaves the window behind, or
// minimized, since Wayland has no request to un-minimize. A window mapped anew is given the focus, so a
// window that has not taken it a moment after the request is taken down and mapped again. Where the token
// counted nothing flickers.
constexpr guint kFocusGraceMs = 400;

// The compositor's own word (the toplevel's "activated" state), which holds on a seat without a keyboard
// too, where GTK's idea of the active window never changes.
bool compositor_focused(GtkWidget* window) {
    GdkWindow* surface = gtk_widget_get_window(window);
    return surface && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FOCUSED) != 0;
}

void remap_unless_focused_soon(GtkWidget* window) {
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kFocusGraceMs,
        [](gpointer data) -> gboolean {
            auto* widget = static_cast<GtkWidget*>(data);
            if (gtk_widget_get_mapped(widget) && !compositor_focused(widget)) {
                gtk_widget_hide(widget);
                gtk_widget_show(widget);
                gtk_window_present_with_time(GTK_WINDOW(widget), GDK_CURRENT_TIME);
            }
            return G_SOURCE_REMOVE;
        },
        g_object_ref(window), g_object_unref);
}

// Raising a window that is already mapped is up to the compositor: Wayland ones do it only for a request
// that carries an activation token, X11 window managers weigh the user's event time.
void present(GtkWidget* window, const Activation& activation) {
    GtkWindow* w = GTK_WINDOW(window);
    GdkDisplay* display = gtk_widget_get_display(window);
    if (GDK_IS_WAYLAND_DISPLAY(display)) {
        // GDK focuses with the display's startup id: through the shell's own protocol where there is one
        // (GNOME), else through xdg-activation; without one it asks the compositor for a token of its
        // own, which only counts after recent input, or a newly mapped window gets the focus anyway.
        if (!activation.token.empty())
            gdk_wayland_display_set_startup_notification_id(display, activation.token.c_str());
        gtk_window_present_with_time(w, GDK_CURRENT_TIME);
        remap_unless_focused_soon(window);
        return;
    }
    // The startup id ends the launcher's startup notification and carries the launch time with it.
    if (!activation.token.empty())
        gtk_window_set_startup_id(w, activation.token.c_str());
    gtk_window_present_with_time(w, activation.timestamp != 0 ? activation.timestamp : GDK_CURRENT_TIME);
}

} // namespace

void show_main_window(const AppContext& app, const Activation& activation) {
    auto windows = app.try_state<Windows>();
    GtkWidget* window = windows ? windows->find(kMainLabel) : nullptr;
    if (!window)
        return;
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_widget_show(window);
    present(window, activation);
}

void on_hand_over(AppContext& app, const std::vector<std::string>& argv, const Activation& activation) {
    if (asks_to_quit(argv))
        lifecycle::quit(app.shared());
    else
        show_main_window(app, activation);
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
    hooks.navigation_allowed
        = [app](std::string_view url, bool by_user) { return nav::navigation_allowed(*app, url, by_user); };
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

    // Read before anything can start a child, and whichever way this start goes.
    const Activation launched_with = launch_activation::take_from_environment();
    // The launcher's "Salir" reaches a running instance or nothing: it never becomes the instance.
    if (asks_to_quit(args)) {
        (void)instance_guard::hand_over_only(config::kAppId, args);
        launch_activation::end_startup(launched_with);
        return 0;
    }

    auto app = AppContext::for_running_program();
    app->manage(std::make_shared<Windows>());

    auto guard = instance_guard::claim(config::kAppId, args, launched_with,
        [app](const std::vector<std::string>& argv, const std::string&, const Activation& activation) {
            on_hand_over(*app, argv, activation);
        });
    if (guard.outcome == instance_guard::Outcome::HandedOver) {
        // The running instance may not have taken the request; this start still ends, but says why.
        if (!guard.error.empty())
            log_line("[ventana] la instancia abierta no tomó el pedido: " + guard.error);
        return 0;
    }
    // "Salir" marks it, so that a start meanwhile waits for this one to end instead of handing over to it.
    app->manage(guard.ending);
    // This start is the instance: bwrap's trial runs from here, beside GTK's and the engine's own start,
    // and is answered when the web context is made. Started before the startup token goes back into the
    // environment, so that the trial does not carry it.
    sandbox::start_probe();
    // Our own first window completes the launcher's startup notification and takes the focus with it.
    if (!by_autostart)
        launch_activation::hand_to_gdk(launched_with);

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
    // Not for the processes the program starts.
    unsetenv("DESKTOP_STARTUP_ID");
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
