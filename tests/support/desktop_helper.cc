// What a user's desktop does that the end-to-end tests need from inside the session:
//   desktop_helper launch FILE [ACTION]  starts a launcher entry (or one of its actions) through GIO with the
//                                        display's launch context, as a desktop's menu does; exits with the
//                                        started program's status (0 for an action, which GIO gives no pid)
//   desktop_helper window TITLE          shows another application's window until killed
#include <cstring>
#include <gdk/gdk.h>
#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace {

int launch(const char* file, const char* action) {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file);
    if (!info) {
        g_printerr("no launcher entry at %s\n", file);
        return 2;
    }
    GdkDisplay* display = gdk_display_get_default();
    GdkAppLaunchContext* context = gdk_display_get_app_launch_context(display);
#ifdef GDK_WINDOWING_X11
    // The startup notification's time is the X server's now, as a click in a panel's menu would give.
    if (GDK_IS_X11_DISPLAY(display)) {
        GdkWindowAttr attributes {};
        attributes.window_type = GDK_WINDOW_TOPLEVEL;
        attributes.wclass = GDK_INPUT_ONLY;
        attributes.width = attributes.height = 1;
        GdkWindow* window = gdk_window_new(nullptr, &attributes, 0);
        gdk_app_launch_context_set_timestamp(context, gdk_x11_get_server_time(window));
        gdk_window_destroy(window);
    }
#endif
    if (action) {
        g_desktop_app_info_launch_action(info, action, G_APP_LAUNCH_CONTEXT(context));
        g_object_unref(context);
        g_object_unref(info);
        return 0;
    }
    GPid pid = 0;
    GError* error = nullptr;
    gboolean ok = g_desktop_app_info_launch_uris_as_manager(
        info, nullptr, G_APP_LAUNCH_CONTEXT(context),
        static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
        [](GDesktopAppInfo*, GPid started, gpointer data) { *static_cast<GPid*>(data) = started; }, &pid,
        &error);
    g_object_unref(context);
    g_object_unref(info);
    if (!ok) {
        g_printerr("launch failed: %s\n", error->message);
        g_error_free(error);
        return 2;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return 3;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int window(const char* title) {
    g_set_prgname("org.quillbay.test.other");
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w), title);
    gtk_window_set_default_size(GTK_WINDOW(w), 1100, 700);
    gtk_window_set_position(GTK_WINDOW(w), GTK_WIN_POS_CENTER);
    g_signal_connect(w, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(w);
    gtk_window_present(GTK_WINDOW(w));
    gtk_main();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "window") == 0)
        g_set_prgname("org.quillbay.test.other");
    gtk_init(&argc, &argv);
    if (argc >= 3 && std::strcmp(argv[1], "launch") == 0)
        return launch(argv[2], argc >= 4 ? argv[3] : nullptr);
    if (argc >= 3 && std::strcmp(argv[1], "window") == 0)
        return window(argv[2]);
    g_printerr("usage: desktop_helper launch FILE [ACTION] | window TITLE\n");
    return 2;
}
