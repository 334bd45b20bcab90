// A strict JSON reader for the small records this program reads from files and from the service: exactly
// one JSON value (nothing but white space after it), records given as objects or as arrays of their members
// in order, unknown members skipped, a repeated member or a value of the wrong type refused.
//
// nlohmann-json's document model keeps only the last of two equal member names and accepts any type
// anywhere, so the reader listens to its SAX events instead and checks each record against its fields.
#pragma once

#include "result.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillbay::json {

// How deeply arrays and objects may nest in any JSON text that comes from outside the program (pages, the
// service, files). Far above any real record; far below what a recursive walk of the value (a copy, a
// comparison, a dump) can take on a thread's stack.
inline constexpr size_t kMaxDepth = 128;

// The document model of `text`, or a discarded value when the text is not JSON or nests deeper than
// kMaxDepth. Never builds the too deep value, so nothing afterwards can recurse through it.
nlohmann::json parse_bounded(std::string_view text);

struct Token {
    enum class Kind { BeginObject, EndObject, BeginArray, EndArray, Key, String, Null, Other };
    Kind kind;
    std::string text; // the member name for Key, the value for String
};

// A position in the events of one parsed JSON text. Errors carry no detail: every caller only needs to know
// that the text is invalid.
class Cursor {
public:
    explicit Cursor(std::vector<Token> tokens)
        : tokens_(std::move(tokens)) { }

    // The whole of `text` must be one JSON value, optionally surrounded by white space, nested at most
    // kMaxDepth deep.
    static std::optional<Cursor> parse(std::string_view text);

    bool at_end() const { return pos_ >= tokens_.size(); }
    std::optional<Token::Kind> peek() const;

    // Skips one complete value (of any type) without looking into it.
    bool skip_value();
    // A string value.
    std::optional<std::string> string();
    // A string or null; null and absent mean the same to the caller.
    bool optional_string(std::optional<std::string>& out);

    // Reads a record: either an object whose members named in `fields` go to `read_field(index)` (others are
    // skipped; a name given twice fails), or an array whose elements go, in order, to fields 0, 1, …
    // (a shorter array leaves the rest absent; a longer one fails). On success `present[i]` says whether
    // field i was given.
    bool record(std::span<const std::string_view> fields,
        const std::function<bool(size_t, Cursor&)>& read_field, std::vector<bool>& present);

    // An array whose every element goes to `read_element`.
    bool array(const std::function<bool(Cursor&)>& read_element);

private:
    bool take(Token::Kind kind);
    std::vector<Token> tokens_;
    size_t pos_ = 0;
};

} // namespace quillbay::json
