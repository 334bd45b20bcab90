#include "nav.h"

#include "app_context.h"
#include "asset_scheme.h"
#include "engine_url.h"
#include "gobj.h"
#include "log.h"
#include "notify.h"
#include "quillbay_config.h"
#include "runtime.h"
#include "text.h"

#include <algorithm>
#include <glib.h>
#include <unistd.h>

namespace quillbay::nav {
namespace {

// Both parts are in lower case, so the verdicts can compare them directly; either may be empty.
struct SchemeAndHost {
    std::string scheme;
    std::string host;
};

// When the address does not parse or has no host, host stays empty but the scheme is still
// reported. An https address like that matches no known host and is therefore sent outside.
SchemeAndHost scheme_and_host(std::string_view url) {
    std::string text = url_as_browsers_read(url);
    SchemeAndHost out;
    out.scheme = engine_url::scheme(text);
    GUriPtr parsed = engine_url::parse(text);
    if (parsed && g_uri_get_host(parsed.get())) {
        // GUri keeps the host's case; the engine's parser lower-cases domain names.
        GCharPtr lower(g_ascii_strdown(g_uri_get_host(parsed.get()), -1));
        out.host = lower.get();
    }
    return out;
}

// Matches the whole host, so a subdomain of a listed host needs its own entry.
bool is_in_app_host(std::string_view host) {
    return std::ranges::find(config::kInAppHosts, host) != config::kInAppHosts.end();
}

} // namespace

Verdict navigation_verdict(std::string_view url) {
    auto [scheme, host] = scheme_and_host(url);
    if (scheme == "https") {
        if (host == config::kServiceHost || is_in_app_host(host))
            return { .allow = true, .open_outside = false };
        return { .allow = false, .open_outside = true };
    }
    if (scheme == "http") {
        // The shell serves its assets only under its own scheme: over http that host is whatever listens
        // on the machine's port 80 ("*.localhost" is loopback), so it loads nothing and goes nowhere.
        if (host == asset_scheme::kHost)
            return { .allow = false, .open_outside = false };
        return { .allow = false, .open_outside = true };
    }
    if (scheme == asset_scheme::kScheme || scheme == "about" || scheme == "data" || scheme == "blob"
        || scheme == "chrome-error")
        return { .allow = true, .open_outside = false };
    if (scheme == "mailto" || scheme == "tel")
        return { .allow = false, .open_outside = true };
    return { .allow = false, .open_outside = false };
}

// Stricter than navigation_verdict: the host is not looked at, so an https link to the service
// itself also opens outside when it asks for a new window. Only blob addresses get a window here.
Verdict new_window_verdict(std::string_view url) {
    std::string scheme = scheme_and_host(url).scheme;
    if (scheme == "blob")
        return { .allow = true, .open_outside = false };
    if (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel")
        return { .allow = false, .open_outside = true };
    return { .allow = false, .open_outside = false };
}

bool navigation_allowed(const AppContext& app, std::string_view url, bool by_user) {
    Verdict verdict = navigation_verdict(url);
    if (verdict.open_outside && by_user)
        open_in_browser(app, std::string(url));
    return verdict.allow;
}

NewWindowResponse new_window_response(const AppContext& app, std::string_view url) {
    Verdict verdict = new_window_verdict(url);
    if (verdict.open_outside)
        open_in_browser(app, std::string(url));
    return verdict.allow ? NewWindowResponse::Allow : NewWindowResponse::Deny;
}

LinkOpener::LinkOpener(std::string launcher)
    : launcher_(std::move(launcher)) { }

Result<void> LinkOpener::launch(const std::string& url) const {
    // argv needs writable strings, and this method is const, so both are copied; they must live
    // until g_spawn_async returns. The address is a single argument and no shell interprets it.
    std::string launcher = launcher_;
    std::string argument = url;
    char* argv[] = { launcher.data(), argument.data(), nullptr };
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib forks twice, so the handler is no child of ours and nobody
    // waits for it; its own session keeps it out of signals sent to our process group. Descriptors
    // beyond the standard three are closed for it.
    GErrorOut error;
    gboolean started = g_spawn_async(
        nullptr, argv, nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL),
        [](gpointer) { setsid(); }, nullptr, nullptr, error);
    // This catches a launcher that cannot be started, such as one not found in PATH. What the
    // launcher does afterwards, including its exit status, is not seen.
    if (!started)
        return fail(error.message());
    return {};
}

void open_in_browser(const AppContext& app, std::string url) {
    // The job may run after this call has returned, so it captures the opener and its own url
    // rather than the reference to app.
    runtime::spawn_blocking([opener = app.try_state<LinkOpener>(), url = std::move(url)] {
        Result<void> started = opener ? opener->launch(url) : fail("no hay un abridor de enlaces registrado");
        if (!started)
            log_line("[enlaces] no se pudo abrir el navegador: " + started.error());
    });
}

namespace {

// The last component of `path`, like a file name in a path: none for "/", "" or a path ending in "..".
std::optional<std::string> file_name_of(std::string_view path) {
    // Trailing slashes and "/." parts can alternate, hence the loop: "/a/b/./" becomes "/a/b/.",
    // then "/a/b", and the name is "b". The size check keeps "/" from being emptied here; it
    // yields an empty name below.
    while (true) {
        while (path.size() > 1 && path.back() == '/')
            path.remove_suffix(1);
        if (path.ends_with("/."))
            path.remove_suffix(2);
        else
            break;
    }
    std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    if (last.empty() || last == "." || last == "..")
        return std::nullopt;
    return std::string(last);
}

// File names can hold bytes that are not UTF-8; those are replaced, so the result is for display
// and not for opening the file.
std::string valid_utf8(const std::string& bytes) {
    GCharPtr valid(g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size())));
    return valid.get();
}

} // namespace

// Events other than DownloadFinished give no notice. Failure is tested before the path, so a
// failed download never shows a file name; a success without a usable name gets the general text.
std::optional<Notice> download_notice(const DownloadEvent& event) {
    const auto* finished = std::get_if<DownloadFinished>(&event);
    if (!finished)
        return std::nullopt;
    if (!finished->success)
        return Notice { "No se pudo descargar", "La descarga no terminó. Probá de nuevo en un momento." };
    std::optional<std::string> name = finished->path ? file_name_of(*finished->path) : std::nullopt;
    if (!name)
        return Notice { "Descarga lista", "El archivo quedó en tu carpeta de descargas." };
    return Notice { "Descarga lista", "Guardamos «" + valid_utf8(*name) + "» en tu carpeta de descargas." };
}

// Returns true for every event, whether or not it produced a notice.
bool handle_download(const AppContext& app, DownloadEvent& event) {
    if (auto notice = download_notice(event))
        notify(app, std::move(notice->summary), std::move(notice->body), false);
    return true;
}

} // namespace quillbay::nav
