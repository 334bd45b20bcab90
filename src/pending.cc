/*
 * Reads the service's JSON answer into a Pending, all or nothing. parse_pending() walks the outer
 * value with a cursor and calls read_item() for each array element. Whatever goes wrong, the
 * caller gets the same error text and no partial list.
 */
#include "pending.h"

#include "json_strict.h"

#include <array>

namespace quillbay {
namespace {

bool read_item(json::Cursor& cursor, Item& item) {
    static constexpr std::array<std::string_view, 3> kFields = { "title", "body", "sound" };
    // Presence is not looked at afterwards: an absent member leaves its optional empty.
    std::vector<bool> present;
    return cursor.record(
        kFields,
        [&](size_t i, json::Cursor& c) {
            // The index follows the order of kFields; both must change together.
            auto& field = i == 0 ? item.title : i == 1 ? item.body : item.sound;
            return c.optional_string(field);
        },
        present);
}

} // namespace

Result<Pending> parse_pending(std::string_view body) {
    auto cursor = json::Cursor::parse(body);
    if (!cursor)
        return fail("respuesta inválida");
    static constexpr std::array<std::string_view, 1> kFields = { "items" };
    Pending pending;
    std::vector<bool> present;
    bool ok = cursor->record(
        kFields,
        [&](size_t, json::Cursor& c) {
            return c.array([&](json::Cursor& element) {
                Item item;
                if (!read_item(element, item))
                    return false;
                pending.items.push_back(std::move(item));
                return true;
            });
        },
        present);
    // The at_end() check is what rejects {"items":[]} followed by more text.
    if (!ok || !cursor->at_end())
        return fail("respuesta inválida");
    return pending;
}

} // namespace quillbay
