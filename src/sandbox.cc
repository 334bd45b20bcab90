#include "sandbox.h"

#include "gobj.h"
#include "log.h"
#include "quillbay_config.h"

#include <algorithm>
#include <gio/gio.h>
#include <webkit2/webkit2.h>

namespace quillbay::sandbox {
namespace {

// bwrap says what failed on one short line; more than this is not worth a log line.
constexpr size_t kMaxReason = 300;

std::string first_line(const char* text) {
    std::string s = to_string_or_empty(text);
    size_t end = s.find('\n');
    if (end != std::string::npos)
        s.resize(end);
    if (s.size() > kMaxReason)
        s.resize(kMaxReason);
    return s;
}

std::optional<Trial>& early_trial() {
    static std::optional<Trial> trial;
    return trial;
}

struct Outcome {
    bool done = false;
    bool timed_out = false;
    std::string err;
    GErrorOut error;
};

} // namespace

Tools engine_tools() {
    // The engine starts them from these fixed paths, not through PATH; a copy elsewhere does not help it.
    Tools tools { "/usr/bin/bwrap", "/usr/bin/xdg-dbus-proxy" };
    // Development and test builds (the only ones with a development certificate) let the tests and the
    // benchmarks try another bwrap: a missing one, one that fails or one that hangs. The engine still
    // starts its own; a release build has no such switch for anyone to flip in a user's session.
    if (!config::kDevCertPem.empty()) {
        if (const char* dev = g_getenv("QUILLBAY_DEV_BWRAP"); dev && *dev)
            tools.bwrap = dev;
    }
    return tools;
}

Trial Trial::start(const Tools& tools) {
    Trial trial;
    trial.tools_ = tools;
    trial.started_ = std::chrono::steady_clock::now();
    if (!g_file_test(tools.bwrap.c_str(), G_FILE_TEST_IS_EXECUTABLE)) {
        trial.failed_ = "falta " + tools.bwrap + " (paquete bubblewrap)";
        return trial;
    }
    if (!g_file_test(tools.dbus_proxy.c_str(), G_FILE_TEST_IS_EXECUTABLE)) {
        trial.failed_ = "falta " + tools.dbus_proxy + " (paquete xdg-dbus-proxy)";
        return trial;
    }

    // The namespaces and mounts that a confined web process needs; what runs inside is bwrap itself,
    // which is there whatever the layout of the system. A user namespace is made where bwrap needs one:
    // that is what kernels and security policies refuse to unprivileged users.
    const char* argv[] = { tools.bwrap.c_str(), "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/",
        "--proc", "/proc", "--dev", "/dev", "--", tools.bwrap.c_str(), "--version", nullptr };
    GErrorOut error;
    trial.process_ = adopt(g_subprocess_newv(argv,
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_PIPE),
        error));
    if (!trial.process_)
        trial.failed_ = "no se pudo ejecutar " + tools.bwrap + ": " + error.message();
    return trial;
}

Result<void> Trial::finish(std::chrono::milliseconds limit) {
    if (failed_)
        return fail(*failed_);
    // A trial that ended while the caller was busy elsewhere is still read, not taken for one that hung.
    constexpr std::chrono::milliseconds kLastLook { 20 };
    auto left = std::max(kLastLook,
        limit
            - std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started_));

    // A context of our own, so that nothing else of the program runs while start-up waits here.
    GMainContextPtr context(g_main_context_new());
    g_main_context_push_thread_default(context.get());
    auto cancellable = adopt(g_cancellable_new());
    Outcome outcome;
    g_subprocess_communicate_utf8_async(
        process_.get(), nullptr, cancellable.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* o = static_cast<Outcome*>(data);
            char* err = nullptr;
            if (g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, nullptr, &err, o->error))
                o->err = first_line(err);
            g_free(err);
            o->done = true;
        },
        &outcome);
    GSourcePtr timer(g_timeout_source_new(static_cast<guint>(left.count())));
    struct Timeout {
        Outcome* outcome;
        GCancellable* cancellable;
    } timeout { &outcome, cancellable.get() };
    g_source_set_callback(
        timer.get(),
        [](gpointer data) -> gboolean {
            auto* t = static_cast<Timeout*>(data);
            t->outcome->timed_out = true;
            g_cancellable_cancel(t->cancellable);
            return G_SOURCE_REMOVE;
        },
        &timeout, nullptr);
    g_source_attach(timer.get(), context.get());
    while (!outcome.done)
        g_main_context_iteration(context.get(), TRUE);
    g_source_destroy(timer.get());
    if (outcome.timed_out) {
        g_subprocess_force_exit(process_.get());
        g_subprocess_wait(process_.get(), nullptr, nullptr);
    }
    g_main_context_pop_thread_default(context.get());

    if (outcome.timed_out)
        return fail(tools_.bwrap + " no terminó una prueba en " + std::to_string(limit.count()) + " ms");
    if (outcome.error.get())
        return fail("no se pudo leer la prueba de " + tools_.bwrap + ": " + outcome.error.message());
    if (g_subprocess_get_if_exited(process_.get()) && g_subprocess_get_exit_status(process_.get()) == 0)
        return {};
    std::string why = tools_.bwrap + " no pudo aislar un proceso de prueba";
    return fail(outcome.err.empty() ? why : why + ": " + outcome.err);
}

Result<void> probe(const Tools& tools, std::chrono::milliseconds limit) {
    return Trial::start(tools).finish(limit);
}

std::string fallback_line(const std::string& reason) {
    return "[web] las páginas corren sin aislamiento: " + reason;
}

void start_probe() {
    if (!early_trial())
        early_trial() = Trial::start(engine_tools());
}

void enable_or_explain(WebKitWebContext* context) {
    auto ready = early_trial() ? early_trial()->finish() : probe(engine_tools());
    early_trial().reset();
    if (ready) {
        webkit_web_context_set_sandbox_enabled(context, TRUE);
        // A compositor socket named by an absolute path lies outside the runtime folder that the engine
        // shares with the sandbox: without it the web process cannot open the display, and the engine
        // ends the whole program. Only the socket goes in, read-only (connecting needs no write).
        if (const char* wayland = g_getenv("WAYLAND_DISPLAY");
            wayland && g_path_is_absolute(wayland) && g_file_test(wayland, G_FILE_TEST_EXISTS))
            webkit_web_context_add_path_to_sandbox(context, wayland, TRUE);
        return;
    }
    log_line(fallback_line(ready.error()));
}

} // namespace quillbay::sandbox
