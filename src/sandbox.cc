#include "sandbox.h"

#include "gobj.h"
#include "log.h"
#include "quillbay_config.h"

#include <cerrno>
#include <future>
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

// Its environment is a copy of the process's, taken by the launcher when it is made; the search path, too,
// comes from that copy, so that spawning reads nothing of the live environment.
GSubprocessLauncher* new_trial_launcher() {
    return g_subprocess_launcher_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE
        | G_SUBPROCESS_FLAGS_STDERR_PIPE | G_SUBPROCESS_FLAGS_SEARCH_PATH_FROM_ENVP));
}

std::future<Result<void>>& early_probe() {
    static std::future<Result<void>> probe;
    return probe;
}

struct Trial {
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

Result<void> probe(const Tools& tools, std::chrono::milliseconds limit, GSubprocessLauncher* launcher) {
    if (!g_file_test(tools.bwrap.c_str(), G_FILE_TEST_IS_EXECUTABLE))
        return fail("falta " + tools.bwrap + " (paquete bubblewrap)");
    if (!g_file_test(tools.dbus_proxy.c_str(), G_FILE_TEST_IS_EXECUTABLE))
        return fail("falta " + tools.dbus_proxy + " (paquete xdg-dbus-proxy)");

    // The namespaces and mounts that a confined web process needs; what runs inside is bwrap itself,
    // which is there whatever the layout of the system. A user namespace is made where bwrap needs one:
    // that is what kernels and security policies refuse to unprivileged users.
    const char* argv[] = { tools.bwrap.c_str(), "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/",
        "--proc", "/proc", "--dev", "/dev", "--", tools.bwrap.c_str(), "--version", nullptr };
    GObjectPtr<GSubprocessLauncher> own;
    if (!launcher) {
        own = adopt(new_trial_launcher());
        launcher = own.get();
    }
    GErrorOut error;
    auto process = adopt(g_subprocess_launcher_spawnv(launcher, argv, error));
    if (!process)
        return fail("no se pudo ejecutar " + tools.bwrap + ": " + error.message());

    // A context of our own, so that nothing else of the program runs while start-up waits here.
    GMainContextPtr context(g_main_context_new());
    g_main_context_push_thread_default(context.get());
    auto cancellable = adopt(g_cancellable_new());
    Trial trial;
    g_subprocess_communicate_utf8_async(
        process.get(), nullptr, cancellable.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* t = static_cast<Trial*>(data);
            char* err = nullptr;
            if (g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, nullptr, &err, t->error))
                t->err = first_line(err);
            g_free(err);
            t->done = true;
        },
        &trial);
    GSourcePtr timer(g_timeout_source_new(static_cast<guint>(limit.count())));
    struct Timeout {
        Trial* trial;
        GCancellable* cancellable;
    } timeout { &trial, cancellable.get() };
    g_source_set_callback(
        timer.get(),
        [](gpointer data) -> gboolean {
            auto* t = static_cast<Timeout*>(data);
            t->trial->timed_out = true;
            g_cancellable_cancel(t->cancellable);
            return G_SOURCE_REMOVE;
        },
        &timeout, nullptr);
    g_source_attach(timer.get(), context.get());
    while (!trial.done)
        g_main_context_iteration(context.get(), TRUE);
    g_source_destroy(timer.get());
    if (trial.timed_out) {
        g_subprocess_force_exit(process.get());
        g_subprocess_wait(process.get(), nullptr, nullptr);
    }
    g_main_context_pop_thread_default(context.get());

    if (trial.timed_out)
        return fail(tools.bwrap + " no terminó una prueba en " + std::to_string(limit.count()) + " ms");
    if (trial.error.get())
        return fail("no se pudo leer la prueba de " + tools.bwrap + ": " + trial.error.message());
    if (g_subprocess_get_if_exited(process.get()) && g_subprocess_get_exit_status(process.get()) == 0)
        return {};
    std::string why = tools.bwrap + " no pudo aislar un proceso de prueba";
    return fail(trial.err.empty() ? why : why + ": " + trial.err);
}

std::string fallback_line(const std::string& reason) {
    return "[web] las páginas corren sin aislamiento: " + reason;
}

std::future<Result<void>> probe_in_background(const Tools& tools, std::chrono::milliseconds limit) {
    auto launcher = adopt(new_trial_launcher());
    // GLib reads the environment the first time a process turns an errno into text (the locale's
    // character set, iconv's modules) and at its first signal connection: both happen on the trial's way
    // (its pipe's "try again", its cancellable), and happen here first so that the thread finds them done.
    // Declared const, so the call stays only where its answer is used.
    const char* volatile known = g_strerror(EAGAIN);
    (void)known;
    {
        auto cancellable = adopt(g_cancellable_new());
        g_signal_handler_disconnect(
            cancellable.get(), g_signal_connect(cancellable.get(), "cancelled", G_CALLBACK(+[] {}), nullptr));
    }
    return std::async(std::launch::async,
        [tools, limit, launcher = std::move(launcher)] { return probe(tools, limit, launcher.get()); });
}

void start_probe() {
    if (!early_probe().valid())
        early_probe() = probe_in_background(engine_tools());
}

void enable_or_explain(WebKitWebContext* context) {
    auto ready = early_probe().valid() ? early_probe().get() : probe(engine_tools());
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
