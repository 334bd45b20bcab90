// A page's call as the bridge receives it, any text at all: admission never crashes, answers with one
// of its texts or a call that names a command, and never lets through arguments nested past the limit.
#include "bridge.h"
#include "fuzz_check.h"
#include "json_strict.h"
#include "quillbay_config.h"

namespace {

// The deepest nesting of arrays and objects in `value`, walked without recursion.
size_t depth_of(const nlohmann::json& value) {
    size_t deepest = 0;
    std::vector<std::pair<const nlohmann::json*, size_t>> stack { { &value, 1 } };
    while (!stack.empty()) {
        auto [v, d] = stack.back();
        stack.pop_back();
        if (!v->is_structured())
            continue;
        deepest = std::max(deepest, d);
        for (const auto& child : *v)
            stack.emplace_back(&child, d + 1);
    }
    return deepest;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view message = fuzz::text(data, size);
    static const std::string page = std::string(quillbay::config::kServiceOrigin) + "/";
    auto call = quillbay::bridge::admit("main", page, message);
    if (!call) {
        fuzz::check(!call.error().empty(), "a refusal says something", message);
        return 0;
    }
    fuzz::check(!call->command.empty(), "an admitted call names its command", message);
    // The call object itself is one level around its arguments.
    fuzz::check(depth_of(call->args) < quillbay::json::kMaxDepth, "admitted arguments stay within the limit",
        message.substr(0, 200));
    return 0;
}
