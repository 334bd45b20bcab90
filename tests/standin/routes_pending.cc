// The pending-notices endpoint, GET /api/push/desktop/pending. It checks the device headers, answers from a
// script that tests fill over the control port, and counts the TLS connections its requests came over.
// Control port (the JSON goes in the request body or in the query parameter "json"):
//   POST /pending/script    JSON array of answers, used one per request in order
//   POST /pending/default   one answer, used when the script is empty
//   ({"status":200,"body":"{\"items\":[]}"}) POST /pending/devices   JSON array of {"device","secret"} pairs
//   that are accepted (default: any pair) GET  /pending/log       {"requests":[…], "connections":N} POST
//   /pending/reset     forgets script, default, devices, log and counts
// An answer: {"status":200, "body":"…", "delay_ms":0, "hang":false, "location":"…", "kind":"…",
// "stream_bytes":0}. A request whose headers are missing or not accepted gets 401 without using the script.
// With stream_bytes, a 200 answer is one notice whose title has that many bytes, sent as fast as the client
// takes it and never held whole: in chunks with no declared length, or with its length declared when
// "declared" is true. Kinds that break the exchange:
//   "reset"     the connection is dropped with a TCP reset, no answer
//   "truncate"  a 200 head announcing more body than follows, then the connection closes
//   "slow"      a 200 answer whose body comes in four chunked pieces spread over delay_ms
// The log gives each request its "status" once answered and "completed_us" once its body was all written,
// and "script": which scripted answer it got, counted from 0 since the last reset (-1: none).
#include "standin.h"

#include <algorithm>
#include <deque>
#include <sys/socket.h>

namespace standin {
namespace {

struct Answer {
    unsigned status = 200;
    std::string body = R"({"items":[]})";
    unsigned delay_ms = 0;
    bool hang = false;
    std::string location;
    std::string kind;
    uint64_t stream_bytes = 0;
    bool declared = false;
};

struct PendingRoute {
    std::mutex mutex;
    std::deque<Answer> script;
    Answer fallback;
    nlohmann::json devices = nlohmann::json::array();
    nlohmann::json requests = nlohmann::json::array();
    unsigned connections = 0;
    int64_t scripted = 0; // script answers given since the last reset
};

PendingRoute& route() {
    static PendingRoute r;
    return r;
}

Answer answer_from(const nlohmann::json& j) {
    Answer a;
    a.status = j.value("status", 200U);
    a.body = j.value("body", std::string(R"({"items":[]})"));
    a.delay_ms = j.value("delay_ms", 0U);
    a.hang = j.value("hang", false);
    a.location = j.value("location", std::string());
    a.kind = j.value("kind", std::string());
    a.stream_bytes = j.value("stream_bytes", uint64_t { 0 });
    a.declared = j.value("declared", false);
    return a;
}

std::string header(SoupServerMessage* msg, const char* name) {
    const char* v = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), name);
    return v ? v : "";
}

// {"items":[{"title":"xxx…"}]} written chunk by chunk as the previous one leaves.
void stream_large(SoupServerMessage* msg, uint64_t title_bytes, bool declared) {
    static const std::string filler(size_t { 256 } * 1024, 'x');
    struct Left {
        uint64_t title;
        bool closed = false;
    };
    auto* left = new Left { title_bytes };
    g_object_set_data_full(
        G_OBJECT(msg), "standin-left", left, [](gpointer p) { delete static_cast<Left*>(p); });
    soup_server_message_set_status(msg, 200, nullptr);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(headers, "Content-Type", "application/json");
    static const std::string head = R"({"items":[{"title":")";
    static const std::string tail = R"("}]})";
    if (declared)
        soup_message_headers_set_content_length(
            headers, static_cast<goffset>(head.size() + title_bytes + tail.size()));
    else
        soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    soup_message_body_set_accumulate(body, FALSE);
    soup_message_body_append(body, SOUP_MEMORY_STATIC, head.data(), head.size());
    g_signal_connect(msg, "wrote-chunk", G_CALLBACK(+[](SoupServerMessage* m, gpointer) {
        auto* rest = static_cast<Left*>(g_object_get_data(G_OBJECT(m), "standin-left"));
        SoupMessageBody* out = soup_server_message_get_response_body(m);
        if (rest->closed)
            return;
        if (rest->title == 0) {
            soup_message_body_append(out, SOUP_MEMORY_STATIC, tail.data(), tail.size());
            soup_message_body_complete(out);
            rest->closed = true;
            return;
        }
        size_t n = rest->title < filler.size() ? static_cast<size_t>(rest->title) : filler.size();
        soup_message_body_append(out, SOUP_MEMORY_STATIC, filler.data(), n);
        rest->title -= n;
    }),
        nullptr);
}

void respond(SoupServerMessage* msg, const Answer& a, size_t log_index) {
    if (!a.location.empty())
        soup_message_headers_replace(
            soup_server_message_get_response_headers(msg), "Location", a.location.c_str());
    if (a.stream_bytes > 0 && a.status == 200)
        stream_large(msg, a.stream_bytes, a.declared);
    else
        reply(msg, a.status, "application/json", a.body);
    auto& r = route();
    std::lock_guard lock(r.mutex);
    if (log_index < r.requests.size()) {
        r.requests[log_index]["status"] = a.status;
        r.requests[log_index]["answered_us"] = g_get_real_time();
        r.requests[log_index]["completed_us"] = g_get_real_time();
    }
}

void note(size_t log_index, const char* key, const nlohmann::json& value) {
    auto& r = route();
    std::lock_guard lock(r.mutex);
    if (log_index < r.requests.size())
        r.requests[log_index][key] = value;
}

// Takes the connection away from the server and breaks it: a reset, or a head and half a body.
void cut(SoupServerMessage* msg, const Answer& a, size_t log_index) {
    GSocket* socket = soup_server_message_get_socket(msg);
    int fd = socket ? g_socket_get_fd(socket) : -1;
    GIOStream* stream = soup_server_message_steal_connection(msg);
    if (a.kind == "truncate") {
        std::string half = a.body.substr(0, a.body.size() / 2);
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
            + std::to_string(a.body.size() + 64) + "\r\n\r\n" + half;
        g_output_stream_write_all(
            g_io_stream_get_output_stream(stream), head.data(), head.size(), nullptr, nullptr, nullptr);
        g_output_stream_flush(g_io_stream_get_output_stream(stream), nullptr, nullptr);
    } else if (fd >= 0) {
        struct linger now {
            1, 0
        };
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        if (socket)
            g_socket_close(socket, nullptr);
    }
    if (stream) {
        g_io_stream_close(stream, nullptr, nullptr);
        g_object_unref(stream);
    }
    note(log_index, "status", 0);
    note(log_index, "completed_us", g_get_real_time());
}

// A 200 answer whose body arrives in pieces: one now and the others spread over the delay.
void answer_slowly(SoupServerMessage* msg, const Answer& a, size_t log_index) {
    soup_server_message_set_status(msg, 200, nullptr);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
    soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
    soup_message_headers_set_content_type(headers, "application/json", nullptr);
    note(log_index, "status", 200);
    struct Slow {
        SoupServerMessage* msg;
        std::string body;
        size_t sent = 0;
        int pieces_left = 4;
        size_t index;
        bool finished = false;
    };
    auto* slow = new Slow { msg, a.body, 0, 4, log_index };
    g_object_ref(msg);
    g_signal_connect(msg, "finished",
        G_CALLBACK(+[](SoupServerMessage*, gpointer p) { static_cast<Slow*>(p)->finished = true; }), slow);
    auto step = [](gpointer p) -> gboolean {
        auto* s = static_cast<Slow*>(p);
        if (s->finished)
            return G_SOURCE_REMOVE;
        size_t take = s->pieces_left == 1 ? s->body.size() - s->sent : (s->body.size() - s->sent) / 2;
        SoupMessageBody* body = soup_server_message_get_response_body(s->msg);
        soup_message_body_append(body, SOUP_MEMORY_COPY, s->body.data() + s->sent, take);
        s->sent += take;
        if (--s->pieces_left == 0) {
            soup_message_body_complete(body);
            note(s->index, "completed_us", g_get_real_time());
        }
        soup_server_message_unpause(s->msg);
        return s->pieces_left > 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    };
    soup_server_message_pause(msg);
    step(slow);
    g_timeout_add_full(G_PRIORITY_DEFAULT, std::max(1U, a.delay_ms / 3), step, slow, [](gpointer p) {
        auto* s = static_cast<Slow*>(p);
        g_signal_handlers_disconnect_by_data(s->msg, s);
        g_object_unref(s->msg);
        delete s;
    });
}

void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto* service = static_cast<Service*>(data);
    service->record(msg, path);
    auto& r = route();

    // A new connection shows as a socket not seen before; each one cost the client a TLS handshake.
    GSocket* socket = soup_server_message_get_socket(msg);
    std::string device = header(msg, "X-Desktop-Device");
    std::string secret = header(msg, "X-Desktop-Secret");
    GUri* uri = soup_server_message_get_uri(msg);
    Answer answer;
    size_t index = 0;
    int64_t script_index = -1;
    {
        std::lock_guard lock(r.mutex);
        if (socket && !g_object_get_data(G_OBJECT(socket), "standin-seen")) {
            g_object_set_data(G_OBJECT(socket), "standin-seen", GINT_TO_POINTER(1));
            ++r.connections;
        }
        bool accepted = !device.empty() && !secret.empty();
        if (accepted && !r.devices.empty()) {
            accepted = false;
            for (const auto& d : r.devices)
                accepted = accepted || (d.value("device", "") == device && d.value("secret", "") == secret);
        }
        if (accepted) {
            if (!r.script.empty()) {
                answer = r.script.front();
                r.script.pop_front();
                script_index = r.scripted++;
            } else {
                answer = r.fallback;
            }
        } else {
            answer = Answer { 401, R"({"error":"unknown device"})", 0, false, "", "", 0, false };
        }
        index = r.requests.size();
        r.requests.push_back({ { "time_us", g_get_real_time() }, { "device", device }, { "secret", secret },
            { "query", g_uri_get_query(uri) ? g_uri_get_query(uri) : "" }, { "connection", r.connections },
            { "method", soup_server_message_get_method(msg) }, { "script", script_index } });
    }

    if (answer.kind == "reset" || answer.kind == "truncate") {
        cut(msg, answer, index);
        return;
    }
    if (answer.kind == "slow") {
        answer_slowly(msg, answer, index);
        return;
    }
    if (answer.hang) {
        soup_server_message_pause(msg);
        return;
    }
    if (answer.delay_ms == 0) {
        respond(msg, answer, index);
        return;
    }
    // Answer later; a client that gave up in the meantime gets nothing.
    soup_server_message_pause(msg);
    g_object_ref(msg);
    g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage* m, gpointer) {
        g_object_set_data(G_OBJECT(m), "standin-finished", GINT_TO_POINTER(1));
    }),
        nullptr);
    struct Later {
        SoupServerMessage* msg;
        Answer answer;
        size_t index;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, answer.delay_ms,
        [](gpointer p) -> gboolean {
            auto* later = static_cast<Later*>(p);
            if (!g_object_get_data(G_OBJECT(later->msg), "standin-finished")) {
                respond(later->msg, later->answer, later->index);
                soup_server_message_unpause(later->msg);
            }
            return G_SOURCE_REMOVE;
        },
        new Later { msg, answer, index },
        [](gpointer p) {
            auto* later = static_cast<Later*>(p);
            g_object_unref(later->msg);
            delete later;
        });
}

std::string request_body(SoupServerMessage* msg) {
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    GBytes* bytes = soup_message_body_flatten(body);
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string out(data ? data : "", size);
    g_bytes_unref(bytes);
    return out;
}

void control(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer) {
    auto& r = route();
    std::string p = path;
    std::string text = request_body(msg);
    if (text.empty() && query && g_hash_table_lookup(query, "json"))
        text = static_cast<const char*>(g_hash_table_lookup(query, "json"));
    nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
    std::lock_guard lock(r.mutex);
    if (p == "/pending/log") {
        reply(msg, 200, "application/json",
            nlohmann::json { { "requests", r.requests }, { "connections", r.connections } }.dump());
        return;
    }
    if (p == "/pending/reset") {
        r.script.clear();
        r.fallback = Answer {};
        r.devices = nlohmann::json::array();
        r.requests = nlohmann::json::array();
        r.connections = 0;
        r.scripted = 0;
    } else if (p == "/pending/script" && body.is_array()) {
        for (const auto& a : body)
            r.script.push_back(answer_from(a));
    } else if (p == "/pending/default" && body.is_object()) {
        r.fallback = answer_from(body);
    } else if (p == "/pending/devices" && body.is_array()) {
        r.devices = body;
    } else {
        reply(msg, 400, "text/plain", "bad control request");
        return;
    }
    reply(msg, 200, "text/plain", "ok");
}

} // namespace

void install_pending_routes(Service& service) {
    soup_server_add_handler(service.server, "/api/push/desktop/pending", handle, &service, nullptr);
    soup_server_add_handler(service.control, "/pending", control, nullptr, nullptr);
}

} // namespace standin
