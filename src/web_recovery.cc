/*
 * Reloads a fixed address in a web view when its web process terminates, spacing the reloads out
 * when terminations follow each other closely. A Watch hangs on the view as object data; the
 * signal handler asks its Backoff for the wait, logs it, then reloads at once or through a
 * one-shot timer that finds the same Watch through the view.
 */
#include "web_recovery.h"

#include "log.h"

#include <algorithm>

namespace quillbay::web_recovery {

std::chrono::seconds Backoff::on_terminated(Clock::time_point now) {
    bool again_quickly = last_reload_ && now - *last_reload_ < kQuickly;
    streak_ = again_quickly ? streak_ + 1 : 0;
    std::chrono::seconds wait { 0 };
    if (streak_ > 0) {
        // Doubling stops at the ceiling long before it could overflow.
        unsigned doublings = std::min(streak_ - 1, 8U);
        // At streak 3 this gives 5 * 4 = 20 s; at streak 5, 5 * 16 = 80 s is cut to 60.
        wait = std::min(kFirstWait * (1U << doublings), std::chrono::seconds(kMaxWait));
    }
    // Counted from when the reload is due, not from now: after a 60 s wait, a process that dies 10
    // s into its reload is 10 s away, not 70, so the streak goes on.
    last_reload_ = now + wait;
    return wait;
}

std::string report_line(Reason reason, std::chrono::seconds wait) {
    std::string why;
    switch (reason) {
    case Reason::Crashed:
        why = "se cerró por un error";
        break;
    case Reason::MemoryLimit:
        why = "superó el límite de memoria";
        break;
    case Reason::Ended:
        why = "lo terminó el programa";
        break;
    }
    std::string when = wait.count() == 0 ? std::string("ahora") : "en " + std::to_string(wait.count()) + " s";
    return "[ventana] el proceso de la página terminó (" + why + "); se vuelve a cargar " + when;
}

namespace {

struct Watch {
    std::string address;
    Backoff backoff;
    guint pending = 0; // the reload's timer, while one waits
};

Reason reason_of(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
        return Reason::Crashed;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        return Reason::MemoryLimit;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
        break;
    }
    return Reason::Ended;
}

void reload(WebKitWebView* view, Watch* watch) {
    // Cleared because the timer that led here ends on return; a stale id would later be passed to
    // g_source_remove.
    watch->pending = 0;
    webkit_web_view_load_uri(view, watch->address.c_str());
}

void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    auto wait = watch->backoff.on_terminated(Backoff::Clock::now());
    log_line(report_line(reason_of(reason), wait));
    // A termination during a wait replaces the waiting timer, so at most one reload is pending.
    if (watch->pending)
        g_source_remove(watch->pending);
    watch->pending = 0;
    if (wait.count() == 0) {
        reload(view, watch);
        return;
    }
    // The view outlives the timer: the timer goes with the watch, which goes with the view.
    watch->pending = g_timeout_add_seconds(
        static_cast<guint>(wait.count()),
        +[](gpointer view_ptr) -> gboolean {
            auto* v = static_cast<WebKitWebView*>(view_ptr);
            reload(v, static_cast<Watch*>(g_object_get_data(G_OBJECT(v), "quillbay-recovery")));
            return G_SOURCE_REMOVE;
        },
        view);
}

} // namespace

void watch(WebKitWebView* view, std::string address) {
    auto* state = new Watch { std::move(address), {}, 0 };
    g_object_set_data_full(G_OBJECT(view), "quillbay-recovery", state, [](gpointer p) {
        auto* w = static_cast<Watch*>(p);
        if (w->pending)
            g_source_remove(w->pending);
        delete w;
    });
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), state);
}

} // namespace quillbay::web_recovery
