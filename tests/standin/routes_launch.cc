// The two paths the launch screen probes, with the ways the service can fail them, switched by
// POST /mode?launch=…:
//   up             both answer (the default)
//   origin-silent  the origin's file never answers; the CDN's "/cdn-cgi/trace" still does (server down)
//   silent         neither answers (no way through to the service at all)
//   origin-404     the origin's file answers 404; the edge answers
//   origin-500     the origin's file answers 500; the edge answers
// A request that never answers is held open until the client gives up or the stand-in ends.
#include "standin.h"

namespace standin {
namespace {

constexpr const char* kProbePath = "/assets/icons/favicon.svg";
constexpr const char* kEdgePath = "/cdn-cgi/trace";

void on_probe(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto* s = static_cast<Service*>(data);
    s->record(msg, path);
    if (std::string(path) != kProbePath) {
        reply(msg, 404, "text/plain", "no existe");
        return;
    }
    std::string mode = s->mode("launch", "up");
    if (mode == "origin-silent" || mode == "silent") {
        soup_server_message_pause(msg);
        return;
    }
    if (mode == "origin-404") {
        reply(msg, 404, "text/plain", "no existe");
        return;
    }
    if (mode == "origin-500") {
        reply(msg, 500, "text/plain", "error interno");
        return;
    }
    reply(msg, 200, "image/svg+xml",
        R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 48 48"><rect width="48" height="48" rx="11"/></svg>)");
}

void on_edge(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto* s = static_cast<Service*>(data);
    s->record(msg, path);
    if (std::string(path) != kEdgePath) {
        reply(msg, 404, "text/plain", "no existe");
        return;
    }
    if (s->mode("launch", "up") == "silent") {
        soup_server_message_pause(msg);
        return;
    }
    reply(msg, 200, "text/plain", "fl=standin\nh=localhost\nvisit_scheme=https\n");
}

} // namespace

void install_launch_routes(Service& service) {
    soup_server_add_handler(service.server, kProbePath, on_probe, &service, nullptr);
    soup_server_add_handler(service.server, kEdgePath, on_edge, &service, nullptr);
}

} // namespace standin
