/*
 * Turns the bytes of a server reply into UTF-8 text. The encoding comes from a byte order mark,
 * else from the charset parameter of a Content-Type value, else it is UTF-8. A charset label maps
 * to an encoding name through the web's label list, and the name picks a decoder: hand-written
 * UTF-8 and UTF-16 readers, a 256-entry table built once per single-byte encoding through iconv,
 * or iconv itself for multi-byte encodings. decode_reply_text takes a whole reply at once;
 * ReplyDecoder takes it piece by piece, holds back bytes of a character split across pieces, and
 * keeps multi-byte iconv encodings until finish. Malformed input never fails: it gives U+FFFD.
 */
#include "webdav/text_decode.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace homvale::webdav {

namespace {

// One row of kLabels: a lower-case label as matched by encoding_for_label, and the encoding name
// that decode_with and iconv_name look up.
struct Label {
    std::string_view label;
    std::string_view encoding;
};

// The labels of the web's encoding standard and the encodings they name.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", "UTF-8"}, {"unicode11utf8", "UTF-8"}, {"unicode20utf8", "UTF-8"}, {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"}, {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"}, {"cp866", "IBM866"}, {"csibm866", "IBM866"}, {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"}, {"iso-8859-2", "ISO-8859-2"}, {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"}, {"iso88592", "ISO-8859-2"}, {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"}, {"l2", "ISO-8859-2"}, {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"}, {"iso-8859-3", "ISO-8859-3"}, {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"}, {"iso88593", "ISO-8859-3"}, {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"}, {"l3", "ISO-8859-3"}, {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"}, {"iso-8859-4", "ISO-8859-4"}, {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"}, {"iso88594", "ISO-8859-4"}, {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"}, {"l4", "ISO-8859-4"}, {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"}, {"cyrillic", "ISO-8859-5"}, {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"}, {"iso8859-5", "ISO-8859-5"}, {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"}, {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"}, {"asmo-708", "ISO-8859-6"}, {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"}, {"csisolatinarabic", "ISO-8859-6"}, {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"}, {"iso-8859-6-e", "ISO-8859-6"}, {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"}, {"iso8859-6", "ISO-8859-6"}, {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"}, {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"}, {"ecma-118", "ISO-8859-7"}, {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"}, {"greek8", "ISO-8859-7"}, {"iso-8859-7", "ISO-8859-7"}, {"iso-ir-126", "ISO-8859-7"},
    {"iso8859-7", "ISO-8859-7"}, {"iso88597", "ISO-8859-7"}, {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"}, {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"}, {"csisolatinhebrew", "ISO-8859-8"}, {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"}, {"iso-8859-8-e", "ISO-8859-8"}, {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"}, {"iso88598", "ISO-8859-8"}, {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"}, {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"}, {"iso-8859-8-i", "ISO-8859-8-I"}, {"logical", "ISO-8859-8-I"},
    {"csisolatin6", "ISO-8859-10"}, {"iso-8859-10", "ISO-8859-10"}, {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"}, {"iso885910", "ISO-8859-10"}, {"l6", "ISO-8859-10"}, {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"}, {"iso8859-13", "ISO-8859-13"}, {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"}, {"iso8859-14", "ISO-8859-14"}, {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"}, {"iso-8859-15", "ISO-8859-15"}, {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"}, {"iso_8859-15", "ISO-8859-15"}, {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"}, {"koi", "KOI8-R"}, {"koi8", "KOI8-R"}, {"koi8-r", "KOI8-R"}, {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"}, {"koi8-u", "KOI8-U"},
    {"csmacintosh", "macintosh"}, {"mac", "macintosh"}, {"macintosh", "macintosh"}, {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"}, {"iso-8859-11", "windows-874"}, {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"}, {"tis-620", "windows-874"}, {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"}, {"windows-1250", "windows-1250"}, {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"}, {"windows-1251", "windows-1251"}, {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"}, {"ascii", "windows-1252"}, {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"}, {"csisolatin1", "windows-1252"}, {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"}, {"iso-ir-100", "windows-1252"}, {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"}, {"iso_8859-1", "windows-1252"}, {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"}, {"latin1", "windows-1252"}, {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"}, {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"}, {"windows-1253", "windows-1253"}, {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"}, {"csisolatin5", "windows-1254"}, {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"}, {"iso8859-9", "windows-1254"}, {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"}, {"iso_8859-9:1989", "windows-1254"}, {"l5", "windows-1254"},
    {"latin5", "windows-1254"}, {"windows-1254", "windows-1254"}, {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"}, {"windows-1255", "windows-1255"}, {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"}, {"windows-1256", "windows-1256"}, {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"}, {"windows-1257", "windows-1257"}, {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"}, {"windows-1258", "windows-1258"}, {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"}, {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "GBK"}, {"csgb2312", "GBK"}, {"csiso58gb231280", "GBK"}, {"gb2312", "GBK"}, {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"}, {"gbk", "GBK"}, {"iso-ir-58", "GBK"}, {"x-gbk", "GBK"},
    {"gb18030", "gb18030"},
    {"big5", "Big5"}, {"big5-hkscs", "Big5"}, {"cn-big5", "Big5"}, {"csbig5", "Big5"}, {"x-x-big5", "Big5"},
    {"cseucpkdfmtjapanese", "EUC-JP"}, {"euc-jp", "EUC-JP"}, {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"}, {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "Shift_JIS"}, {"ms932", "Shift_JIS"}, {"ms_kanji", "Shift_JIS"}, {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"}, {"sjis", "Shift_JIS"}, {"windows-31j", "Shift_JIS"}, {"x-sjis", "Shift_JIS"},
    {"cseuckr", "EUC-KR"}, {"csksc56011987", "EUC-KR"}, {"euc-kr", "EUC-KR"}, {"iso-ir-149", "EUC-KR"},
    {"korean", "EUC-KR"}, {"ks_c_5601-1987", "EUC-KR"}, {"ks_c_5601-1989", "EUC-KR"}, {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"}, {"windows-949", "EUC-KR"},
    {"csiso2022kr", "replacement"}, {"hz-gb-2312", "replacement"}, {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"}, {"iso-2022-kr", "replacement"}, {"replacement", "replacement"},
    {"unicodefffe", "UTF-16BE"}, {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"}, {"iso-10646-ucs-2", "UTF-16LE"}, {"ucs-2", "UTF-16LE"}, {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"}, {"utf-16", "UTF-16LE"}, {"utf-16le", "UTF-16LE"},
    {"x-user-defined", "x-user-defined"},
};

// glibc's name for each encoding decoded through iconv. glibc's tables are the same as the
// web's except where patched below.
struct IconvName {
    // The encoding name as it appears in kLabels, so iconv_name can find it.
    std::string_view encoding;
    // The name passed to iconv_open; it can differ from the web name, as for KOI8-U or Shift_JIS.
    const char* iconv;
    // True sends the encoding through a per-byte table (decode_single_byte, ReplyDecoder's
    // Stateless mode); false sends it through decode_iconv, which ReplyDecoder only runs on the
    // whole reply.
    bool single_byte;
};
// Only encodings listed here are decoded through iconv; UTF-8, UTF-16, replacement and
// x-user-defined are handled by hand in decode_with.
constexpr IconvName kIconv[] = {
    {"IBM866", "IBM866", true}, {"ISO-8859-2", "ISO-8859-2", true}, {"ISO-8859-3", "ISO-8859-3", true},
    {"ISO-8859-4", "ISO-8859-4", true}, {"ISO-8859-5", "ISO-8859-5", true}, {"ISO-8859-6", "ISO-8859-6", true},
    {"ISO-8859-7", "ISO-8859-7", true}, {"ISO-8859-8", "ISO-8859-8", true}, {"ISO-8859-8-I", "ISO-8859-8", true},
    {"ISO-8859-10", "ISO-8859-10", true}, {"ISO-8859-13", "ISO-8859-13", true},
    {"ISO-8859-14", "ISO-8859-14", true}, {"ISO-8859-15", "ISO-8859-15", true},
    {"ISO-8859-16", "ISO-8859-16", true}, {"KOI8-R", "KOI8-R", true},
    {"KOI8-U", "KOI8-RU", true},  // the web's KOI8-U is the Russian-Ukrainian variant
    {"macintosh", "MACINTOSH", true}, {"windows-874", "CP874", true}, {"windows-1250", "CP1250", true},
    {"windows-1251", "CP1251", true}, {"windows-1252", "CP1252", true}, {"windows-1253", "CP1253", true},
    {"windows-1254", "CP1254", true}, {"windows-1255", "CP1255", true}, {"windows-1256", "CP1256", true},
    {"windows-1257", "CP1257", true}, {"windows-1258", "CP1258", true}, {"x-mac-cyrillic", "MAC-UK", true},
    {"GBK", "GB18030", false}, {"gb18030", "GB18030", false}, {"Big5", "BIG5-HKSCS", false},
    {"EUC-JP", "EUC-JP", false}, {"ISO-2022-JP", "ISO-2022-JP", false}, {"Shift_JIS", "WINDOWS-31J", false},
    {"EUC-KR", "CP949", false},
};

// Written in place of every malformed or unmappable input.
constexpr char32_t kReplacement = 0xFFFD;

// Encodes one code point as UTF-8 in one to four bytes, with no range check. Example: U+00E9 gives
// 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
void append_cp(std::string& out, char32_t cp) {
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

// Linear search of kIconv; null for any name not listed, which decode_with then reads as UTF-8.
const IconvName* iconv_name(std::string_view encoding) {
    for (const auto& n : kIconv)
        if (n.encoding == encoding) return &n;
    return nullptr;
}

using ByteTable = std::array<char32_t, 256>;

// One byte at a time through iconv, once per encoding. Where glibc has no character for a byte
// in 0x80-0x9F the web's tables give the C1 control of that value; a few web code points that
// glibc's tables lack are patched in.
ByteTable build_table(const IconvName& name) {
    // Bytes below 0x80 map to themselves; a high byte stays U+FFFD when iconv_open fails, so a
    // missing glibc converter still gives a full table.
    ByteTable t{};
    iconv_t cd = iconv_open("UTF-32LE", name.iconv);
    for (unsigned b = 0; b < 256; ++b) {
        char32_t cp = b < 0x80 ? b : kReplacement;
        if (b >= 0x80 && cd != reinterpret_cast<iconv_t>(-1)) {
            char in = static_cast<char>(b);
            std::uint32_t out = 0;
            char* ip = &in;
            char* op = reinterpret_cast<char*>(&out);
            std::size_t il = 1, ol = sizeof out;
            // Resets the conversion state before each byte so one byte's result cannot depend on
            // the byte before.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            // A byte counts as mapped only when it produced exactly one 4-byte UTF-32 unit (ol
            // reaches 0); a failure in 0x80-0x9F falls back to the byte's own value, elsewhere
            // U+FFFD stays.
            if (iconv(cd, &ip, &il, &op, &ol) != static_cast<std::size_t>(-1) && ol == 0) cp = out;
            else if (b <= 0x9F) cp = b;
        }
        t[b] = cp;
    }
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    // These two entries are set after iconv so they hold whatever glibc produced for those bytes.
    if (name.encoding == "windows-1255") t[0xCA] = 0x05BA;
    if (name.encoding == "x-mac-cyrillic") t[0xFF] = 0x20AC;
    return t;
}

// Builds each table on first use and keeps it for the process. The lock covers the build, so two
// threads asking for a new encoding at once build it only once. The string_view key points into
// kIconv, which lives as long as the program; the returned reference stays valid because the table
// sits behind a unique_ptr that is never replaced.
const ByteTable& table_for(const IconvName& name) {
    static std::mutex mu;
    static std::map<std::string_view, std::unique_ptr<ByteTable>> tables;
    std::lock_guard<std::mutex> g(mu);
    auto& slot = tables[name.encoding];
    if (!slot) slot = std::make_unique<ByteTable>(build_table(name));
    return *slot;
}

std::string decode_single_byte(const IconvName& name, std::string_view bytes) {
    const ByteTable& t = table_for(name);
    std::string out;
    // A guess of one and a half output bytes per input byte; high bytes take two or three bytes in
    // UTF-8.
    out.reserve(bytes.size() + bytes.size() / 2);
    // Each byte maps alone, so any split of the input decodes the same, which ReplyDecoder's
    // Stateless mode relies on.
    for (unsigned char b : bytes) append_cp(out, t[b]);
    return out;
}

// Multi-byte encodings through iconv; an invalid byte becomes U+FFFD and decoding goes on with
// the next byte, a sequence cut at the end becomes one U+FFFD.
std::string decode_iconv(const IconvName& name, std::string_view bytes) {
    std::string out;
    iconv_t cd = iconv_open("UTF-8", name.iconv);
    // Without a converter the bytes are read as UTF-8 rather than failing.
    if (cd == reinterpret_cast<iconv_t>(-1)) return utf8_lossy(bytes);
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char buf[16384];
    while (in_left > 0) {
        char* op = buf;
        std::size_t out_left = sizeof buf;
        // Converts as much as fits in buf; whatever was written is appended before the error is
        // looked at, so no output is lost on E2BIG.
        std::size_t r = iconv(cd, &in, &in_left, &op, &out_left);
        out.append(buf, static_cast<std::size_t>(op - buf));
        // Success means all input was consumed.
        if (r != static_cast<std::size_t>(-1)) break;
        // The buffer only filled up; the loop goes on with a fresh buffer and no replacement.
        if (errno == E2BIG) continue;
        append_cp(out, kReplacement);
        if (errno == EINVAL) break;  // cut short at the end
        ++in;                        // EILSEQ: skip the offending byte
        --in_left;
    }
    char* op = buf;
    std::size_t out_left = sizeof buf;
    // A null input flushes a stateful encoding such as ISO-2022-JP back to its initial state,
    // which can write closing bytes.
    iconv(cd, nullptr, nullptr, &op, &out_left);  // flush a pending shift state
    out.append(buf, static_cast<std::size_t>(op - buf));
    iconv_close(cd);
    return out;
}

// UTF-16 by hand: a lone surrogate or an odd last byte is U+FFFD.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size());
    // Joins two bytes into one 16-bit unit in the given byte order; callers keep i + 1 inside the
    // text.
    auto unit = [&](std::size_t i) -> char32_t {
        unsigned char a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
        return big_endian ? (char32_t(a) << 8 | b) : (char32_t(b) << 8 | a);
    };
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        char32_t u = unit(i);
        // A high surrogate pairs only with a low one right after it. Example: D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 3 < bytes.size()) {
                char32_t v = unit(i + 2);
                if (v >= 0xDC00 && v <= 0xDFFF) {
                    append_cp(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                    i += 2;
                    continue;
                }
            }
            // An unpaired high surrogate becomes U+FFFD and only its own two bytes are consumed,
            // so the next unit is read afresh.
            append_cp(out, kReplacement);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            append_cp(out, kReplacement);
        } else {
            append_cp(out, u);
        }
    }
    // An odd byte left at the end becomes one U+FFFD.
    if (i < bytes.size()) append_cp(out, kReplacement);
    return out;
}

// The tchar set of HTTP tokens.
bool is_token_char(unsigned char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    // The c != 0 test is needed because strchr also matches the string's terminating NUL.
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

// Trims ASCII white space, lower-cases ASCII letters and looks the label up exactly. Example: "
// Latin1 " becomes "latin1" and gives "windows-1252". Empty labels, labels over 32 bytes and
// unknown ones give none.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    while (!label.empty() && ws(label.front())) label.remove_prefix(1);
    while (!label.empty() && ws(label.back())) label.remove_suffix(1);
    if (label.empty() || label.size() > 32) return std::nullopt;
    std::string lower;
    for (char c : label) lower += ascii_lower(c);
    for (const auto& l : kLabels)
        if (l.label == lower) return l.encoding;
    return std::nullopt;
}

// RFC 9110 media type: type "/" subtype *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] ).
std::optional<std::string> content_type_charset(std::string_view v) {
    // Any control character other than tab, or any byte outside printable ASCII, makes the whole
    // value unreadable, so no charset is taken from it.
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c > 0x7E) return std::nullopt;
    std::size_t i = 0;
    auto skip_ows = [&] {
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    };
    auto token = [&] {
        std::size_t s = i;
        while (i < v.size() && is_token_char(static_cast<unsigned char>(v[i]))) ++i;
        return v.substr(s, i - s);
    };
    skip_ows();
    // Both type and subtype must be non-empty tokens; "text/" or "/xml" gives none.
    if (token().empty()) return std::nullopt;
    if (i >= v.size() || v[i] != '/') return std::nullopt;
    ++i;
    if (token().empty()) return std::nullopt;
    std::optional<std::string> charset;
    for (;;) {
        skip_ows();
        if (i >= v.size()) break;
        if (v[i] != ';') return std::nullopt;
        ++i;
        skip_ows();
        // An empty parameter, as in "text/xml;;charset=x" or a trailing ";", is skipped.
        if (i >= v.size() || v[i] == ';') continue;
        std::string_view name = token();
        if (name.empty() || i >= v.size() || v[i] != '=') return std::nullopt;
        ++i;
        std::string value;
        // A quoted value ends at the first unescaped quote; a backslash takes the next character
        // as it is, and an unclosed quote refuses the whole value.
        if (i < v.size() && v[i] == '"') {
            ++i;
            bool closed = false;
            while (i < v.size()) {
                char c = v[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\') {
                    if (i >= v.size()) return std::nullopt;
                    c = v[i++];
                }
                value += c;
            }
            if (!closed) return std::nullopt;
        } else {
            std::string_view t = token();
            if (t.empty()) return std::nullopt;
            value = std::string(t);
        }
        std::string lname;
        for (char c : name) lname += ascii_lower(c);
        // The name is matched without regard to ASCII case and only the first charset counts.
        // Example: text/xml; Charset="utf-8"; charset=latin1 gives "utf-8".
        if (lname == "charset" && !charset) charset = std::move(value);
    }
    return charset;
}

// Valid runs are copied in one append each: flushed marks how far the input has been written out,
// and bad() writes the pending valid bytes, one U+FFFD, then moves flushed past the malformed
// ones.
void append_utf8_lossy(std::string& out, std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    std::size_t flushed = 0;  // bytes before this are in `out`
    auto bad = [&](std::size_t from, std::size_t upto) {
        out.append(s.data() + flushed, from - flushed);
        append_cp(out, kReplacement);
        flushed = upto;
    };
    while (i < n) {
        // Runs of ASCII eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            // The mask tests the top bit of all eight bytes at once, so byte order does not
            // matter; any non-ASCII byte falls back to the byte-wise path.
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t need;
        // lo and hi bound only the second byte: E0 and F0 refuse overlong forms, ED refuses
        // surrogates, F4 refuses values above U+10FFFF; later bytes take the plain 0x80-0xBF
        // range.
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) need = 1;
        else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            // C0, C1, F5-FF and a continuation byte with no lead are each one U+FFFD.
            bad(i, i + 1);
            ++i;
            continue;
        }
        std::size_t start = i++;
        std::size_t got = 0;
        bool ok = true;
        while (got < need) {
            if (i >= n || p[i] < lo || p[i] > hi) {
                ok = false;
                break;
            }
            lo = 0x80;
            hi = 0xBF;
            ++i;
            ++got;
        }
        // The maximal malformed prefix is one U+FFFD; the byte that broke it is read afresh.
        if (!ok) bad(start, i);
    }
    out.append(s.data() + flushed, n - flushed);
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    append_utf8_lossy(out, bytes);
    return out;
}

std::string decode_with(std::string_view encoding, std::string_view bytes) {
    if (encoding == "UTF-8") return utf8_lossy(bytes);
    if (encoding == "UTF-16LE") return decode_utf16(bytes, false);
    if (encoding == "UTF-16BE") return decode_utf16(bytes, true);
    // Any non-empty input becomes a single replacement character; empty input stays empty.
    if (encoding == "replacement") return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
    if (encoding == "x-user-defined") {
        std::string out;
        // Bytes from 0x80 map to U+F780 onward: 0x80 gives U+F780, 0xFF gives U+F7FF.
        for (unsigned char b : bytes) append_cp(out, b < 0x80 ? char32_t(b) : char32_t(0xF780 + b - 0x80));
        return out;
    }
    const IconvName* name = iconv_name(encoding);
    if (name == nullptr) return utf8_lossy(bytes);
    return name->single_byte ? decode_single_byte(*name, bytes) : decode_iconv(*name, bytes);
}

std::string decode_reply_text(std::string_view bytes, std::optional<std::string_view> content_type) {
    // A byte order mark outranks the header's charset and is dropped from the text.
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return utf8_lossy(bytes.substr(3));
    if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") return decode_utf16(bytes.substr(2), false);
    if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") return decode_utf16(bytes.substr(2), true);
    std::string_view encoding = "UTF-8";
    if (content_type)
        if (auto cs = content_type_charset(*content_type))
            if (auto e = encoding_for_label(*cs)) encoding = *e;
    return decode_with(encoding, bytes);
}

// Only the header's encoding is stored here; the mode stays undecided until decide() has seen the
// first bytes, since a byte order mark can still override it.
ReplyDecoder::ReplyDecoder(std::optional<std::string_view> content_type) : encoding_("UTF-8") {
    if (content_type)
        if (auto cs = content_type_charset(*content_type))
            if (auto e = encoding_for_label(*cs)) encoding_ = std::string(*e);
}

// Called once at least three bytes are held, or at finish with fewer. Stateless covers single-byte
// tables and x-user-defined, which decode any split the same; Whole covers the multi-byte iconv
// encodings and replacement, which are held until the last byte.
void ReplyDecoder::decide() {
    std::string_view b = carry_;
    if (b.substr(0, 3) == "\xEF\xBB\xBF") {
        mode_ = Mode::Utf8;
        carry_.erase(0, 3);
    } else if (b.substr(0, 2) == "\xFF\xFE") {
        mode_ = Mode::Utf16Le;
        carry_.erase(0, 2);
    } else if (b.substr(0, 2) == "\xFE\xFF") {
        mode_ = Mode::Utf16Be;
        carry_.erase(0, 2);
    } else if (encoding_ == "UTF-8") {
        mode_ = Mode::Utf8;
    } else if (encoding_ == "UTF-16LE") {
        mode_ = Mode::Utf16Le;
    } else if (encoding_ == "UTF-16BE") {
        mode_ = Mode::Utf16Be;
    } else if (const IconvName* n = iconv_name(encoding_); (n && n->single_byte) || encoding_ == "x-user-defined" ||
                                                          (!n && encoding_ != "replacement")) {
        mode_ = Mode::Stateless;
    } else {
        mode_ = Mode::Whole;
    }
}

// Decodes bytes except a tail of keep bytes that may be the start of a character completed by the
// next piece; the tail goes to carry_ for the next call. With last set nothing is held back.
void ReplyDecoder::decode(std::string_view bytes, bool last, std::string& out) {
    std::size_t keep = 0;  // bytes at the end that may belong to a character of the next piece
    const std::size_t n = bytes.size();
    switch (mode_) {
        case Mode::Utf8:
            if (!last) {
                // A lead byte is never a continuation, so the split before it is a boundary.
                for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
                    const auto b = static_cast<unsigned char>(bytes[n - back]);
                    if (b < 0xC0) continue;
                    // Example: a piece ending in E2 82 finds the lead two bytes back, needs 2
                    // continuation bytes but has 1, so both bytes wait in carry_.
                    const std::size_t need = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
                    if (back - 1 < need) keep = back;
                    break;
                }
            }
            append_utf8_lossy(out, bytes.substr(0, n - keep));
            break;
        case Mode::Utf16Le:
        case Mode::Utf16Be: {
            if (!last) {
                // An odd last byte waits for its partner.
                keep = n % 2;
                // A high surrogate waits for its low half.
                if (n - keep >= 2) {
                    const std::size_t at = n - keep - 2;
                    // The high byte of the last full unit sits first in big-endian order and
                    // second in little-endian.
                    const auto hi = static_cast<unsigned char>(bytes[mode_ == Mode::Utf16Be ? at : at + 1]);
                    if (hi >= 0xD8 && hi <= 0xDB) keep += 2;
                }
            }
            out += decode_utf16(bytes.substr(0, n - keep), mode_ == Mode::Utf16Be);
            break;
        }
        case Mode::Stateless: out += decode_with(encoding_, bytes); break;
        case Mode::Whole:
            if (!last) {
                // The whole reply stays in carry_ until finish, since a stateful iconv decode
                // cannot be resumed across calls here.
                keep = n;
                break;
            }
            out += decode_with(encoding_, bytes);
            break;
        // Unreachable after decide(); everything would be held.
        case Mode::Undecided: keep = n; break;
    }
    carry_.assign(bytes.substr(n - keep));
}

// Output is appended to out. Bytes held back by the previous call are joined in front of the new
// piece so a split character is read whole.
void ReplyDecoder::feed(std::string_view bytes, std::string& out) {
    if (mode_ == Mode::Undecided) {
        carry_.append(bytes);
        // Fewer than three bytes cannot yet tell a UTF-8 byte order mark apart, so they wait.
        if (carry_.size() < 3) return;
        decide();
        std::string pending = std::move(carry_);
        carry_.clear();
        decode(pending, false, out);
        return;
    }
    if (mode_ == Mode::Whole) {
        carry_.append(bytes);
        return;
    }
    if (carry_.empty()) {
        decode(bytes, false, out);
        return;
    }
    std::string joined = std::move(carry_);
    joined.append(bytes);
    carry_.clear();
    decode(joined, false, out);
}

// Decides the encoding if the reply was shorter than three bytes, then decodes all held bytes with
// nothing kept, so a cut-short character becomes U+FFFD.
void ReplyDecoder::finish(std::string& out) {
    if (mode_ == Mode::Undecided) decide();
    std::string pending = std::move(carry_);
    carry_.clear();
    decode(pending, true, out);
}

// At most max bytes, never ending inside a UTF-8 character: while the byte just past the cut is a
// continuation byte the cut moves back. Example: "a" C3 A9 with max 2 sees A9 at index 2 and
// returns "a".
std::string_view utf8_prefix(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    std::size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

}  // namespace homvale::webdav
