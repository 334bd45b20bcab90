#include "support/page_driver.h"

#include <glib.h>
#include <gtest/gtest.h>

namespace qtest {
namespace {

// With no reserved characters allowed, "a&b=c" becomes "a%26b%3Dc", so a script full of operators
// stays one query value; letters beyond ASCII pass through unchanged.
std::string escape(const std::string& text) {
    char* e = g_uri_escape_string(text.c_str(), nullptr, TRUE);
    std::string out = e;
    g_free(e);
    return out;
}

// What the window most likely shows, read from what the stand-in was asked: the launch screen probes two
// paths of the service before it hands over to the service's page, and makes no request while it shows
// its card of a missing network.
std::string what_the_window_shows(const nlohmann::json& log) {
    size_t probes = 0;
    // Takes no further path once it holds 300 characters, so a long log keeps its earliest
    // requests; the last path added may run past that.
    std::string pages;
    for (const auto& entry : log) {
        const std::string path = entry.value("path", "");
        if (path == "/assets/icons/favicon.svg" || path == "/cdn-cgi/trace")
            ++probes;
        else if (pages.size() < 300)
            pages += " " + path;
    }
    if (log.empty())
        return "the stand-in was asked nothing: the window shows the launch screen's \"Sin conexión\" card "
               "(the engine sees no network) or no page at all";
    if (pages.empty())
        return "the launch screen probed the stand-in " + std::to_string(probes)
            + " times and never went on to the service: it shows its loading or maintenance card";
    return "the launch screen probed the stand-in " + std::to_string(probes)
        + " times; service requests:" + pages + " (the driver page's script never asked for work)";
}

} // namespace

bool PageDriver::wait_for_page(const std::string& who, std::chrono::milliseconds timeout) const {
    if (wait_until(
            [&] { return standin_.control("GET", "/driver/seen?who=" + escape(who)) == "yes"; }, timeout))
        return true;
    ADD_FAILURE() << "no driver page \"" << who << "\" within "
                  << std::chrono::duration_cast<std::chrono::seconds>(timeout).count() << " s; "
                  << what_the_window_shows(standin_.log());
    return false;
}

nlohmann::json PageDriver::run(
    const std::string& code, const std::string& who, std::chrono::milliseconds timeout) const {
    std::string id = standin_.control("POST", "/driver/job?who=" + escape(who) + "&code=" + escape(code));
    nlohmann::json result;
    bool answered = wait_until(
        [&] {
            auto text = standin_.control("GET", "/driver/result?id=" + id);
            // Parsing without exceptions makes any reply other than a JSON object count as "not
            // answered yet", and polling goes on.
            auto parsed = nlohmann::json::parse(text, nullptr, false);
            if (parsed.is_discarded() || !parsed.is_object())
                return false;
            result = parsed;
            return true;
        },
        timeout);
    if (!answered)
        return { { "ok", false }, { "error", "timeout" } };
    result.erase("id");
    return result;
}

nlohmann::json PageDriver::value(const std::string& code, const std::string& who) const {
    auto result = run(code, who);
    // A non-fatal check, so the test carries on with null after a failure.
    EXPECT_EQ(result.value("ok", false), true) << code << "\n→ " << result.dump();
    return result.value("value", nlohmann::json());
}

nlohmann::json PageDriver::invoke(
    const std::string& command, const nlohmann::json& args, const std::string& who) const {
    // Dumping both parts as JSON makes them valid script literals whatever quotes they hold:
    // "open" with {"a":1} gives return await call("open", {"a":1});
    return value("return await call(" + nlohmann::json(command).dump() + ", " + args.dump() + ");", who);
}

} // namespace qtest
