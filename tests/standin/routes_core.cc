// The service's pages: the demo web application at "/".
#include "standin.h"

namespace standin {
namespace {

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
        reply(msg, 200, "text/html; charset=utf-8", front_page(*s));
        return;
    }
    reply(msg, 404, "text/plain", "no existe");
}

} // namespace

void install_core_routes(Service& service) {
    soup_server_add_handler(service.server, nullptr, handle, &service, nullptr);
}

} // namespace standin
