// The service's pages: the demo web application at "/".
#include "standin.h"

namespace standin {
namespace {

const char* kDemoPage = R"(<!doctype html>
<html lang="es"><head><meta charset="utf-8"><title>Quillbay (servicio de prueba)</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>
body { font: 16px/1.5 "Cantarell", "Ubuntu", sans-serif; margin: 0; background: #f4f4f0; color: #161a17; }
header { background: #0d100e; color: #e8ece9; padding: 14px 24px; font-weight: 600; }
main { max-width: 720px; margin: 32px auto; padding: 0 16px; }
.card { background: #fff; border: 1px solid #dfe2dc; border-radius: 14px; padding: 20px 22px; margin-bottom: 16px; }
</style></head>
<body><header>Quillbay · servicio de prueba</header>
<main><div class="card"><h1>Tus anuncios</h1>
<p id="state">La app del servicio cargó dentro de Quillbay.</p></div></main>
</body></html>
)";

void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto* s = static_cast<Service*>(data);
    s->record(msg, path);
    std::string p = path;
    // POST /mode?home=/path makes "/" send the program to another page of the service.
    if (std::string home = s->mode("home"); p == "/" && !home.empty()) {
        soup_server_message_set_redirect(msg, 302, home.c_str());
        return;
    }
    if (p == "/" || p == "/index.html") {
        reply(msg, 200, "text/html; charset=utf-8", kDemoPage);
        return;
    }
    reply(msg, 404, "text/plain", "no existe");
}

} // namespace

void install_core_routes(Service& service) {
    soup_server_add_handler(service.server, nullptr, handle, &service, nullptr);
}

} // namespace standin
