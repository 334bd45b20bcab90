// The stand-in web service: plays the Quillbay service on https://localhost:<port> for the end-to-end tests
// and the demo run. Tests drive it over a plain-http control port on loopback:
//   GET  /log            every request the service port saw, as a JSON array
//   POST /log/clear
//   POST /mode?launch=…  switches how the service answers (see each route file)
// Each route file adds its own paths to the service and its own control endpoints.
#pragma once

#include <libsoup/soup.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace standin {

struct Service {
    SoupServer* server = nullptr; // the https service port(s)
    SoupServer* control = nullptr; // the plain-http control port
    std::string origin; // "https://localhost:<port>"
    std::string second_origin; // "https://localhost:<second port>", another origin on the same host
    std::mutex mutex;
    nlohmann::json log = nlohmann::json::array();
    std::map<std::string, std::string> modes; // set by POST /mode?key=value

    std::string mode(const std::string& key, const std::string& fallback = "") {
        std::lock_guard lock(mutex);
        auto it = modes.find(key);
        return it == modes.end() ? fallback : it->second;
    }
    // Records one request of the service ports in the log.
    void record(SoupServerMessage* msg, const char* path);
};

void reply(SoupServerMessage* msg, unsigned status, const std::string& content_type, const std::string& body);

// Route files: each installs its handlers on `service.server` (and control endpoints on `service.control`).
void install_core_routes(Service& service);
void install_launch_routes(Service& service);
void install_nav_routes(Service& service);
void install_console_routes(Service& service);
// What "/" shows: the console of the desktop commands, or the test driver page (mode front=driver).
std::string front_page(Service& service);
void install_pending_routes(Service& service);
void install_bench_routes(Service& service);
std::string bench_page(); // what "/" shows in mode front=bench
void install_upload_routes(Service& service);

} // namespace standin
