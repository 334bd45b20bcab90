// File uploads: a page posts a form with a file to "/upload"; the control port tells what arrived.
//   GET /uploads   every upload's body and content type, as a JSON array
#include "standin.h"

namespace standin {
namespace {

struct Uploads {
    std::mutex mutex;
    nlohmann::json list = nlohmann::json::array();
};

// Bodies beyond this are not kept: the tests upload small files.
constexpr size_t kMaxKept = 1 << 20;

void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto* uploads = static_cast<Uploads*>(data);
    if (std::string(soup_server_message_get_method(msg)) != "POST") {
        reply(msg, 405, "text/plain", "solo POST");
        return;
    }
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    GBytes* bytes = soup_message_body_flatten(body);
    gsize size = 0;
    const char* data_ptr = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    nlohmann::json entry;
    entry["path"] = path;
    entry["size"] = size;
    entry["body"] = std::string(data_ptr ? data_ptr : "", std::min<size_t>(size, kMaxKept));
    const char* type
        = soup_message_headers_get_content_type(soup_server_message_get_request_headers(msg), nullptr);
    entry["content_type"] = type ? type : "";
    g_bytes_unref(bytes);
    {
        std::lock_guard lock(uploads->mutex);
        uploads->list.push_back(entry);
    }
    reply(msg, 200, "text/plain", "recibido");
}

void control(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
    auto* uploads = static_cast<Uploads*>(data);
    std::lock_guard lock(uploads->mutex);
    // Bodies are bytes; invalid UTF-8 is replaced rather than refused.
    reply(msg, 200, "application/json",
        uploads->list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

} // namespace

void install_upload_routes(Service& service) {
    auto* uploads = new Uploads(); // lives as long as the stand-in
    soup_server_add_handler(service.server, "/upload", handle, uploads, nullptr);
    soup_server_add_handler(service.control, "/uploads", control, uploads, nullptr);
}

} // namespace standin
