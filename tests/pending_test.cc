/*
 * Checks that parse_pending turns an answer body into a list of items, or into no value when the
 * body breaks the format. One test compares small bodies with the exact items expected, one sets
 * nesting depth against quillbay::json::kMaxDepth, and one feeds a body of several megabytes. The
 * tests share no state, and each reads the parsed items only once the parse is known to have
 * succeeded.
 */
#include "json_strict.h"
#include "pending.h"

#include <gtest/gtest.h>

namespace {

using quillbay::Item;
using quillbay::parse_pending;

// In the array form the answer's first element is the list, and each item gives title, body and
// sound by position: ["t2"] has only a title, [null,"b3"] only a body. A repeated member is
// refused in the answer or in an item, but accepted inside the value of an unknown member.
TEST(ParsePending, ReadsObjectsAndArrayFormsStrictly) {
    // Stands for one absent text of an item; std::nullopt written out in the table marks a whole
    // body as invalid.
    const std::nullopt_t none = std::nullopt;
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::vector<Item>> items; // nullopt: invalid
    } cases[] = {
        { "empty items", R"({"items":[]})", std::vector<Item> {} },
        { "empty object", "{}", std::vector<Item> {} },
        { "empty items and other members", R"({"items":[],"next":{"x":[1,2,{"y":null}]},"count":0})",
            std::vector<Item> {} },
        { "white space around", " \n\t{\"items\":[]}\r\n ", std::vector<Item> {} },
        { "full item", R"({"items":[{"title":"Venta","body":"BTC 0,5","sound":"quillbay_caja.wav"}]})",
            std::vector<Item> { { "Venta", "BTC 0,5", "quillbay_caja.wav" } } },
        { "null and absent members are the same",
            R"({"items":[{"title":null,"body":null,"sound":null},{},{"id":7,"title":"x"}]})",
            std::vector<Item> { { none, none, none }, { none, none, none }, { "x", none, none } } },
        { "order kept, texts unchanged",
            R"({"items":[{"title":"  a  ","body":"línea\nsegunda"},{"title":"b\u00e9","body":""}]})",
            std::vector<Item> { { "  a  ", "línea\nsegunda", none }, { "bé", "", none } } },
        { "array forms", R"([[["t","b","quillbay_moneda.wav"],["t2"],[],[null,"b3"]]])",
            std::vector<Item> { { "t", "b", "quillbay_moneda.wav" }, { "t2", none, none },
                { none, none, none }, { none, "b3", none } } },
        { "array form of the answer without items", "[]", std::vector<Item> {} },
        { "repeated unknown member inside an ignored value", R"({"x":{"a":1,"a":2},"items":[]})",
            std::vector<Item> {} },
        // Invalid bodies.
        { "not JSON", "<html>error</html>", std::nullopt },
        { "empty body", "", std::nullopt },
        { "text after the value", R"({"items":[]} x)", std::nullopt },
        { "a second value", R"({"items":[]}{})", std::nullopt },
        { "number as title", R"({"items":[{"title":5}]})", std::nullopt },
        { "object as body", R"({"items":[{"body":{}}]})", std::nullopt },
        { "boolean as sound", R"({"items":[{"sound":true}]})", std::nullopt },
        { "repeated member of an item", R"({"items":[{"title":"a","title":"b"}]})", std::nullopt },
        { "repeated items", R"({"items":[],"items":[]})", std::nullopt },
        { "repeated unknown member of the answer", R"({"x":1,"x":2,"items":[]})", std::nullopt },
        { "items not an array", R"({"items":{}})", std::nullopt },
        { "items null", R"({"items":null})", std::nullopt },
        { "item not a record", R"({"items":["hola"]})", std::nullopt },
        { "item array too long", R"({"items":[["t","b","s","x"]]})", std::nullopt },
        { "answer array too long", R"([[],[]])", std::nullopt },
        { "top level string", R"("items")", std::nullopt },
        { "top level null", "null", std::nullopt },
        { "unfinished", R"({"items":[{"title":"a"})", std::nullopt },
        { "invalid UTF-8 in a string", "{\"items\":[{\"title\":\"\xff\"}]}", std::nullopt },
        { "byte-order mark", "\xEF\xBB\xBF{}", std::nullopt },
    };
    for (const auto& c : cases) {
        auto parsed = parse_pending(c.body);
        // An empty list is still a valid answer, so only a missing list means that the body must
        // be refused.
        if (!c.items) {
            EXPECT_FALSE(parsed) << c.name;
            continue;
        }
        ASSERT_TRUE(parsed) << c.name;
        EXPECT_EQ(parsed->items, *c.items) << c.name;
    }
}

TEST(ParsePending, NestingIsBoundedWhereverItIs) {
    // nested(3) gives [[[]]].
    auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // The outer object counts as one level.
    const size_t limit = quillbay::json::kMaxDepth;
    struct Case {
        size_t junk_levels;
        // With the outer object counted, limit - 1 levels of junk reach exactly the limit and
        // parse; one more is refused.
        bool parses;
    } cases[] = { { limit - 1, true }, { limit, false }, { 200000, false } };
    for (const auto& c : cases) {
        auto parsed = parse_pending(R"({"junk":)" + nested(c.junk_levels) + R"(,"items":[{"title":"t"}]})");
        ASSERT_EQ(parsed.has_value(), c.parses) << c.junk_levels;
        if (parsed) {
            // The item comes after the junk, so finding it shows that parsing went on correctly
            // past the ignored value.
            ASSERT_EQ(parsed->items.size(), 1u);
            EXPECT_EQ(parsed->items[0].title, "t");
        }
    }
    // Deep inside an item as well as at the top.
    EXPECT_FALSE(parse_pending(R"({"items":[{"title":"t","x":)" + nested(200000) + "}]}"));
    EXPECT_FALSE(parse_pending(nested(200000)));
}

TEST(ParsePending, TakesLongListsAndLongTexts) {
    std::string title(1 << 20, 'a');
    std::string body = R"({"items":[)";
    // Item i has a title of i letters, from empty up to 4999, so a title's length tells its place
    // in the list.
    for (int i = 0; i < 5000; ++i)
        body += std::string(i ? "," : "") + R"({"title":")" + title.substr(0, static_cast<size_t>(i))
            + R"("})";
    body += R"(,{"title":")" + title + R"("}]})";
    auto parsed = parse_pending(body);
    ASSERT_TRUE(parsed);
    // Stops the test on a short list, since the last two items are read by index below.
    ASSERT_EQ(parsed->items.size(), 5001u);
    EXPECT_EQ(parsed->items[4999].title->size(), 4999u);
    EXPECT_EQ(parsed->items[5000].title, title);
}

} // namespace
