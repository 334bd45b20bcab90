// The service's front page and what tests drive through it:
//   "/"                      the console of the desktop commands (or the driver page, mode front=driver)
//   POST /api/test/device    a fresh device identifier and secret, as the real service issues them
//   "/driver?who=NAME"       a page that runs the scripts the tests queue for NAME and posts their results;
//                            with "&delay_ms=N" it answers only after N milliseconds (a slow navigation)
//   GET  /driver/next?who=   the next queued script for that page (204 when none)
//   POST /driver/result      {"id", "ok", "value" | "error"} of one script
// Control port:
//   POST /driver/job?who=NAME&code=JS   queues the body of an async function; answers its id
//   GET  /driver/result?id=N            its result, 404 while it has none
//   GET  /driver/seen?who=NAME          "yes" once a page of that name asked for work
#include "standin.h"

#include <deque>
#include <glib.h>
#include <set>

namespace standin {
namespace {

const char* kConsolePage = R"HTML(<!doctype html>
<html lang="es"><head><meta charset="utf-8"><title>Quillbay (servicio de prueba)</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>
body { font: 16px/1.5 "Cantarell", "Ubuntu", sans-serif; margin: 0; background: #f4f4f0; color: #161a17; }
header { background: #0d100e; color: #e8ece9; padding: 14px 24px; font-weight: 600; }
main { max-width: 760px; margin: 24px auto; padding: 0 16px; }
.card { background: #fff; border: 1px solid #dfe2dc; border-radius: 14px; padding: 16px 20px; margin-bottom: 14px; }
h2 { font-size: 17px; margin: 0 0 10px; }
button { font: inherit; padding: 6px 12px; margin: 0 6px 6px 0; border-radius: 8px; border: 1px solid #b9beb5; background: #f7f8f5; cursor: pointer; }
code, pre { font-family: "DejaVu Sans Mono", monospace; font-size: 13px; }
pre { background: #f4f4f0; padding: 8px 10px; border-radius: 8px; white-space: pre-wrap; margin: 6px 0 0; }
#log li.err { color: #a3261b; }
</style></head>
<body><header>Quillbay · servicio de prueba</header>
<main id="state">
<div class="card"><h2>Este equipo</h2>
<p id="shell">Buscando Quillbay…</p>
<button id="info">Ver desktop_info</button><pre id="info-out">—</pre></div>
<div class="card"><h2>Avisos</h2>
<p>Registrá este equipo con un identificador y un secreto nuevos del servicio, u olvidalo.</p>
<button id="register">Registrar este equipo</button><button id="forget">Olvidar este equipo</button>
<pre id="device-out">—</pre></div>
<div class="card"><h2>Inicio automático</h2>
<label><input type="checkbox" id="autostart"> Abrir Quillbay al iniciar la sesión</label></div>
<div class="card"><h2>Sonidos</h2><div id="sounds"></div></div>
<div class="card"><h2>Registro</h2><ol id="log"></ol></div>
</main>
<script>
"use strict";
(function () {
  var SOUNDS = ["quillbay_moneda.wav", "quillbay_caja.wav", "quillbay_campana.wav",
                "quillbay_sirena.wav", "quillbay_alerta.wav", "quillbay_pulso.wav"];
  var bridge = window.__QUILLBAY__;
  function $(id) { return document.getElementById(id); }
  function note(text, failed) {
    var li = document.createElement("li");
    li.textContent = new Date().toLocaleTimeString() + " · " + text;
    if (failed) li.className = "err";
    $("log").prepend(li);
  }
  function call(command, args) {
    if (!bridge) return Promise.reject("esta página no está abierta dentro de Quillbay");
    return bridge.invoke(command, args).then(function (value) {
      note(command + " → " + JSON.stringify(value));
      return value;
    }, function (error) {
      note(command + " rechazado: " + error, true);
      throw error;
    });
  }
  function refresh() {
    return call("desktop_info", {}).then(function (info) {
      $("info-out").textContent = JSON.stringify(info);
      $("shell").textContent = "Quillbay " + info.version + " (" + info.os + ")" +
        (info.has_device ? " · equipo registrado" : " · equipo sin registrar");
      $("autostart").checked = info.autostart;
    }, function () {});
  }
  $("shell").textContent = bridge ? "Quillbay está disponible." : "Esta página no está abierta dentro de Quillbay.";
  $("info").onclick = refresh;
  $("register").onclick = function () {
    fetch("/api/test/device", { method: "POST" }).then(function (r) { return r.json(); }).then(function (issued) {
      return call("desktop_set_device", { base: location.origin, device: issued.device, secret: issued.secret })
        .then(function () { $("device-out").textContent = "registrado como " + issued.device; });
    }).then(refresh, function (e) { $("device-out").textContent = String(e); });
  };
  $("forget").onclick = function () {
    call("desktop_clear_device", {}).then(function () { $("device-out").textContent = "sin registro"; })
      .then(refresh, function () {});
  };
  $("autostart").onchange = function (event) {
    call("desktop_set_autostart", { enabled: event.target.checked })
      .then(function (r) { event.target.checked = r.autostart; }, refresh);
  };
  SOUNDS.forEach(function (file) {
    var b = document.createElement("button");
    b.textContent = file.replace("quillbay_", "").replace(".wav", "");
    b.onclick = function () { call("desktop_play_sound", { file: file }).catch(function () {}); };
    $("sounds").appendChild(b);
  });
  if (bridge) refresh();
})();
</script>
</body></html>
)HTML";

// Runs what the tests queue; `call` wraps one command so its outcome is plain JSON either way.
const char* kDriverPage = R"HTML(<!doctype html>
<html lang="es"><head><meta charset="utf-8"><title>Quillbay (página de pruebas)</title></head>
<body><p id="state">Página de pruebas</p>
<script>
"use strict";
// A call made while the page is still being parsed, as the web application makes its first one.
window.early = window.__QUILLBAY__ ? window.__QUILLBAY__.invoke("desktop_info", {}).then(
  function (value) { return { ok: value }; }, function (e) { return { err: e, type: typeof e }; }) : null;
window.call = async function (command, args) {
  try { return { ok: await window.__QUILLBAY__.invoke(command, args) }; }
  catch (e) { return { err: e, type: typeof e }; }
};
(async function () {
  var who = new URLSearchParams(location.search).get("who") || "top";
  for (;;) {
    var job = null;
    try {
      var r = await fetch("/driver/next?who=" + encodeURIComponent(who), { cache: "no-store" });
      if (r.status === 200) job = await r.json();
    } catch (e) {}
    if (!job) { await new Promise(function (done) { setTimeout(done, 100); }); continue; }
    var result;
    try {
      var value = await (new Function("return (async function () {\n" + job.code + "\n})();"))();
      result = { id: job.id, ok: true, value: value === undefined ? null : value };
    } catch (e) {
      result = { id: job.id, ok: false, error: String(e && e.message !== undefined ? e.message : e) };
    }
    try { await fetch("/driver/result", { method: "POST", body: JSON.stringify(result) }); } catch (e) {}
  }
})();
</script></body></html>
)HTML";

// What the service port and the control port share. A job leaves its queue when a page takes it,
// while a result stays after it is read, so a test can ask for the same one again.
struct Driver {
    std::mutex mutex;
    // Incremented before use, so the first job gets id 1 and 0 is never handed out.
    int next_id = 0;
    std::map<std::string, std::deque<nlohmann::json>> jobs; // by page name
    std::map<int, nlohmann::json> results;
    // Names are added on every poll, with or without work waiting, and are not removed: "seen"
    // means the page polled at some time, not that it is still open.
    std::set<std::string> seen;
};

// An absent key and an absent query string both give an empty string; libsoup passes a null table
// when the URL has no query. Callers therefore can't tell "who=" from no "who" at all.
std::string query_value(GHashTable* query, const char* key) {
    if (!query)
        return {};
    auto* value = static_cast<const char*>(g_hash_table_lookup(query, key));
    return value ? value : "";
}

// Copies the request body into a string. The flattened GBytes belongs to this function and is
// released only after the copy, since `data` points into it.
std::string body_of(SoupServerMessage* msg) {
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    GBytes* bytes = soup_message_body_flatten(body);
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // g_bytes_get_data may return null for an empty body, and a std::string must not be built from
    // a null pointer, even with size 0.
    std::string out(data ? data : "", size);
    g_bytes_unref(bytes);
    return out;
}

// A version-4 identifier and a URL-safe secret, fresh for every request.
nlohmann::json issue_device() {
    char* uuid = g_uuid_string_random();
    // 24 bytes are a multiple of 3, so base64 gives exactly 32 characters with no "=" padding.
    // Another size could bring in padding, which the replacement loop below does not handle.
    guint8 random[24];
    // The upper bound is exclusive, so the values run from 0 to 255.
    for (auto& b : random)
        b = static_cast<guint8>(g_random_int_range(0, 256));
    char* b64 = g_base64_encode(random, sizeof random);
    std::string secret = b64;
    // Turns the standard base64 alphabet into the URL-safe one: "ab+/" becomes "ab-_".
    for (auto& c : secret)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    nlohmann::json out = { { "device", uuid }, { "secret", secret } };
    g_free(b64);
    g_free(uuid);
    return out;
}

// Answers the pages on the service port. libsoup also sends paths below a registered one here, so
// "/driver/next" arrives through the "/driver" handler and each path is compared in full; the rest
// get a 404. The mutex is taken only in the branches that use the shared state.
void handle_service(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer data) {
    auto* driver = static_cast<Driver*>(data);
    std::string p = path;
    std::string method = soup_server_message_get_method(msg);
    if (p == "/api/test/device" && method == "POST") {
        reply(msg, 200, "application/json", issue_device().dump());
        return;
    }
    if (p == "/driver") {
        reply(msg, 200, "text/html; charset=utf-8", kDriverPage);
        // A missing or non-numeric delay reads as 0 through atoi, and like a negative one it
        // leaves the answer immediate.
        if (int delay = std::atoi(query_value(query, "delay_ms").c_str()); delay > 0) {
            // The response is already filled in; pausing keeps libsoup from sending it until the
            // timer below unpauses the message.
            soup_server_message_pause(msg);
            // A client that gave up in the meantime is not answered.
            g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage* m, gpointer) {
                g_object_set_data(G_OBJECT(m), "standin-finished", GINT_TO_POINTER(1));
            }),
                nullptr);
            // The timer holds its own reference to the message, given back by g_object_unref when
            // the source goes away, so the pointer stays valid even if the client disconnects
            // first.
            g_timeout_add_full(
                G_PRIORITY_DEFAULT, static_cast<guint>(delay),
                [](gpointer m) -> gboolean {
                    if (!g_object_get_data(G_OBJECT(m), "standin-finished"))
                        soup_server_message_unpause(static_cast<SoupServerMessage*>(m));
                    return G_SOURCE_REMOVE;
                },
                g_object_ref(msg), g_object_unref);
        }
        return;
    }
    if (p == "/driver/next") {
        std::string who = query_value(query, "who");
        std::lock_guard lock(driver->mutex);
        // Recorded before the queue is looked at, so a test can wait for a page to be alive before
        // it queues anything.
        driver->seen.insert(who);
        // Creates an empty queue for a name not met before. The driver page calls itself "top"
        // when its URL has no "who", so that is the name to use when it is served at "/".
        auto& queue = driver->jobs[who];
        if (queue.empty()) {
            reply(msg, 204, "", "");
            return;
        }
        // The job is removed before the answer goes out, oldest first. It is handed over once: if
        // the page goes away before it posts a result, the job is not offered again.
        auto job = queue.front();
        queue.pop_front();
        reply(msg, 200, "application/json", job.dump());
        return;
    }
    if (p == "/driver/result" && method == "POST") {
        // With exceptions off, malformed JSON gives a discarded value, which fails the is_object
        // test below instead of throwing.
        auto result = nlohmann::json::parse(body_of(msg), nullptr, false);
        if (result.is_object() && result.contains("id") && result["id"].is_number_integer()) {
            std::lock_guard lock(driver->mutex);
            // A second result with the same id replaces the first.
            driver->results[result["id"].get<int>()] = result;
        }
        // The answer is "ok" even for a report that was dropped, so a test learns of a dropped one
        // only by its id staying at 404.
        reply(msg, 200, "text/plain", "ok");
        return;
    }
    reply(msg, 404, "text/plain", "no existe");
}

// Answers the tests on the control port. The lock covers the whole function, so nothing called
// from here may take the same mutex again.
void handle_control(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer data) {
    auto* driver = static_cast<Driver*>(data);
    std::string p = path;
    std::lock_guard lock(driver->mutex);
    if (p == "/driver/job") {
        int id = ++driver->next_id;
        // The script comes from the query string, not from the request body, so the caller has to
        // percent-encode it. A job may be queued before any page of that name exists; it waits in
        // the map.
        driver->jobs[query_value(query, "who")].push_back(
            { { "id", id }, { "code", query_value(query, "code") } });
        reply(msg, 200, "text/plain", std::to_string(id));
        return;
    }
    if (p == "/driver/result") {
        // A missing or non-numeric id reads as 0, which belongs to no queued job and so normally
        // ends in the 404 below.
        auto it = driver->results.find(std::atoi(query_value(query, "id").c_str()));
        if (it == driver->results.end())
            reply(msg, 404, "text/plain", "todavía no");
        else
            reply(msg, 200, "application/json", it->second.dump());
        return;
    }
    if (p == "/driver/seen") {
        reply(msg, 200, "text/plain", driver->seen.count(query_value(query, "who")) ? "yes" : "no");
        return;
    }
    reply(msg, 404, "text/plain", "no existe");
}

} // namespace

// Any "front" value other than "bench" and "driver" gives the console page.
std::string front_page(Service& service) {
    std::string front = service.mode("front");
    if (front == "bench")
        return bench_page();
    return front == "driver" ? kDriverPage : kConsolePage;
}

// Gives the same Driver to both servers, which is how a job queued on the control port reaches a
// page on the service port. No destroy function is passed, so the servers don't free it.
void install_console_routes(Service& service) {
    auto* driver = new Driver(); // lives as long as the stand-in
    for (const char* path : { "/api/test/device", "/driver" })
        soup_server_add_handler(service.server, path, handle_service, driver, nullptr);
    soup_server_add_handler(service.control, "/driver", handle_control, driver, nullptr);
}

} // namespace standin
