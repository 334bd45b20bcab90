// quillbay-standin --cert PEM --key PEM --port N [--second-port N] --control-port N
#include "standin.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glib-unix.h>
#include <iostream>

namespace standin {

// The entry is built from the message alone and the mutex is taken only to append it. The pending
// handler calls this before it picks an answer, so a request that is then hung or reset still
// shows in /log.
void Service::record(SoupServerMessage* msg, const char* path) {
    nlohmann::json entry;
    entry["method"] = soup_server_message_get_method(msg);
    entry["path"] = path;
    GUri* uri = soup_server_message_get_uri(msg);
    entry["query"] = g_uri_get_query(uri) ? g_uri_get_query(uri) : "";
    // With a second port in use, this tells which of the two origins the request was sent to.
    entry["port"] = g_uri_get_port(uri);
    nlohmann::json headers = nlohmann::json::object();
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, soup_server_message_get_request_headers(msg));
    const char *name = nullptr, *value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
        std::string key = name;
        // Header names are case-insensitive, so tests can look up one spelling: "X-Desktop-Device"
        // is logged as "x-desktop-device". The cast matters because tolower is undefined for
        // negative char values.
        for (auto& c : key)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A header sent twice keeps only its last value.
        headers[key] = value;
    }
    entry["headers"] = headers;
    entry["time_ms"] = g_get_real_time() / 1000;
    // Which connection the request came over: the client's port.
    if (auto* peer = soup_server_message_get_remote_address(msg); G_IS_INET_SOCKET_ADDRESS(peer))
        entry["client_port"] = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(peer));
    std::lock_guard lock(mutex);
    log.push_back(entry);
}

// With an empty content type only the status is set and body is ignored. The bytes are copied, so
// callers may pass temporaries such as the result of dump(). It takes no lock, which lets handlers
// call it while they hold their own mutex.
void reply(
    SoupServerMessage* msg, unsigned status, const std::string& content_type, const std::string& body) {
    soup_server_message_set_status(msg, status, nullptr);
    if (!content_type.empty())
        soup_server_message_set_response(
            msg, content_type.c_str(), SOUP_MEMORY_COPY, body.data(), body.size());
}

namespace {

// Both handlers keep a pointer to s, so the Service has to outlive the servers' use of them.
void install_control(Service& s) {
    soup_server_add_handler(
        s.control, "/log",
        [](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
            auto* self = static_cast<Service*>(data);
            std::lock_guard lock(self->mutex);
            // libsoup also hands a handler the paths below its own, so /log/clear arrives here.
            // Any other path under /log returns the log.
            if (std::string(path) == "/log/clear") {
                self->log = nlohmann::json::array();
                reply(msg, 200, "text/plain", "ok");
                return;
            }
            reply(msg, 200, "application/json", self->log.dump());
        },
        &s, nullptr);
    soup_server_add_handler(
        s.control, "/mode",
        [](SoupServer*, SoupServerMessage* msg, const char*, GHashTable* query, gpointer data) {
            auto* self = static_cast<Service*>(data);
            // The table is null when the request has no query string; that changes nothing and
            // still gets "ok".
            if (query) {
                GHashTableIter it;
                gpointer k, v;
                g_hash_table_iter_init(&it, query);
                std::lock_guard lock(self->mutex);
                // Keys not named in the query keep their earlier value. An empty value is stored
                // too, and mode() then returns it instead of the fallback.
                while (g_hash_table_iter_next(&it, &k, &v))
                    self->modes[static_cast<char*>(k)] = static_cast<char*>(v);
            }
            reply(msg, 200, "text/plain", "ok");
        },
        &s, nullptr);
}

} // namespace
} // namespace standin

int main(int argc, char** argv) try {
    std::string cert, key;
    int port = 0, second_port = 0, control_port = 0;
    // Arguments are read in pairs. An unknown flag is skipped with its value, and a last flag
    // without a value is ignored: in "--port 8443 --cert" the loop stops at i = 3 and cert stays
    // empty.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--cert")
            cert = argv[i + 1];
        else if (a == "--key")
            key = argv[i + 1];
        else if (a == "--port")
            port = std::atoi(argv[i + 1]);
        else if (a == "--second-port")
            second_port = std::atoi(argv[i + 1]);
        else if (a == "--control-port")
            control_port = std::atoi(argv[i + 1]);
    }
    // atoi gives 0 for text that is no number, so a malformed --port ends here too. The other two
    // ports may stay 0, which leaves them closed.
    if (cert.empty() || key.empty() || port <= 0) {
        std::cerr
            << "usage: quillbay-standin --cert PEM --key PEM --port N [--second-port N] [--control-port N]\n";
        return 2;
    }
    GError* error = nullptr;
    GTlsCertificate* tls = g_tls_certificate_new_from_files(cert.c_str(), key.c_str(), &error);
    if (!tls) {
        std::cerr << "quillbay-standin: " << error->message << "\n";
        return 1;
    }
    standin::Service service;
    service.server = soup_server_new("tls-certificate", tls, nullptr);
    service.control = soup_server_new(nullptr, nullptr);
    service.origin = "https://localhost:" + std::to_string(port);
    if (second_port > 0)
        service.second_origin = "https://localhost:" + std::to_string(second_port);

    // Loopback sockets of our own, bound with SO_REUSEADDR: the fixed ports lie in the kernel's ephemeral
    // range, where a closed connection of any other program can hold a port in TIME_WAIT for a minute.
    auto listen = [&](SoupServer* server, int p, SoupServerListenOptions options) {
        for (auto family : { G_SOCKET_FAMILY_IPV4, G_SOCKET_FAMILY_IPV6 }) {
            GError* e = nullptr;
            GSocket* sock = g_socket_new(family, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &e);
            GInetAddress* loopback = g_inet_address_new_loopback(family);
            GSocketAddress* address = g_inet_socket_address_new(loopback, static_cast<guint16>(p));
            // The chain stops at the first failure, so e holds the error of that step.
            bool ok = sock && g_socket_bind(sock, address, TRUE, &e) && g_socket_listen(sock, &e)
                && soup_server_listen_socket(server, sock, options, &e);
            g_object_unref(address);
            g_object_unref(loopback);
            if (sock)
                g_object_unref(sock);
            // Without IPv6 on the loopback, IPv4 alone serves "localhost".
            bool required
                = family == G_SOCKET_FAMILY_IPV4 || g_error_matches(e, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE);
            // An IPv6 port that is taken is fatal even though IPv4 was bound: clients trying ::1
            // first would reach another program.
            if (!ok && required) {
                std::cerr << "quillbay-standin: port " << p << ": " << e->message << "\n";
                std::exit(1);
            }
            // An IPv6 failure that was tolerated leaves e set, and it is freed here.
            g_clear_error(&e);
        }
    };
    listen(service.server, port, SOUP_SERVER_LISTEN_HTTPS);
    if (second_port > 0)
        listen(service.server, second_port, SOUP_SERVER_LISTEN_HTTPS);
    if (control_port > 0)
        listen(service.control, control_port, SoupServerListenOptions(0));

    // The ports already listen, but requests are dispatched only once the main loop runs, so none
    // can arrive before its handler is installed.
    standin::install_control(service);
    standin::install_core_routes(service);
    standin::install_launch_routes(service);
    standin::install_nav_routes(service);
    standin::install_console_routes(service);
    standin::install_pending_routes(service);
    standin::install_bench_routes(service);
    standin::install_upload_routes(service);

    // Printed after the ports are bound and the routes installed, and flushed by endl, so a parent
    // process reading a pipe can wait for this line.
    std::cout << "quillbay-standin: " << service.origin << " ready" << std::endl;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // GLib runs this callback from the main loop, not inside the signal handler, so it may call
    // ordinary functions. Quitting the loop lets main return 0.
    g_unix_signal_add(
        SIGTERM,
        [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        },
        loop);
    g_unix_signal_add(
        SIGINT,
        [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
    return 0;
} catch (const std::exception& e) {
    // Belongs to the try around the whole of main, whose locals are already destroyed here; only e
    // can be used.
    std::cerr << "quillbay-standin: " << e.what() << "\n";
    return 1;
}
