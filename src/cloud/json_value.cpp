/*
 * Parses a reply into JsonValue through nlohmann's event (SAX) interface. TreeBuilder receives
 * each value, key and bracket in document order and builds the tree on its own stack, so a
 * repeated key stays as a separate member. parse_json_strict refuses a leading byte order mark,
 * runs the reader in strict mode and turns any failure into a Protocol error whose text leaves out
 * the bytes read last. from_nlohmann converts a tree already held as nlohmann::json into the same
 * shape.
 */
#include "cloud/json_value.hpp"

#include <fmt/format.h>

namespace homvale::cloud {

namespace {

// At most 512 arrays or objects may be open at once; the 513th nested container is refused.
constexpr std::size_t kMaxDepth = 512;

// The reader's message quotes the bytes it read last; a reply's content must not travel on in
// an error text (it may be a guide's body or a share's details), so that quote is cut out.
std::string without_last_read(std::string message, const std::string& last_token) {
    // The exact quote is tried first. If it is not found, everything from "; last read:" to the
    // end is dropped, so no part of the content stays in the text.
    const std::string quote = "; last read: '" + last_token + "'";
    if (auto at = message.find(quote); at != std::string::npos) return message.erase(at, quote.size());
    if (auto at = message.find("; last read:"); at != std::string::npos) message.erase(at);
    return message;
}

// Builds the tree from nlohmann's event reader, which already checks the grammar and UTF-8.
class TreeBuilder : public nlohmann::json::json_sax_t {
public:
    // Set by put while the stack is empty: either a bare top-level scalar, or the outermost
    // container when it closes.
    JsonValue root;
    // Set by the callbacks that return false; when it stays empty, parse_json_strict uses a
    // generic message.
    std::string error;

    bool null() override { return put(JsonValue{}); }
    bool boolean(bool v) override {
        JsonValue j;
        j.type = JsonValue::Type::Bool;
        j.boolean = v;
        return put(std::move(j));
    }
    bool number_integer(number_integer_t v) override {
        JsonValue j;
        j.type = JsonValue::Type::Int;
        j.int_value = v;
        return put(std::move(j));
    }
    bool number_unsigned(number_unsigned_t v) override {
        JsonValue j;
        j.type = JsonValue::Type::Uint;
        j.uint_value = v;
        return put(std::move(j));
    }
    // The number's source text is ignored; only the parsed double is kept.
    bool number_float(number_float_t v, const string_t&) override {
        JsonValue j;
        j.type = JsonValue::Type::Float;
        j.float_value = v;
        return put(std::move(j));
    }
    bool string(string_t& v) override {
        JsonValue j;
        j.type = JsonValue::Type::String;
        j.text = std::move(v);
        return put(std::move(j));
    }
    bool binary(binary_t&) override {
        error = "valeur binaire inattendue";
        return false;
    }
    bool start_object(std::size_t) override {
        if (too_deep()) return false;
        JsonValue j;
        j.type = JsonValue::Type::Object;
        stack_.push_back(std::move(j));
        return true;
    }
    // Adds the member with a null placeholder, which the next value or closed container fills
    // through put. A repeated key just adds another member.
    bool key(string_t& k) override {
        stack_.back().members.emplace_back(std::move(k), JsonValue{});
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        if (too_deep()) return false;
        JsonValue j;
        j.type = JsonValue::Type::Array;
        stack_.push_back(std::move(j));
        return true;
    }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string& last_token, const nlohmann::json::exception& ex) override {
        error = without_last_read(ex.what(), last_token);
        return false;
    }

private:
    // Containers still open, innermost last; each one, once finished, is moved into its parent or
    // into root.
    std::vector<JsonValue> stack_;

    // The tree is freed recursively, so a hostile nesting must not reach it.
    bool too_deep() {
        if (stack_.size() < kMaxDepth) return false;
        error = "imbrication trop profonde";
        return true;
    }

    // Arrays take the value as a new item. Objects fill their last member, whose key key() has
    // just added.
    bool put(JsonValue v) {
        if (stack_.empty()) {
            root = std::move(v);
            return true;
        }
        JsonValue& top = stack_.back();
        if (top.type == JsonValue::Type::Array) top.items.push_back(std::move(v));
        else top.members.back().second = std::move(v);
        return true;
    }
    // Pops the finished container and places it like any other value, so the nesting unwinds one
    // level per end callback.
    bool close() {
        JsonValue done = std::move(stack_.back());
        stack_.pop_back();
        return put(std::move(done));
    }
};

}  // namespace

Result<JsonValue> parse_json_strict(std::string_view text) {
    // The reader would skip a byte order mark; a reply must not carry one.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
        return AppError::protocol("marque d'ordre des octets en tête du document");
    }
    TreeBuilder builder;
    bool ok = false;
    try {
        // strict = true makes any data after the document an error; ignore_comments = false makes
        // a comment an error too.
        ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true, false);
    } catch (const nlohmann::json::exception& ex) {
        // Exceptions thrown by the reader itself are reported the same way; their text is used
        // whole.
        builder.error = ex.what();
        ok = false;
    }
    if (!ok) return AppError::protocol(builder.error.empty() ? "document JSON invalide" : builder.error);
    return std::move(builder.root);
}

JsonValue from_nlohmann(const nlohmann::json& value) {
    JsonValue j;
    switch (value.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            break;
        case nlohmann::json::value_t::boolean:
            j.type = JsonValue::Type::Bool;
            j.boolean = value.get<bool>();
            break;
        case nlohmann::json::value_t::number_integer:
            // A non-negative int64 becomes Uint, matching what the reader gives, so Int only ever
            // holds negative numbers.
            if (value.get<std::int64_t>() >= 0) {
                j.type = JsonValue::Type::Uint;
                j.uint_value = static_cast<std::uint64_t>(value.get<std::int64_t>());
            } else {
                j.type = JsonValue::Type::Int;
                j.int_value = value.get<std::int64_t>();
            }
            break;
        case nlohmann::json::value_t::number_unsigned:
            j.type = JsonValue::Type::Uint;
            j.uint_value = value.get<std::uint64_t>();
            break;
        case nlohmann::json::value_t::number_float:
            j.type = JsonValue::Type::Float;
            j.float_value = value.get<double>();
            break;
        case nlohmann::json::value_t::string:
            j.type = JsonValue::Type::String;
            j.text = value.get<std::string>();
            break;
        case nlohmann::json::value_t::array:
            j.type = JsonValue::Type::Array;
            for (const auto& item : value) j.items.push_back(from_nlohmann(item));
            break;
        case nlohmann::json::value_t::object:
            j.type = JsonValue::Type::Object;
            for (const auto& [k, v] : value.items()) j.members.emplace_back(k, from_nlohmann(v));
            break;
        case nlohmann::json::value_t::binary:
            // Binary becomes an empty array.
            j.type = JsonValue::Type::Array;  // never produced by the JSON reader
            break;
    }
    return j;
}

}  // namespace homvale::cloud
