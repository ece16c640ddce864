#pragma once
// A JSON tree that keeps every member of an object in document order, duplicates included, and
// keeps integers apart from decimals. nlohmann's own tree folds duplicate keys and cannot tell
// the record reader that a field came twice, so replies are parsed into this instead.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/result.hpp"

namespace homvale::cloud {

struct JsonValue {
    enum class Type : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };

    Type type = Type::Null;
    bool boolean = false;
    std::int64_t int_value = 0;    // Int: a negative integer
    std::uint64_t uint_value = 0;  // Uint: a non-negative integer
    double float_value = 0;        // Float: written with a fraction or an exponent, or too large
    std::string text;              // String
    std::vector<JsonValue> items;  // Array
    std::vector<std::pair<std::string, JsonValue>> members;  // Object, in document order

    bool is_null() const { return type == Type::Null; }
};

// One JSON document in UTF-8, with optional white space around it and nothing else (no byte
// order mark, no comment, no trailing data). Errors are Protocol with the reader's text.
Result<JsonValue> parse_json_strict(std::string_view text);

// The same tree from a value the program already holds (such as a command argument).
JsonValue from_nlohmann(const nlohmann::json& value);

}  // namespace homvale::cloud
