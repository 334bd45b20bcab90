// The answer of the service's pending-notices endpoint and its strict reading.
#pragma once

#include "result.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillbay {

// One notice. Null and absent mean the same: no value.
struct Item {
    std::optional<std::string> title, body, sound;
    bool operator==(const Item&) const = default;
};

struct Pending {
    std::vector<Item> items;
};

// Exactly one JSON value: an object (or the array form [items]) whose `items` is an array of objects
// (or arrays [title, body, sound]) with optional string members. A repeated member, a value of another type
// or text after the value makes the whole body invalid; unknown members are ignored.
Result<Pending> parse_pending(std::string_view body);

} // namespace quillbay
