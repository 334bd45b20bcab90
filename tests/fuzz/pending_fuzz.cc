// The pending-notices answer of the service, read by the strict reader: whatever it accepts, written out
// again as JSON and read back, gives the same items.
#include "fuzz_check.h"
#include "pending.h"

#include <nlohmann/json.hpp>

namespace {

nlohmann::json written(const quillbay::Pending& pending) {
    auto field
        = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
    nlohmann::json items = nlohmann::json::array();
    for (const auto& item : pending.items)
        items.push_back(
            { { "title", field(item.title) }, { "body", field(item.body) }, { "sound", field(item.sound) } });
    return { { "items", items } };
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto first = quillbay::parse_pending(fuzz::text(data, size));
    if (!first)
        return 0;
    std::string again = written(*first).dump();
    auto second = quillbay::parse_pending(again);
    fuzz::check(second.has_value(), "an accepted answer, written again, is accepted", again);
    fuzz::check(second->items == first->items, "an accepted answer, written again, reads the same", again);
    // The array form of the same records reads the same too.
    nlohmann::json rows = nlohmann::json::array();
    nlohmann::json objects = written(*first);
    for (const auto& item : objects["items"])
        rows.push_back({ item["title"], item["body"], item["sound"] });
    std::string as_arrays = nlohmann::json::array({ rows }).dump();
    auto third = quillbay::parse_pending(as_arrays);
    fuzz::check(third && third->items == first->items, "the array form reads the same", as_arrays);
    return 0;
}
