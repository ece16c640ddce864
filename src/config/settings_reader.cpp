// The strict reader of settings.json. Written by hand because the general JSON library
// accepts what this file must refuse (a byte-order mark, a key named twice) and reports no
// field-level fault with its line and column; values are read straight into the records.
#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "config/settings.hpp"

namespace homvale::config {

namespace {

// Containers nested this deep inside a skipped value are refused with "recursion limit exceeded".
constexpr int kMaxDepth = 128;

// A cursor over the file's text that reads JSON straight into the records. It tracks line and
// column, keeps only the first fault, and every read returns false on failure so callers unwind
// without further reading.
class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    const std::string& fault() const { return fault_; }

    // Returns the byte as 0 to 255, so a byte of 0x80 or above can never be mistaken for the end
    // marker -1.
    int peek() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1; }
    bool at_end() const { return pos_ >= s_.size(); }

    void bump() {
        if (s_[pos_] == '\n') {
            ++line_;
            col_ = 0;
        } else {
            ++col_;
        }
        ++pos_;
    }

    // Records the first fault with the position of the last byte read.
    bool fail(std::string_view message) {
        // Only the first message is kept; the later failures of the callers that unwind return
        // false and leave it as it is.
        if (fault_.empty()) fault_ = fmt::format("{} at line {} column {}", message, line_, col_);
        return false;
    }
    // Consumes the offending byte first, so that the position points at it.
    bool fail_here(std::string_view message) {
        // At the end nothing is consumed and the position stays on the last byte.
        if (!at_end()) bump();
        return fail(message);
    }

    void skip_ws() {
        // Only the four JSON white-space bytes are skipped; a no-break space or a byte-order mark
        // is a syntax fault.
        for (int c = peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = peek()) bump();
    }

    // Matches byte by byte: "nul" at the end gives an end-of-file fault, "nulx" gives "expected
    // ident" at the x.
    bool literal(std::string_view word) {
        for (char expected : word) {
            if (at_end()) return fail("EOF while parsing a value");
            if (s_[pos_] != expected) return fail_here("expected ident");
            bump();
        }
        return true;
    }

    // Expects to stand on the opening quote; the decoded text goes into `out`, replacing what it
    // held.
    bool string(std::string& out) {
        bump();  // opening quote
        out.clear();
        for (;;) {
            int c = peek();
            if (c < 0) return fail("EOF while parsing a string");
            if (c == '"') {
                bump();
                return true;
            }
            if (c == '\\') {
                bump();
                if (!escape(out)) return false;
                continue;
            }
            // Raw control bytes, tab and newline included, must be escaped inside a string.
            if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
            if (c < 0x80) {
                out += static_cast<char>(c);
                bump();
                continue;
            }
            // A non-ASCII byte must start a complete valid UTF-8 sequence, which is copied whole;
            // otherwise the fault points at its first byte.
            std::size_t n = utf8_length(s_.substr(pos_));
            if (n == 0) return fail_here("invalid unicode code point");
            out.append(s_.substr(pos_, n));
            for (std::size_t i = 0; i < n; ++i) bump();
        }
    }

    // After the reverse solidus.
    bool escape(std::string& out) {
        int c = peek();
        if (c < 0) return fail("EOF while parsing a string");
        bump();
        switch (c) {
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case '/': out += '/'; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': break;
            default: return fail("invalid escape");
        }
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        // A trailing surrogate may only come right after a leading one.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (peek() != '\\') return at_end() ? fail("EOF while parsing a string")
                                                : fail("lone leading surrogate in hex escape");
            bump();
            if (peek() != 'u') return at_end() ? fail("EOF while parsing a string")
                                               : fail("lone leading surrogate in hex escape");
            bump();
            std::uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        return true;
    }

    // Each character is consumed before it is checked, so an invalid-escape fault points at the
    // bad digit; both letter cases are accepted.
    bool hex4(std::uint32_t& cp) {
        for (int i = 0; i < 4; ++i) {
            int c = peek();
            if (c < 0) return fail("EOF while parsing a string");
            bump();
            int v = c >= '0' && c <= '9' ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
            if (v < 0) return fail("invalid escape");
            cp = (cp << 4) | static_cast<std::uint32_t>(v);
        }
        return true;
    }

    // Encodes one code point, at most 0x10FFFF here, as 1 to 4 bytes: 0xE9 becomes 0xC3 0xA9.
    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Follows the JSON number grammar and keeps the text as written, e.g. "-0.5e+3"; nothing is
    // converted to a number.
    bool number(std::string& text) {
        std::size_t start = pos_;
        auto digit = [&] { int c = peek(); return c >= '0' && c <= '9'; };
        auto digits = [&] {
            if (!digit()) return at_end() ? fail("EOF while parsing a value") : fail_here("invalid number");
            while (digit()) bump();
            return true;
        };
        if (peek() == '-') bump();
        if (peek() == '0') {
            bump();
            // A leading zero may not be followed by a digit, so "01" is refused at the 1.
            if (digit()) return fail_here("invalid number");
        } else if (!digits()) {
            return false;
        }
        if (peek() == '.') {
            bump();
            if (!digits()) return false;
        }
        if (peek() == 'e' || peek() == 'E') {
            bump();
            if (peek() == '+' || peek() == '-') bump();
            if (!digits()) return false;
        }
        text.assign(s_.substr(start, pos_ - start));
        return true;
    }

    // Any well-formed JSON value; its content is dropped.
    bool skip_value(int depth) {
        std::string scratch;
        switch (peek()) {
            case -1: return fail("EOF while parsing a value");
            case '"': return string(scratch);
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            case '[':
                // The depth is checked before a container is entered, so the fault points at the
                // bracket that goes too deep.
                if (depth >= kMaxDepth) return fail_here("recursion limit exceeded");
                return sequence(depth, [&](std::size_t) { return skip_value(depth + 1); });
            case '{':
                if (depth >= kMaxDepth) return fail_here("recursion limit exceeded");
                return object(depth, [&](const std::string&) {
                    return skip_value(depth + 1);
                });
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(scratch);
                return fail_here("expected value");
        }
    }

    // `element(index)` reads one element at the current position (white space skipped).
    bool sequence(int /*depth*/, const std::function<bool(std::size_t)>& element) {
        bump();  // '['
        skip_ws();
        if (peek() == ']') {
            bump();
            return true;
        }
        for (std::size_t i = 0;; ++i) {
            if (!element(i)) return false;
            skip_ws();
            int c = peek();
            if (c == ',') {
                bump();
                skip_ws();
                if (peek() == ']') return fail_here("trailing comma");
                continue;
            }
            if (c == ']') {
                bump();
                return true;
            }
            if (c < 0) return fail("EOF while parsing a list");
            return fail_here("expected `,` or `]`");
        }
    }

    // `member(key)` reads the value after the colon (white space skipped).
    bool object(int /*depth*/, const std::function<bool(const std::string&)>& member) {
        bump();  // '{'
        skip_ws();
        if (peek() == '}') {
            bump();
            return true;
        }
        std::string key;
        for (;;) {
            int c = peek();
            if (c < 0) return fail("EOF while parsing an object");
            if (c != '"') return fail_here("key must be a string");
            if (!string(key)) return false;
            skip_ws();
            if (peek() < 0) return fail("EOF while parsing an object");
            if (peek() != ':') return fail_here("expected `:`");
            bump();
            skip_ws();
            if (!member(key)) return false;
            skip_ws();
            c = peek();
            if (c == ',') {
                bump();
                skip_ws();
                if (peek() == '}') return fail_here("trailing comma");
                continue;
            }
            if (c == '}') {
                bump();
                return true;
            }
            if (c < 0) return fail("EOF while parsing an object");
            return fail_here("expected `,` or `}`");
        }
    }

    // Reads the value here to name it, then records "invalid type: ..., expected ...".
    bool invalid_type(std::string_view expected) {
        std::string found;
        int c = peek();
        if (c == 'n') {
            if (!literal("null")) return false;
            found = "null";
        } else if (c == 't' || c == 'f') {
            if (!literal(c == 't' ? "true" : "false")) return false;
            found = c == 't' ? "boolean `true`" : "boolean `false`";
        } else if (c == '"') {
            std::string text;
            if (!string(text)) return false;
            found = fmt::format("string \"{}\"", text);
        } else if (c == '[') {
            if (!skip_value(1)) return false;
            found = "sequence";
        } else if (c == '{') {
            if (!skip_value(1)) return false;
            found = "map";
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            std::string text;
            if (!number(text)) return false;
            // A number with no fraction or exponent is named an integer, "1.5" or "1e3" a floating
            // point.
            bool integral = text.find_first_of(".eE") == std::string::npos;
            found = fmt::format("{} `{}`", integral ? "integer" : "floating point", text);
        } else {
            return skip_value(0);  // records the syntax fault
        }
        return fail(fmt::format("invalid type: {}, expected {}", found, expected));
    }

    // Typed values.
    bool text(std::string& out) {
        if (peek() != '"') return invalid_type("a string");
        return string(out);
    }
    // null resets the field, so it ends empty rather than keeping the default.
    bool optional_text(std::optional<std::string>& out) {
        if (peek() == 'n') {
            out.reset();
            return literal("null");
        }
        std::string v;
        if (!text(v)) return false;
        out = std::move(v);
        return true;
    }
    // The path is built from the decoded UTF-8 text as it stands.
    bool optional_path(std::optional<std::filesystem::path>& out) {
        std::optional<std::string> v;
        if (!optional_text(v)) return false;
        if (v) out = std::filesystem::path(*v);
        else out.reset();
        return true;
    }
    bool boolean(bool& out) {
        if (peek() == 't') {
            out = true;
            return literal("true");
        }
        if (peek() == 'f') {
            out = false;
            return literal("false");
        }
        return invalid_type("a boolean");
    }
    bool text_list(std::vector<std::string>& out) {
        if (peek() != '[') return invalid_type("a sequence");
        out.clear();
        return sequence(1, [&](std::size_t) {
            std::string v;
            if (!text(v)) return false;
            out.push_back(std::move(v));
            return true;
        });
    }
    // Only the two kind names are accepted: "team" gives "unknown variant `team`, expected
    // `business` or `family`".
    bool optional_kind(std::optional<SpaceKind>& out) {
        if (peek() == 'n') {
            out.reset();
            return literal("null");
        }
        if (peek() != '"') return invalid_type("enum SpaceKind");
        std::string v;
        if (!string(v)) return false;
        out = space_kind_from_name(v);
        if (!out) return fail(fmt::format("unknown variant `{}`, expected `business` or `family`", v));
        return true;
    }

    bool space(Space& out);
    // The list replaces what the record held; each element is a whole Space, in either of its two
    // forms.
    bool dormant(std::vector<Space>& out) {
        if (peek() != '[') return invalid_type("a sequence");
        out.clear();
        return sequence(1, [&](std::size_t) {
            Space v;
            if (!space(v)) return false;
            out.push_back(std::move(v));
            return true;
        });
    }

    // `read` fills one field of the record from the value at the current position; N ties a field
    // to the size of its table.
    template <class Record, std::size_t N>
    struct Field {
        std::string_view name;
        bool required;
        bool (*read)(Reader&, Record&);
    };

    // A record as an object (any member order, duplicates refused, other keys skipped) or
    // as an array of its values in field order, at least `min_len` of them.
    template <class Record, std::size_t N>
    bool record(Record& out, const std::array<Field<Record, N>, N>& fields, std::string_view name,
                std::size_t min_len) {
        // In the object form `seen` holds one bit per field; a field not named keeps its default,
        // and required ones are checked only after the object closes.
        int c = peek();
        if (c == '{') {
            std::bitset<N> seen;
            bool ok = object(0, [&](const std::string& key) {
                for (std::size_t i = 0; i < N; ++i) {
                    if (fields[i].name != key) continue;
                    // A key named a second time is refused even when both values are the same.
                    if (seen[i]) return fail(fmt::format("duplicate field `{}`", key));
                    seen[i] = true;
                    return fields[i].read(*this, out);
                }
                // Keys that name no field are skipped whole but must still be well-formed JSON.
                return skip_value(1);
            });
            if (!ok) return false;
            for (std::size_t i = 0; i < N; ++i)
                if (fields[i].required && !seen[i]) return fail(fmt::format("missing field `{}`", fields[i].name));
            return true;
        }
        if (c == '[') {
            std::size_t count = 0;
            // In the array form element i fills field i, so order matters: a sixteenth Settings
            // value gives "invalid length 16, expected struct Settings with at most 15 elements".
            bool ok = sequence(0, [&](std::size_t i) {
                if (i >= N)
                    return fail(fmt::format("invalid length {}, expected struct {} with at most {} elements",
                                            i + 1, name, N));
                ++count;
                return fields[i].read(*this, out);
            });
            if (!ok) return false;
            // Too few values names the accepted range: five Settings values give "invalid length
            // 5, expected struct Settings with 7 to 15 elements".
            if (count < min_len)
                return fail(fmt::format("invalid length {}, expected struct {} with {} elements", count, name,
                                        min_len == N ? fmt::format("{}", N) : fmt::format("{} to {}", min_len, N)));
            return true;
        }
        return invalid_type(fmt::format("struct {}", name));
    }

    bool settings(Settings& out);

private:
    // Accepts only lead bytes 0xC2 to 0xF4; a continuation byte, 0xC0, 0xC1 or 0xF5 and above
    // gives 0. The full sequence is then checked by is_valid_utf8, so an overlong form or
    // surrogate also gives 0.
    static std::size_t utf8_length(std::string_view s) {
        std::size_t n = 1;
        unsigned char c = static_cast<unsigned char>(s[0]);
        if (c >= 0xC2 && c <= 0xDF) n = 2;
        else if (c >= 0xE0 && c <= 0xEF) n = 3;
        else if (c >= 0xF0 && c <= 0xF4) n = 4;
        else return 0;
        if (s.size() < n || !is_valid_utf8(s.substr(0, n))) return 0;
        return n;
    }

    // A view: the text passed in must outlive the Reader.
    std::string_view s_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t col_ = 0;
    std::string fault_;
};

// The field tables: order is declaration order (also the array form's and the file's).
using SpaceField = Reader::Field<Space, 12>;
// Required: id, username, webdavUrl, appUrl and db; the others keep their defaults when not named.
const std::array<SpaceField, 12> kSpaceFields{{
    {"id", true, [](Reader& r, Space& s) { return r.text(s.id); }},
    {"kind", false, [](Reader& r, Space& s) { return r.optional_kind(s.kind); }},
    {"org", false, [](Reader& r, Space& s) { return r.optional_text(s.org); }},
    {"orgId", false, [](Reader& r, Space& s) { return r.optional_text(s.org_id); }},
    {"username", true, [](Reader& r, Space& s) { return r.text(s.username); }},
    {"webdavUrl", true, [](Reader& r, Space& s) { return r.text(s.webdav_url); }},
    {"appUrl", true, [](Reader& r, Space& s) { return r.text(s.app_url); }},
    {"syncRoot", false, [](Reader& r, Space& s) { return r.optional_path(s.sync_root); }},
    {"syncZone", false, [](Reader& r, Space& s) { return r.optional_text(s.sync_zone); }},
    {"forcedWritable", false, [](Reader& r, Space& s) { return r.text_list(s.forced_writable); }},
    {"forcedReadonly", false, [](Reader& r, Space& s) { return r.text_list(s.forced_readonly); }},
    {"db", true, [](Reader& r, Space& s) { return r.text(s.db); }},
}};

using SettingsField = Reader::Field<Settings, 15>;
// Required: webdavUrl, appUrl and deviceName; these three fall within the first seven fields,
// which the array form must supply.
const std::array<SettingsField, 15> kSettingsFields{{
    {"webdavUrl", true, [](Reader& r, Settings& s) { return r.text(s.webdav_url); }},
    {"appUrl", true, [](Reader& r, Settings& s) { return r.text(s.app_url); }},
    {"username", false, [](Reader& r, Settings& s) { return r.optional_text(s.username); }},
    {"org", false, [](Reader& r, Settings& s) { return r.optional_text(s.org); }},
    {"syncRoot", false, [](Reader& r, Settings& s) { return r.optional_path(s.sync_root); }},
    {"syncZone", false, [](Reader& r, Settings& s) { return r.optional_text(s.sync_zone); }},
    {"deviceName", true, [](Reader& r, Settings& s) { return r.text(s.device_name); }},
    {"forcedWritable", false, [](Reader& r, Settings& s) { return r.text_list(s.forced_writable); }},
    {"forcedReadonly", false, [](Reader& r, Settings& s) { return r.text_list(s.forced_readonly); }},
    {"notifications", false, [](Reader& r, Settings& s) { return r.boolean(s.notifications); }},
    {"spaceId", false, [](Reader& r, Settings& s) { return r.optional_text(s.space_id); }},
    {"spaceKind", false, [](Reader& r, Settings& s) { return r.optional_kind(s.space_kind); }},
    {"orgId", false, [](Reader& r, Settings& s) { return r.optional_text(s.org_id); }},
    {"spaceDb", false, [](Reader& r, Settings& s) { return r.optional_text(s.space_db); }},
    {"dormant", false, [](Reader& r, Settings& s) { return r.dormant(s.dormant); }},
}};

// The array form of a Space must hold all twelve values.
bool Reader::space(Space& out) { return record(out, kSpaceFields, "Space", 12); }
// The array form needs the values through `deviceName`.
bool Reader::settings(Settings& out) { return record(out, kSettingsFields, "Settings", 7); }

}  // namespace

// Leading white space is skipped, but a byte-order mark is not and is refused as "expected value".
// After the record only white space may follow, else "trailing characters"; on failure the record
// is dropped and only the fault is returned.
ReadOutcome read_settings(std::string_view text) {
    Reader reader(text);
    Settings settings;
    reader.skip_ws();
    bool ok = reader.settings(settings);
    if (ok) {
        reader.skip_ws();
        if (!reader.at_end()) ok = reader.fail_here("trailing characters");
    }
    if (!ok) return {std::nullopt, reader.fault()};
    return {std::move(settings), {}};
}

}  // namespace homvale::config
