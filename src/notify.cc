/*
 * Shows a desktop notification through a chain of callbacks on the runtime thread. notify()
 * repairs the texts and queues a job there; the job asks for the session bus, and the bus callback
 * builds the message and sends it. The texts travel in one Notification that changes owner at each
 * hop and is freed once the call has been issued. The caller gets no result: a missing bus or a
 * failed call ends in a log line.
 */
#include "notify.h"

#include "gobj.h"
#include "log.h"
#include "paths.h"
#include "quillbay_config.h"
#include "runtime.h"

#include <gio/gio.h>

namespace quillbay {
namespace {

struct Notification {
    std::string summary;
    std::string body;
    bool with_sound_hint;
};

const std::string& icon_name() {
    static const std::string name = [] {
        auto exe = paths::executable_path();
        if (!exe)
            return std::string(config::kPackageName);
        auto slash = exe->rfind('/');
        // A path without a slash gives npos, and npos + 1 wraps to 0, so the whole text is the
        // name; "/usr/bin/app" gives "app".
        return exe->substr(slash + 1);
    }();
    return name;
}

std::string app_name() {
    return config::kProductName.empty() ? "Quillbay" : std::string(config::kProductName);
}

// A null error, or one without a message, is logged with a fixed text.
void report(const GError* error) {
    log_line(std::string("[avisos] no se pudo mostrar la notificación: ")
        + (error && error->message ? error->message : "error desconocido"));
}

void send(GDBusConnection* bus, const Notification& n) {
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (n.with_sound_hint)
        g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(kSoundHintName));
    const char* no_actions[] = { nullptr };
    // The 0 asks for a new notification instead of replacing one, and -1 leaves the display time
    // to the service. g_variant_new consumes the hints builder, so it needs no clearing, and
    // copies the strings, so the temporaries may go.
    GVariant* args = g_variant_new("(susss^asa{sv}i)", app_name().c_str(), 0U, icon_name().c_str(),
        n.summary.c_str(), n.body.c_str(), no_actions, &hints, -1);
    // No time limit: the reply may take as long as the service likes; nobody waits for it.
    g_dbus_connection_call(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        G_MAXINT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            GErrorOut error;
            GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error));
            if (!reply)
                report(error.get());
        },
        nullptr);
}

} // namespace

void notify(const AppContext&, std::string summary, std::string body, bool with_sound_hint) {
    // D-Bus strings must be UTF-8; texts from the service or file names could be anything.
    auto valid = [](std::string s) {
        // The explicit length makes an embedded NUL count as invalid too, so it is replaced
        // instead of cutting the text short.
        if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr))
            return s;
        GCharPtr fixed(g_utf8_make_valid(s.data(), static_cast<gssize>(s.size())));
        return std::string(fixed.get());
    };
    Notification n { valid(std::move(summary)), valid(std::move(body)), with_sound_hint };
    runtime::run_async([n = std::move(n)]() mutable {
        // GIO answers in the thread-default context of the calling thread, so this call has to be
        // made inside the queued job.
        g_bus_get(
            G_BUS_TYPE_SESSION, nullptr,
            [](GObject*, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Notification> owned(static_cast<Notification*>(data));
                GErrorOut error;
                auto bus = adopt(g_bus_get_finish(result, error));
                if (!bus) {
                    report(error.get());
                    return;
                }
                // The texts are copied into the message before send() returns, so the Notification
                // can go while the reply is still awaited.
                send(bus.get(), *owned);
            },
            new Notification(std::move(n)));
    });
}

} // namespace quillbay
