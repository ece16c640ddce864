// Reply bodies to text: labels, media-type parsing, byte-order marks, replacement characters.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "webdav/text_decode.hpp"

namespace {

using namespace homvale::webdav;

// Labels are aliases for one decoder: ISO-8859-1 and quoted latin1 both decode as windows-1252,
// while a missing charset or an unknown label decodes as UTF-8 with replacements.
TEST(WebdavTextDecode, PicksTheEncodingLikeABrowser) {
    struct Case {
        std::optional<std::string_view> content_type;
        std::string bytes;
        std::string want;
    };
    // The three UTF-8 bytes of the replacement character, joined into the expected outputs below.
    const std::string fffd = "\xEF\xBF\xBD";
    // iso-2022-kr turns the whole body "abc" into a single replacement, and an unpaired UTF-16
    // surrogate becomes one replacement before the next unit.
    const Case cases[] = {
        {"application/xml; charset=ISO-8859-1", "\xE9t\xE9 \x80 \x81", "été € \xC2\x81"},  // windows-1252
        {"application/xml; charset=\"latin1\"", "\xE9", "é"},
        {"text/xml;charset=  utf-8", "\xC3\xA9", "é"},  // bad media type: falls back to UTF-8 anyway
        {"application/xml", "\xE9t\xE9", fffd + "t" + fffd},
        {std::nullopt, "\xE9", fffd},
        {"application/xml; charset=klingon", "\xE9", fffd},
        {"application/xml; charset=windows-1251", "\xCF\xF0\xE8", "При"},
        {"application/xml; charset=koi8-u", "\xAE", "ў"},
        {"text/xml; charset=shift_jis", "\x82\xA0", "あ"},
        {"text/xml; charset=euc-kr", "\xB0\xA1", "가"},
        {"text/xml; charset=gbk", "\xC4\xE3", "你"},
        {"text/xml; charset=big5", "\xA4\xA4", "中"},
        {"text/xml; charset=utf-16le", std::string("a\0\xE9\0", 4), "aé"},
        {"text/xml; charset=utf-16be", std::string("\0a\xD8\x3D\xDE\x00", 6), "a😀"},
        {"text/xml; charset=utf-16le", std::string("\x3D\xD8" "a\0", 4), fffd + "a"},
        {"text/xml; charset=iso-2022-kr", "abc", fffd},
        {"text/xml; charset=x-user-defined", "a\x80", "a\xEF\x9E\x80"},
        // a byte-order mark wins over the header and is dropped
        {"text/xml; charset=windows-1252", "\xEF\xBB\xBF\xC3\xA9", "é"},
        {"text/xml; charset=utf-8", std::string("\xFF\xFE\xE9\0", 4), "é"},
        {"text/xml", std::string("\xFE\xFF\0\xE9", 4), "é"},
        // not visible ASCII, or not a media type: UTF-8
        {"text/xml; charset=windows-1252 \x01", "\xC3\xA9", "é"},
        {"charset=windows-1252", "\xC3\xA9", "é"},
        {"text/xml; charset=\"windows-1252", "\xC3\xA9", "é"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_reply_text(c.bytes, c.content_type), c.want) << c.content_type.value_or("(none)");
}

// Bytes that can never begin or continue a valid sequence (overlong lead, surrogate range, past
// the Unicode maximum) cost one replacement each, while a truncated but otherwise valid prefix
// costs one in all.
TEST(WebdavTextDecode, ReplacesEachMalformedUtf8Subpart) {
    const std::string f = "\xEF\xBF\xBD";
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"plain ascii text longer than eight", "plain ascii text longer than eight"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "é€😀"},
        {"a\x80" "b", "a" + f + "b"},
        {"\xE2\x82", f},                   // cut sequence: one replacement
        {"\xE2\x82" "a", f + "a"},
        {"\xF0\x9F\x98", f},
        {"\xC0\xAF", f + f},               // overlong
        {"\xED\xA0\x80", f + f + f},       // surrogate
        {"\xF4\x90\x80\x80", f + f + f + f},
        {"\xFF\xFE", f + f},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.want);
    // utf8_prefix keeps at most n bytes without splitting a character: at 4 the two-byte character
    // at offset 3 would be cut, so only "abc" is kept; at 5 it fits whole.
    EXPECT_EQ(utf8_prefix("abc\xC3\xA9", 4), "abc");
    EXPECT_EQ(utf8_prefix("abc\xC3\xA9", 5), "abc\xC3\xA9");
    // The parameter name matches case-insensitively, spaces around ";" are skipped, quotes are
    // removed and later parameters ignored, but the value keeps its case.
    EXPECT_EQ(content_type_charset("Application/XML ; Charset=\"UTF-8\" ; q=1"), "UTF-8");
    // Whitespace is trimmed and the label is mapped to its canonical encoding name.
    EXPECT_EQ(encoding_for_label("  ISO-8859-1 "), "windows-1252");
}

// A body decoded as it arrives, cut at every place (inside a character, a surrogate pair, a
// byte-order mark), gives the text of the whole body.
TEST(WebdavTextDecode, DecodingInPiecesGivesTheWholeText) {
    struct Case {
        std::optional<std::string> content_type;
        std::string body;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "<a>\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC</a>\xC3"},
        {std::nullopt, "<a>\xE0\x80 \xED\xA0\x80 \xF4\x90\x80\x80 \xC3(</a>"},
        {std::nullopt, "\xEF\xBB\xBF<a>\xC3\xA9</a>"},
        {std::nullopt, std::string("\xFF\xFE<\0\xE9\0=\xD8\x00\xDE!\0", 12)},
        {std::nullopt, std::string("\xFE\xFF\0<\xD8=\xDE\0\0!\xD8", 11)},
        {"application/xml; charset=ISO-8859-1", "<a>\xE9t\xE9 \x80</a>"},
        {"text/xml; charset=utf-16le", std::string("<\0\x3D\xD8\x00\xDE>\0", 8)},
        {"text/xml; charset=shift_jis", "<a>\x82\xA0\x82\xA2</a>"},
        {"text/xml; charset=iso-2022-kr", "<a>x</a>"},
        {std::nullopt, "ab"},
        {std::nullopt, ""},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> ct;
        // The view points into c.content_type, which lives in cases and so outlives every decoder
        // built below.
        if (c.content_type) ct = *c.content_type;
        const std::string whole = decode_reply_text(c.body, ct);
        // Size 1 alone cuts at every offset; sizes 2 to 5 also vary how many pending bytes meet
        // each new piece.
        for (std::size_t piece = 1; piece <= 5; ++piece) {
            // A fresh decoder for each size, so state left by one run's feed calls cannot leak
            // into the next.
            ReplyDecoder decoder(ct);
            std::string got;
            for (std::size_t at = 0; at < c.body.size(); at += piece)
                decoder.feed(std::string_view(c.body).substr(at, piece), got);
            // finish flushes bytes still pending, so a body ending in a cut sequence, like the
            // first case's trailing lead byte, gets its replacement only here.
            decoder.finish(got);
            EXPECT_EQ(got, whole) << piece << " " << c.content_type.value_or("-");
        }
    }
}

}  // namespace
