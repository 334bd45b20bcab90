/*
 * Turns JSON text into either a flat token list or a document, both fed by the same streaming
 * parser and both stopped once nesting passes kMaxDepth. Cursor::parse fills a Collector and takes
 * over its tokens; the Cursor then moves forward through them, and record and array pass it to
 * callbacks that consume values from the same position. A failed read can leave that position
 * partway through a value, so reading can't simply be tried again. parse_bounded goes through
 * BoundedBuilder and shares no state with Cursor.
 */
#include "json_strict.h"

#include <nlohmann/json.hpp>
#include <unordered_set>

namespace quillbay::json {
namespace {

// Collects the parser's events as a flat list; the record readers walk it without recursion into values
// they skip, so a deeply nested unknown member costs no stack.
class Collector : public nlohmann::json_sax<nlohmann::json> {
public:
    std::vector<Token> tokens;

    bool null() override { return add(Token::Kind::Null); }
    // Booleans, numbers and binary values keep only the kind Other: a reader can skip one, but
    // can't get its value back or tell 1 from true.
    bool boolean(bool) override { return add(Token::Kind::Other); }
    bool number_integer(number_integer_t) override { return add(Token::Kind::Other); }
    bool number_unsigned(number_unsigned_t) override { return add(Token::Kind::Other); }
    bool number_float(number_float_t, const string_t&) override { return add(Token::Kind::Other); }
    bool string(string_t& value) override { return add(Token::Kind::String, std::move(value)); }
    bool binary(binary_t&) override { return add(Token::Kind::Other); }
    bool start_object(std::size_t) override { return open() && add(Token::Kind::BeginObject); }
    bool key(string_t& name) override { return add(Token::Kind::Key, std::move(name)); }
    bool end_object() override { return close() && add(Token::Kind::EndObject); }
    bool start_array(std::size_t) override { return open() && add(Token::Kind::BeginArray); }
    bool end_array() override { return close() && add(Token::Kind::EndArray); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    size_t depth_ = 0;
    // Counts before the token is stored: container 128 passes, container 129 returns false, so the
    // && in the callers stores nothing and the parse ends.
    bool open() { return ++depth_ <= kMaxDepth; }
    bool close() {
        --depth_;
        return true;
    }
    bool add(Token::Kind kind, std::string text = {}) {
        tokens.push_back(Token { kind, std::move(text) });
        return true;
    }
};

// The library's own document builder behind a depth gate: returning false from an event stops the parse.
class BoundedBuilder {
public:
    using Json = nlohmann::json;
    // The builder writes into `root` by reference, so `root` must outlive this object. The false
    // turns off exceptions in the library's builder.
    explicit BoundedBuilder(Json& root)
        : builder_(root, false) { }

    bool null() { return builder_.null(); }
    bool boolean(bool value) { return builder_.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return builder_.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return builder_.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const Json::string_t& text) {
        return builder_.number_float(value, text);
    }
    bool string(Json::string_t& value) { return builder_.string(value); }
    bool binary(Json::binary_t& value) { return builder_.binary(value); }
    // The depth test comes first, so a container past the limit never reaches builder_ and no node
    // is made for it.
    bool start_object(std::size_t size) { return ++depth_ <= kMaxDepth && builder_.start_object(size); }
    bool key(Json::string_t& name) { return builder_.key(name); }
    bool end_object() {
        --depth_;
        return builder_.end_object();
    }
    bool start_array(std::size_t size) { return ++depth_ <= kMaxDepth && builder_.start_array(size); }
    bool end_array() {
        --depth_;
        return builder_.end_array();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    nlohmann::detail::json_sax_dom_parser<Json> builder_;
    size_t depth_ = 0;
};

} // namespace

nlohmann::json parse_bounded(std::string_view text) {
    nlohmann::json root;
    BoundedBuilder builder(root);
    // The true demands the end of input after the value, the false refuses comments. A stopped
    // parse may leave `root` half built, so a fresh discarded value is returned in its place.
    if (!nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true, false))
        return nlohmann::json(nlohmann::json::value_t::discarded);
    return root;
}

std::optional<Cursor> Cursor::parse(std::string_view text) {
    // The library skips a leading byte-order mark; a strict reader must not, since it is not white space.
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::nullopt;
    Collector collector;
    bool ok = nlohmann::json::sax_parse(text, &collector, nlohmann::json::input_format_t::json, true, false);
    if (!ok || collector.tokens.empty())
        return std::nullopt;
    return Cursor(std::move(collector.tokens));
}

// The nullopt given at the end equals no kind, so take and string refuse there without a bounds
// check of their own.
std::optional<Token::Kind> Cursor::peek() const {
    if (at_end())
        return std::nullopt;
    return tokens_[pos_].kind;
}

// Moves on only when the kind matches, which lets a caller try one alternative and then another on
// the same token.
bool Cursor::take(Token::Kind kind) {
    if (peek() != kind)
        return false;
    ++pos_;
    return true;
}

// Counts open containers instead of recursing. For {"a":[1]} depth goes 1, 1, 2, 2, 1, 0 and the
// loop ends just past the closing brace; a scalar leaves depth at 0 and ends after one token.
bool Cursor::skip_value() {
    size_t depth = 0;
    do {
        if (at_end())
            return false;
        switch (tokens_[pos_++].kind) {
        case Token::Kind::BeginObject:
        case Token::Kind::BeginArray:
            ++depth;
            break;
        case Token::Kind::EndObject:
        case Token::Kind::EndArray:
            // A closing token at depth 0 belongs to the enclosing container, so there was no value
            // to skip; pos_ has already passed it.
            if (depth == 0)
                return false;
            --depth;
            break;
        case Token::Kind::Key:
            if (depth == 0)
                return false;
            break;
        default:
            break;
        }
    } while (depth > 0);
    return true;
}

std::optional<std::string> Cursor::string() {
    if (peek() != Token::Kind::String)
        return std::nullopt;
    // The text is moved out, not copied; pos_ never goes back to the emptied token.
    return std::move(tokens_[pos_++].text);
}

bool Cursor::optional_string(std::optional<std::string>& out) {
    if (take(Token::Kind::Null)) {
        out.reset();
        return true;
    }
    // Any other kind clears `out`, leaves the token unread and gives false.
    out = string();
    return out.has_value();
}

// `read_field` must consume exactly one value, since the next token is taken as the next element
// or member name. With two fields, ["x"] gives present {true, false}, and ["x","y","z"] fails at i
// == 2, before the callback could see an index out of range.
bool Cursor::record(std::span<const std::string_view> fields,
    const std::function<bool(size_t, Cursor&)>& read_field, std::vector<bool>& present) {
    present.assign(fields.size(), false);
    if (take(Token::Kind::BeginArray)) {
        for (size_t i = 0; !take(Token::Kind::EndArray); ++i) {
            if (i >= fields.size() || !read_field(i, *this))
                return false;
            present[i] = true;
        }
        return true;
    }
    if (!take(Token::Kind::BeginObject))
        return false;
    // Holds unknown names too, so a repeated member fails even where its value would only be
    // skipped.
    std::unordered_set<std::string> seen;
    while (!take(Token::Kind::EndObject)) {
        if (peek() != Token::Kind::Key)
            return false;
        std::string name = std::move(tokens_[pos_++].text);
        if (seen.contains(name))
            return false;
        // An index equal to fields.size() marks a name that is not in `fields`.
        size_t index = fields.size();
        for (size_t i = 0; i < fields.size(); ++i) {
            if (fields[i] == name)
                index = i;
        }
        if (index < fields.size()) {
            if (!read_field(index, *this))
                return false;
            present[index] = true;
        } else if (!skip_value()) {
            return false;
        }
        seen.insert(std::move(name));
    }
    return true;
}

// `read_element` must consume its element: if it returned true without moving on, the closing
// bracket would never be reached and the loop would not end.
bool Cursor::array(const std::function<bool(Cursor&)>& read_element) {
    if (!take(Token::Kind::BeginArray))
        return false;
    while (!take(Token::Kind::EndArray)) {
        if (!read_element(*this))
            return false;
    }
    return true;
}

} // namespace quillbay::json
