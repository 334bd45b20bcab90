#include "support/page_driver.h"

#include <glib.h>
#include <gtest/gtest.h>

namespace qtest {
namespace {

std::string escape(const std::string& text) {
    char* e = g_uri_escape_string(text.c_str(), nullptr, TRUE);
    std::string out = e;
    g_free(e);
    return out;
}

} // namespace

bool PageDriver::wait_for_page(const std::string& who, std::chrono::milliseconds timeout) const {
    return wait_until(
        [&] { return standin_.control("GET", "/driver/seen?who=" + escape(who)) == "yes"; }, timeout);
}

nlohmann::json PageDriver::run(
    const std::string& code, const std::string& who, std::chrono::milliseconds timeout) const {
    std::string id = standin_.control("POST", "/driver/job?who=" + escape(who) + "&code=" + escape(code));
    nlohmann::json result;
    bool answered = wait_until(
        [&] {
            auto text = standin_.control("GET", "/driver/result?id=" + id);
            // Parsing without exceptions makes an empty or unfinished reply just another round of
            // polling.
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
    EXPECT_EQ(result.value("ok", false), true) << code << "\n→ " << result.dump();
    return result.value("value", nlohmann::json());
}

nlohmann::json PageDriver::invoke(
    const std::string& command, const nlohmann::json& args, const std::string& who) const {
    // dump() yields a quoted, escaped literal: command ping with {"a":1} becomes return await
    // call("ping", {"a":1});
    return value("return await call(" + nlohmann::json(command).dump() + ", " + args.dump() + ");", who);
}

} // namespace qtest
