// A page with the weight of a real single-page application, for the start-up benchmark (mode front=bench):
//   "/"                 a page that loads "/bench/app.js"
//   "/bench/app.js"     about 465 KB of script that builds the page; cacheable, like a hashed bundle
//   "/bench/loaded"     fetched by the page at its load event, so the log shows when the app had loaded
#include "standin.h"

#include <string>

namespace standin {
namespace {

const char* kBenchPage = R"HTML(<!doctype html>
<html lang="es"><head><meta charset="utf-8"><title>Quillbay (banco de pruebas)</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>body { font: 16px/1.5 sans-serif; margin: 0; background: #f4f4f0; color: #161a17; }
.row { padding: 4px 16px; border-bottom: 1px solid #dfe2dc; }</style></head>
<body><main id="app">Cargando…</main><script src="/bench/app.js"></script></body></html>
)HTML";

// Many small functions and records, as a bundler emits them: parse and compile time like a real app's.
std::string bundle() {
    std::string js = "\"use strict\";\nvar MODULES = [];\n";
    for (int i = 0; js.size() < size_t { 465 } * 1024; ++i) {
        std::string n = std::to_string(i);
        js.append("MODULES.push({ id: ").append(n).append(", name: \"anuncio ").append(n);
        js.append("\", market: \"BTC/USDT\", price: ").append(n);
        js.append(
            ".25, render: function (el) { var d = document.createElement(\"div\"); d.className = \"row\"; "
            "d.textContent = this.name + \" · \" + this.market + \" · \" + (this.price * 1.0001).toFixed(2); "
            "el.appendChild(d); } });\n");
    }
    js += "(function () {\n"
          "  var el = document.getElementById(\"app\"); el.textContent = \"\";\n"
          "  for (var i = 0; i < 200; i++) MODULES[i].render(el);\n"
          "  addEventListener(\"load\", function () { fetch(\"/bench/loaded?t=\" + Date.now()); });\n"
          "})();\n";
    return js;
}

void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto* s = static_cast<Service*>(data);
    s->record(msg, path);
    std::string p = path;
    if (p == "/bench/app.js") {
        static const std::string js = bundle();
        soup_message_headers_replace(
            soup_server_message_get_response_headers(msg), "Cache-Control", "public, max-age=86400");
        reply(msg, 200, "text/javascript; charset=utf-8", js);
        return;
    }
    if (p == "/bench/loaded") {
        reply(msg, 204, "", "");
        return;
    }
    reply(msg, 404, "text/plain", "no existe");
}

} // namespace

std::string bench_page() {
    return kBenchPage;
}

void install_bench_routes(Service& service) {
    soup_server_add_handler(service.server, "/bench", handle, &service, nullptr);
}

} // namespace standin
