// Pages for the navigation and download tests. "/nav/runner" is a page that asks the service for the next
// action the test armed (a link to click, a window.open button, a location change, a frame) and reports,
// several times a second, which page it is, where it is and what it armed. Downloads: a plain file under
// any name, and one whose body breaks off.
//   control port:  POST /nav/arm    body {"id": n, "kind": …, "url": …, "download": …}
//                  GET  /nav/state  {"last": <latest report>, "pages": [...], "blob_seen": [...],
//                  "blob_notes":
//                  [...], "frames": [...]}
//   An "open-blob" action may carry "script": more script for the blob window, which can report
//   "/nav/blob-seen?href=…&note=…" (notes are listed apart from the plain sightings).
//   service port:  GET  /nav/runner, POST /nav/next (the page's report; answers the armed action),
//                  GET  /nav/file/<name>, GET /nav/broken, GET /nav/blob-seen, GET /nav/blob-close,
//                  GET  /nav/frame?k=…
#include "standin.h"

namespace standin {
namespace {

// Drives a page through navigations, windows, frames and downloads, and collects what the page
// says about itself. A test arms an action on the control port; the runner page posts a report to
// "/nav/next" several times a second and gets the action as the answer. Helper windows and frames
// call their own paths, and these sightings pile up in the shared state until the test reads them
// through "/nav/state". Both handlers reach that state through state() and must hold its mutex
// while they use it. An action belongs to the first page that polls after it was armed, so arming
// has to reset that claim.
struct NavState {
    std::mutex mutex;
    nlohmann::json action = nlohmann::json::object();
    std::string action_page; // the page that took the action
    nlohmann::json last = nlohmann::json::object();
    nlohmann::json pages = nlohmann::json::array(); // {"page", "href"} in the order they first reported
    nlohmann::json blob_seen = nlohmann::json::array();
    nlohmann::json blob_notes = nlohmann::json::array(); // {"note", "href"}
    nlohmann::json frames = nlohmann::json::array();
    gint64 last_time_us = 0;
    bool close_blobs = false;
};

// One instance for the whole process, built at the first call. Both handlers get it from here, not
// from the data pointer libsoup passes them.
NavState& state() {
    static NavState s;
    return s;
}

// The page takes an action only if its id is non-zero and differs from the one it has armed, so
// each action needs a new id. Location changes and frames wait for one more round: with id 5, the
// first tick receives and arms it, the next one reports armed 5, and only after that answer does
// the pending step run. A test can thus see the action armed before the page leaves. `norm` is the
// target as an absolute URL, or empty where there is none to compare.
const char* kRunner = R"(<!doctype html>
<html lang="es"><head><meta charset="utf-8"><title>Quillbay (pruebas de navegación)</title>
<style>
html, body { margin: 0; height: 100%; font: 18px sans-serif; }
#hit { position: fixed; inset: 0; display: block; width: 100%; height: 100%; border: 0; margin: 0;
       background: #e9eef7; color: #123; text-align: center; font: 18px sans-serif; }
iframe { width: 40px; height: 40px; }
</style></head>
<body><div id="slot"></div><div id="frames"></div>
<script>
"use strict";
const page = Math.random().toString(36).slice(2) + Date.now().toString(36);
let armed = 0, norm = "", clicks = 0, seq = 0, pending = null, pendingFor = 0;
// The blob window reports itself and closes when the test says so.
const blobPage = "<!doctype html><meta charset=utf-8><title>blob</title><p>Ventana blob</p><script>"
  + "fetch(location.origin + '/nav/blob-seen?href=' + encodeURIComponent(location.href));"
  + "setInterval(async () => { const r = await fetch(location.origin + '/nav/blob-close');"
  + " if ((await r.text()) === 'si') window.close(); }, 200);<" + "/script>";
const abs = (u) => { try { return new URL(u, location.href).href; } catch (e) { return u; } };
function full(el, text) {
  el.id = "hit";
  el.textContent = text;
  el.addEventListener("click", () => { clicks++; });
  document.getElementById("slot").replaceChildren(el);
}
function frame(src, srcdoc) {
  const f = document.createElement("iframe");
  if (srcdoc !== undefined) f.srcdoc = srcdoc; else f.src = src;
  document.getElementById("frames").appendChild(f);
}
function arm(a) {
  norm = "";
  if (a.kind === "link" || a.kind === "link-blank") {
    const l = document.createElement("a");
    l.href = a.url;
    if (a.kind === "link-blank") l.target = "_blank";
    if (typeof a.download === "string") l.download = a.download;
    full(l, "enlace");
    norm = l.href;
  } else if (a.kind === "open") {
    const b = document.createElement("button");
    b.onclick = () => { window.open(a.url); };
    full(b, "abrir ventana");
    norm = abs(a.url);
  } else if (a.kind === "open-blob") {
    const b = document.createElement("button");
    const more = typeof a.script === "string" ? "<script>" + a.script + "<" + "/script>" : "";
    b.onclick = () => { window.open(URL.createObjectURL(new Blob([blobPage + more], { type: "text/html" }))); };
    full(b, "abrir blob");
  } else if (a.kind === "location") {
    norm = abs(a.url);
    pending = () => { location.href = a.url; };
  } else if (a.kind === "location-click") {
    const b = document.createElement("button");
    b.onclick = () => { location.href = a.url; };
    full(b, "ir");
    norm = abs(a.url);
  } else if (a.kind === "frame-link") {
    // A frame filling the window whose whole page is a link: a click lands inside the frame.
    const f = document.createElement("iframe");
    f.id = "hit";
    f.srcdoc = "<style>html,body,a{margin:0;display:block;width:100%;height:100%}</style><a href="
      + JSON.stringify(a.url) + ">enlace</a>";
    document.getElementById("slot").replaceChildren(f);
    norm = abs(a.url);
  } else if (a.kind === "restless-frames") {
    // Frames to another host, and one that tries to leave for it again and again.
    pending = () => {
      for (let i = 0; i < 8; ++i) frame(a.url + "?marco=" + i);
      frame(undefined, "<script>let n = 0; setInterval(() => { location.href = " + JSON.stringify(a.url)
        + " + '?vuelta=' + (++n); }, 250);<" + "/script>");
    };
  } else if (a.kind === "frame") {
    norm = abs(a.url);
    pending = () => frame(a.url);
  } else if (a.kind === "frame-srcdoc") {
    pending = () => frame(undefined, "<script>fetch(" + JSON.stringify(location.origin + "/nav/frame?k=srcdoc")
      + ", { mode: 'no-cors' })<" + "/script>");
  } else if (a.kind === "frame-blob") {
    const body = "<script>fetch(" + JSON.stringify(location.origin + "/nav/frame?k=blob") + ")<" + "/script>";
    pending = () => frame(URL.createObjectURL(new Blob([body], { type: "text/html" })));
  }
  armed = a.id;
  pendingFor = pending ? a.id : 0;
}
async function tick() {
  try {
    const sent = armed;
    const r = await fetch("/nav/next", { method: "POST", cache: "no-store",
      body: JSON.stringify({ page, armed, norm, clicks, seq: ++seq, href: location.href }) });
    const a = await r.json();
    // Location changes and frames run once the page has said it armed them.
    if (pending && pendingFor === sent) { const p = pending; pending = null; p(); }
    if (a.id && a.id !== armed) arm(a);
  } catch (e) { }
  setTimeout(tick, 120);
}
tick();
</script></body></html>
)";

// Returns an empty string for a missing key or, when the URL has no query, for the null table
// libsoup passes.
std::string query_value(GHashTable* query, const char* key) {
    const char* v = query ? static_cast<const char*>(g_hash_table_lookup(query, key)) : nullptr;
    return v ? v : "";
}

// Answers the runner, its helper windows and the downloads on the service port. libsoup sends
// everything below "/nav" here, and what matches no branch gets a 404.
void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer data) {
    auto* service = static_cast<Service*>(data);
    std::string p = path;
    auto& nav = state();
    // Handled before the call to record, so the constant polling does not fill the request log.
    if (p == "/nav/next") {
        SoupMessageBody* body = soup_server_message_get_request_body(msg);
        GBytes* bytes = soup_message_body_flatten(body);
        gsize size = 0;
        const char* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        // Parsed without exceptions: a malformed body gives a discarded value, which is not an
        // object and leaves the stored reports as they are.
        auto report = nlohmann::json::parse(std::string(text ? text : "", size), nullptr, false);
        g_bytes_unref(bytes);
        std::string answer;
        {
            std::lock_guard lock(nav.mutex);
            if (report.is_object()) {
                // Added by the server to what the page sent, so a test can also see the port in
                // the request's URI.
                report["port"] = g_uri_get_port(soup_server_message_get_uri(msg));
                nav.last = report;
                nav.last_time_us = g_get_monotonic_time();
                // A page draws a new random id each time it loads, so a reload counts as another
                // page while repeated reports from one load are listed once.
                bool known = false;
                for (const auto& seen : nav.pages)
                    known = known || seen["page"] == report["page"];
                if (!known)
                    nav.pages.push_back({ { "page", report["page"] }, { "href", report["href"] } });
            }
            // An action goes to the one page that took it first: a page that loads later, perhaps because
            // of that action, must not run it again.
            std::string page = report.is_object() ? report.value("page", "") : "";
            if (nav.action_page.empty())
                nav.action_page = page;
            // The owner gets the same action at every poll and ignores it once its id is armed;
            // other pages get an empty object, which has no id and so arms nothing. If A polls
            // first after arming, A keeps getting the action and B gets "{}".
            answer = nav.action_page == page ? nav.action.dump() : "{}";
        }
        reply(msg, 200, "application/json", answer);
        return;
    }
    service->record(msg, path);
    if (p == "/nav/runner") {
        reply(msg, 200, "text/html; charset=utf-8", kRunner);
        return;
    }
    if (p == "/nav/blob-close") {
        std::lock_guard lock(nav.mutex);
        // The blob window's script compares the text with "si" exactly, so the two must change
        // together.
        reply(msg, 200, "text/plain", nav.close_blobs ? "si" : "no");
        return;
    }
    // GET /nav/redirect?to=URL: a server's redirect to anywhere.
    if (p == "/nav/redirect") {
        soup_server_message_set_redirect(msg, 302, query_value(query, "to").c_str());
        return;
    }
    if (p == "/nav/blob-seen" || p == "/nav/frame") {
        std::lock_guard lock(nav.mutex);
        // A sighting that carries a note goes only to blob_notes, not to blob_seen as well. A note
        // on "/nav/frame" is ignored, since that path is listed by its "k" value.
        if (std::string note = query_value(query, "note"); p == "/nav/blob-seen" && !note.empty())
            nav.blob_notes.push_back({ { "note", note }, { "href", query_value(query, "href") } });
        else if (p == "/nav/blob-seen")
            nav.blob_seen.push_back(query_value(query, "href"));
        else
            nav.frames.push_back(query_value(query, "k"));
        // Lets script from any origin read the answer, whatever origin the calling window or frame
        // has.
        soup_message_headers_append(
            soup_server_message_get_response_headers(msg), "Access-Control-Allow-Origin", "*");
        reply(msg, 200, "text/plain", "ok");
        return;
    }
    // The size test sends a bare "/nav/file/" on to the 404. For "/nav/file/a.txt" the name is
    // "a.txt", used both as the suggested file name and in the body, so a test can tell which file
    // it received.
    if (p.starts_with("/nav/file/") && p.size() > std::string("/nav/file/").size()) {
        std::string name = p.substr(std::string("/nav/file/").size());
        soup_message_headers_append(soup_server_message_get_response_headers(msg), "Content-Disposition",
            ("attachment; filename=\"" + name + "\"").c_str());
        reply(msg, 200, "application/octet-stream", "contenido de " + name + "\n");
        return;
    }
    if (p == "/nav/broken") {
        // Promises 1 MB, sends 1 KB and drops the connection.
        auto* headers = soup_server_message_get_response_headers(msg);
        soup_server_message_set_status(msg, 200, nullptr);
        soup_message_headers_set_encoding(headers, SOUP_ENCODING_CONTENT_LENGTH);
        // 1 << 20 is 1048576 bytes, against the 1024 put in the body below. This gap is what lets
        // the client see that the transfer was cut short.
        soup_message_headers_set_content_length(headers, 1 << 20);
        soup_message_headers_append(headers, "Content-Type", "application/octet-stream");
        soup_message_headers_append(headers, "Content-Disposition", "attachment; filename=\"roto.bin\"");
        std::string part(1024, 'x');
        // SOUP_MEMORY_COPY makes libsoup take its own copy, needed because `part` is destroyed
        // when this function returns, before the body is written.
        soup_message_body_append(
            soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY, part.data(), part.size());
        // Waits until body data has been written before cutting, so the client has received a
        // response and the start of a file, not just a refused request.
        g_signal_connect(msg, "wrote-body-data", G_CALLBACK(+[](SoupServerMessage* m, guint, gpointer) {
            if (g_object_get_data(G_OBJECT(m), "standin-cut"))
                return;
            // The signal can come more than once for a message; the mark lets only the first one
            // schedule the cut.
            g_object_set_data(G_OBJECT(m), "standin-cut", GINT_TO_POINTER(1));
            // The cut runs from the main loop, not inside the signal, where libsoup is still in
            // the middle of writing this message. The added reference keeps the message alive
            // until then.
            g_idle_add_full(
                G_PRIORITY_DEFAULT,
                [](gpointer d) -> gboolean {
                    auto* m = static_cast<SoupServerMessage*>(d);
                    // Takes the connection away from the server, and with it the duty to close and
                    // release the stream. It can be null, and then there is nothing left to cut.
                    if (GIOStream* stream = soup_server_message_steal_connection(m)) {
                        g_io_stream_close(stream, nullptr, nullptr);
                        g_object_unref(stream);
                    }
                    return G_SOURCE_REMOVE;
                },
                g_object_ref(m), g_object_unref);
        }),
            nullptr);
        return;
    }
    reply(msg, 404, "text/plain", "no existe");
}

// Answers the tests on the control port; it needs nothing from the service, only the shared state.
void handle_control(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer) {
    auto& nav = state();
    std::string p = path;
    if (p == "/nav/close-blobs") {
        std::lock_guard lock(nav.mutex);
        // Nothing sets this back to false, so blob windows opened later also close at their first
        // poll.
        nav.close_blobs = true;
        reply(msg, 200, "text/plain", "ok");
        return;
    }
    if (p == "/nav/arm") {
        SoupMessageBody* body = soup_server_message_get_request_body(msg);
        GBytes* bytes = soup_message_body_flatten(body);
        gsize size = 0;
        const char* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        auto action = nlohmann::json::parse(std::string(text ? text : "", size), nullptr, false);
        g_bytes_unref(bytes);
        // Valid JSON that is not an object, such as an array, is refused too. The action armed
        // before stays in place.
        if (!action.is_object()) {
            reply(msg, 400, "text/plain", "not JSON");
            return;
        }
        std::lock_guard lock(nav.mutex);
        // Both assignments belong under one lock: with the old claim still set, the new action
        // would go only to the page that took the previous one, which may be gone. Arming an empty
        // object leaves pages with nothing new to do.
        nav.action = action;
        nav.action_page.clear();
        reply(msg, 200, "text/plain", "ok");
        return;
    }
    if (p == "/nav/state") {
        std::lock_guard lock(nav.mutex);
        // Reading does not clear the lists, so a test sees everything since the start. "age_ms" is
        // the time since the latest report, from a monotonic clock in microseconds: 250000 of them
        // give 250. It is -1 while no page has reported, which tells that case from a fresh report
        // with age 0.
        nlohmann::json out = {
            { "last", nav.last },
            { "pages", nav.pages },
            { "blob_seen", nav.blob_seen },
            { "blob_notes", nav.blob_notes },
            { "frames", nav.frames },
            { "age_ms", nav.last_time_us ? (g_get_monotonic_time() - nav.last_time_us) / 1000 : -1 },
        };
        reply(msg, 200, "application/json", out.dump());
        return;
    }
    reply(msg, 404, "text/plain", "no existe");
}

} // namespace

// The same prefix goes to both servers but with different handlers, so "/nav/arm" works only on
// the control port and "/nav/next" only on the service port.
void install_nav_routes(Service& service) {
    soup_server_add_handler(service.server, "/nav", handle, &service, nullptr);
    soup_server_add_handler(service.control, "/nav", handle_control, &service, nullptr);
}

} // namespace standin
