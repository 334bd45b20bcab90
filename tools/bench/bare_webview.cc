// The yardstick for start-up and memory: a bare WebKitGTK 4.1 window of the same size loading one URL,
// with nothing else of the program around it.
//   bare_webview URL [PEM-to-trust-for-localhost] [--hide-after-load]
// With --hide-after-load the window hides itself once the page has loaded, as a program that lives in the
// tray would, for idle measurements. With BARE_SANDBOX=1 in the environment its web content runs in the
// engine's bubblewrap sandbox, as the program's does where the sandbox can start.
#include <cstdlib>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    if (const char* box = std::getenv("BARE_SANDBOX"); box && g_strcmp0(box, "1") == 0)
        webkit_web_context_set_sandbox_enabled(context, TRUE);
    if (argc > 2) {
        GTlsCertificate* cert = g_tls_certificate_new_from_file(argv[2], nullptr);
        if (cert)
            webkit_web_context_allow_tls_certificate_for_host(context, cert, "localhost");
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
    gtk_window_set_title(GTK_WINDOW(window), "bare");
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    if (argc > 3 && g_strcmp0(argv[3], "--hide-after-load") == 0) {
        g_signal_connect(view, "load-changed",
            G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer w) {
                if (event == WEBKIT_LOAD_FINISHED)
                    gtk_widget_hide(GTK_WIDGET(w));
            }),
            window);
    }
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
