// The streamed text cut of previews: UTF-8 checked across read boundaries, the cut counted in
// scalar values, and names of saved copies.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include "commands/preview_commands.hpp"

using namespace homvale::commands;

namespace {

// Gives read_text_prefix a real descriptor: an anonymous in-memory file holding the content,
// rewound to offset 0 after the write so reading starts at the first byte, and closed when the
// case ends.
struct MemFile {
    explicit MemFile(const std::string& content) : fd(::memfd_create("texte", 0)) {
        EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ::lseek(fd, 0, SEEK_SET);
    }
    ~MemFile() { ::close(fd); }
    int fd;
};

// Every case runs at read sizes 1, 2, 3, 5 and 4096, so multibyte sequences land split across
// reads and the result must not depend on where a read ends.
TEST(TextPreview, CutsByScalarsWhateverTheReadSize) {
    struct Case {
        std::string content;
        std::size_t limit;
        // An empty optional means the content is refused as UTF-8. Otherwise it holds the kept
        // text and whether more followed. For "aé😀b" at limit 3, the kept scalars a, é and 😀 take
        // 1+2+4 = 7 bytes and the trailing b marks it truncated. "aé😀" alone at the same limit is
        // not truncated.
        std::optional<std::pair<std::string, bool>> expected;
    };
    const std::vector<Case> cases = {
        {"aé😀", 3, std::pair{std::string("aé😀"), false}},
        {"aé😀b", 3, std::pair{std::string("aé😀"), true}},
        {"aé😀é", 2, std::pair{std::string("aé"), true}},
        {"", 3, std::pair{std::string(""), false}},
        {"\xef\xbb\xbfx", 1, std::pair{std::string("\xef\xbb\xbf"), true}},  // a BOM is a character
        {"a\xe9", 5, std::nullopt},                                           // Latin-1
        {"a\xf0\x9f\x98", 5, std::nullopt},                                   // cut inside an emoji
        {"ab\xf0\x9f\x98", 2, std::nullopt},                                  // the one after the cut is checked too
        {"\xe0\x80\xaf", 5, std::nullopt},                                    // overlong
        {"\xed\xbf\xbf", 5, std::nullopt},                                    // surrogate
        {"\xf5\x80\x80\x80", 5, std::nullopt},
        {"\x80", 5, std::nullopt},
        {"ab\xff", 2, std::nullopt},
    };
    for (std::size_t chunk : {1u, 2u, 3u, 5u, 4096u}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "chunk " << chunk << " content " << testing::PrintToString(c.content));
            MemFile f(c.content);
            auto got = read_text_prefix(f.fd, "texte", c.limit, chunk);
            // Invalid UTF-8 still gives an ok result; the refusal is carried by the inner
            // optional, not by an error.
            ASSERT_TRUE(got.ok());
            if (!c.expected) {
                EXPECT_FALSE(got->has_value());
                continue;
            }
            ASSERT_TRUE(got->has_value());
            EXPECT_EQ((*got)->text, c.expected->first);
            EXPECT_EQ((*got)->truncated, c.expected->second);
        }
    }
}

// The extension is matched without regard to case and must be exactly a known one. numbered_name
// puts " (n)" before only the last extension and leaves the name unchanged for 0. A name whose
// only dot comes first counts as having no extension.
TEST(TextPreview, ClassesAndNumberedNames) {
    EXPECT_EQ(preview_media("a.PDF"), PreviewMedia::Pdf);
    EXPECT_EQ(preview_media("photo.JpEg"), PreviewMedia::Image);
    EXPECT_EQ(preview_media("notes.Yml"), PreviewMedia::Text);
    for (const char* none : {"archive.zip", "sans", "fin.", ".pdf.", "x.pdfx"}) EXPECT_FALSE(preview_media(none)) << none;
    EXPECT_EQ(numbered_name("facture.pdf", 0), "facture.pdf");
    EXPECT_EQ(numbered_name("facture.pdf", 2), "facture (2).pdf");
    EXPECT_EQ(numbered_name("archive.tar.gz", 1), "archive.tar (1).gz");
    EXPECT_EQ(numbered_name(".bashrc", 1), ".bashrc (1)");
    EXPECT_EQ(numbered_name("sans", 3), "sans (3)");
}

}  // namespace
