// The service's pages: the demo web application at "/", and the probe paths of the launch screen.
#include "standin.h"

namespace standin {
namespace {

void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto* s = static_cast<Service*>(data);
    s->record(msg, path);
    std::string p = path;
    if (p == "/" || p == "/index.html") {
        reply(msg, 200, "text/html; charset=utf-8", front_page(*s));
        return;
    }
    if (p == "/assets/icons/favicon.svg") {
        reply(msg, 200, "image/svg+xml",
            R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 48 48"><rect width="48" height="48" rx="11"/></svg>)");
        return;
    }
    if (p == "/cdn-cgi/trace") {
        reply(msg, 200, "text/plain", "fl=standin\nh=localhost\nvisit_scheme=https\n");
        return;
    }
    reply(msg, 404, "text/plain", "no existe");
}

} // namespace

void install_core_routes(Service& service) { soup_server_add_handler(service.server, nullptr, handle, &service, nullptr); }

} // namespace standin
