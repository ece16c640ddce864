// The multistatus reader: the entry rules, hrefs, sizes, and what makes a listing unreadable.
#include <gtest/gtest.h>

#include "webdav/propfind.hpp"

namespace {

using homvale::ErrorKind;
using homvale::webdav::DavEntry;
using homvale::webdav::parse_multistatus;

// Wraps response elements in the XML declaration and a multistatus root whose D prefix is bound to
// DAV:.
std::string ms(const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">" + inner +
           "</D:multistatus>";
}

// One response holding a single propstat; the status defaults to 200 OK.
std::string resp(const std::string& href, const std::string& props, const std::string& status = "HTTP/1.1 200 OK") {
    return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" + props + "</D:prop><D:status>" +
           status + "</D:status></D:propstat></D:response>";
}

// Parses text expecting success. On failure it reports the error and the text, then returns an
// empty list so the test goes on to its own checks.
std::vector<DavEntry> ok(const std::string& text) {
    auto r = parse_multistatus(text);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text()) << "\n" << text;
    return r.ok() ? *r : std::vector<DavEntry>{};
}

TEST(PropfindReader, ReadsEntriesAsTheDriveListsThem) {
    const std::string text = ms(
        resp("/Documents/", "<D:resourcetype><D:collection/></D:resourcetype><D:getcontentlength>99</D:getcontentlength>"
                            "<D:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT</D:getlastmodified>") +
        resp("http://drive.example:8443/Mes%20factures/%C3%A9t%C3%A9.pdf",
             "<lp1:getcontentlength xmlns:lp1=\"DAV:\"> 42 </lp1:getcontentlength><D:resourcetype/>") +
        resp("https://drive.example", "<D:displayname>Racine</D:displayname>") +
        resp("\n      /a/b%ZZ.txt\n   ", "<displayname></displayname>") +
        "<D:response><D:propstat><D:prop><D:displayname>sans href</D:displayname></D:prop></D:propstat></D:response>" +
        "<D:response><D:href>/interdit.txt</D:href><D:status>HTTP/1.1 403 Forbidden</D:status></D:response>");
    auto e = ok(text);
    ASSERT_EQ(e.size(), 5u);
    // The collection's trailing slash is trimmed and its name is the last segment. Its content
    // length is not kept, and the date reads as seconds since the epoch.
    EXPECT_EQ(e[0], (DavEntry{"/Documents", "Documents", true, std::nullopt, 784111777}));
    // A full URL keeps only its path, percent-decoded. The length is read despite the spaces
    // around it, and a DAV: property under another prefix still counts.
    EXPECT_EQ(e[1], (DavEntry{"/Mes factures/été.pdf", "été.pdf", false, 42, std::nullopt}));
    // A bare host is the root '/', named by its displayname.
    EXPECT_EQ(e[2], (DavEntry{"/", "Racine", false, std::nullopt, std::nullopt}));
    // White space around the href is trimmed, a bad escape stays as written, and an empty
    // displayname falls back to the last segment.
    EXPECT_EQ(e[3], (DavEntry{"/a/b%ZZ.txt", "b%ZZ.txt", false, std::nullopt, std::nullopt}));
    // A response with no href yields no entry. One with a 403 status and no propstat still yields
    // one, holding nothing but its path.
    EXPECT_EQ(e[4], (DavEntry{"/interdit.txt", "interdit.txt", false, std::nullopt, std::nullopt}));
}

TEST(PropfindReader, ReadsEntityTagsOfFilesOnly) {
    auto e = ok(ms(resp("/a.txt", "<D:getetag>\"1f-5e\"</D:getetag>") +
                   resp("/b.txt", "<lp1:getetag xmlns:lp1=\"DAV:\">W/\"2a-6b\"</lp1:getetag>") +
                   resp("/d/", "<D:resourcetype><D:collection/></D:resourcetype><D:getetag>\"d\"</D:getetag>") +
                   resp("/c.txt", "")));
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].etag, "\"1f-5e\"");
    EXPECT_EQ(e[1].etag, "W/\"2a-6b\"");
    EXPECT_TRUE(homvale::webdav::is_weak_etag(*e[1].etag));
    EXPECT_EQ(homvale::webdav::strong_etag(*e[1].etag), "\"2a-6b\"");
    // A collection's tag is dropped, and a file without getetag has none.
    EXPECT_EQ(e[2].etag, std::nullopt);
    EXPECT_EQ(e[3].etag, std::nullopt);
}

// A tag far longer than drives send is read as no tag, as from a drive that gives none: never
// kept, never sent back in a precondition.
TEST(PropfindReader, AnOverlongEntityTagReadsAsNone) {
    using homvale::webdav::kMaxEntityTag;
    // longest is exactly kMaxEntityTag bytes counting its two quotes and is kept; longer is read
    // as no tag.
    const std::string longest = "\"" + std::string(kMaxEntityTag - 2, 'e') + "\"";
    const std::string longer = "\"" + std::string(1'000'000, 'e') + "\"";
    auto e = ok(ms(resp("/a.txt", "<D:getetag>" + longest + "</D:getetag>") +
                   resp("/b.txt", "<D:getetag>" + longer + "</D:getetag>") +
                   resp("/c.txt", "<D:getetag>\"c\"</D:getetag><D:getetag>" + longer + "</D:getetag>")));
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].etag, longest);
    EXPECT_EQ(e[1].etag, std::nullopt);
    EXPECT_EQ(e[2].etag, std::nullopt);  // the last text wins, as for every property
}

TEST(PropfindReader, HrefsAreReadRelativeToTheDrivesOwnPath) {
    using homvale::webdav::base_path_of;
    using homvale::webdav::relative_to_base;
    // base_path_of keeps the decoded path of the drive URL without trailing slash or query; an
    // empty path or a bare '/' gives "".
    EXPECT_EQ(base_path_of("http://h:8080"), "");
    EXPECT_EQ(base_path_of("http://h:8080/"), "");
    EXPECT_EQ(base_path_of("https://h/remote.php/dav/files/marie/"), "/remote.php/dav/files/marie");
    EXPECT_EQ(base_path_of("http://h/mon%20drive?x=1"), "/mon drive");
    struct Case {
        const char* path;
        const char* base;
        std::optional<std::string> want;
    };
    // relative_to_base strips the base and returns '/' for the base itself; an href outside the
    // base gives nullopt.
    const Case cases[] = {
        {"/Z/a", "", "/Z/a"},
        {"/dav/Z/a", "/dav", "/Z/a"},
        {"/dav", "/dav", "/"},
        {"/davx/Z", "/dav", std::nullopt},  // segments, not bytes
        {"/Z/a", "/dav", std::nullopt},
        {"/mon drive/été", "/mon drive", "/été"},
    };
    for (const auto& c : cases) EXPECT_EQ(relative_to_base(c.path, c.base), c.want) << c.path << " in " << c.base;
}

TEST(PropfindReader, FollowsThePullReaderTextRules) {
    // An href in CDATA is no href; a comment splits a text and the last part wins; references
    // resolve; collection counts only inside resourcetype; the namespace is never looked at.
    const std::string text = ms(
        "<D:response><D:href><![CDATA[/cdata]]></D:href></D:response>"
        "<D:response><D:href>/premier<!-- x -->/dernier</D:href></D:response>"
        "<D:response><D:href>/a&amp;b&#233;&#xE9;</D:href><x:resourcetype xmlns:x=\"urn:other\"><collection/></x:resourcetype></D:response>"
        "<D:response><D:href>/pas-dossier</D:href><D:collection/><a:b:resourcetype xmlns:a=\"u\"><D:collection/></a:b:resourcetype></D:response>"
        "<D:response><D:href>/vide</D:href><D:displayname>garde<D:x/>perd</D:displayname></D:response>"
        "<D:response><D:href>/ignore</D:href><D:getcontenttype>&nbsp;</D:getcontenttype></D:response>");
    auto e = ok(text);
    ASSERT_EQ(e.size(), 5u);
    // The response whose href is only CDATA gives no entry, which is why e[0] comes from the
    // second response.
    EXPECT_EQ(e[0].path, "/dernier");
    EXPECT_EQ(e[1].path, "/a&béé");
    // Decimal and hex numeric references both give é, and a resourcetype in another namespace
    // still marks a collection.
    EXPECT_TRUE(e[1].is_dir);
    EXPECT_EQ(e[2].path, "/pas-dossier");
    // A collection element outside resourcetype, or inside an element whose name has two colons,
    // does not count.
    EXPECT_FALSE(e[2].is_dir);
    EXPECT_EQ(e[3].name, "perd");  // an empty-element tag inside keeps the target
    // An unknown entity in a property that is not read causes no error, unlike one inside an href.
    EXPECT_EQ(e[4].path, "/ignore");
}

TEST(PropfindReader, SizesAndDatesThatDoNotReadAreAbsent) {
    struct Case {
        std::string size;
        std::optional<std::uint64_t> want;
    };
    // '+' is allowed and '-' is not. UINT64_MAX reads and one more does not, and decimal, hex or
    // empty texts give no size.
    const Case cases[] = {{"42", 42}, {"  42  ", 42}, {"+42", 42}, {"\xC2\xA0" "7\xE2\x80\x83", 7},
                          {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
                          {"-1", std::nullopt}, {"4.2", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
                          {"0x10", std::nullopt}, {"99999999999999999999", std::nullopt}};
    for (const auto& c : cases) {
        auto e = ok(ms(resp("/f", "<D:getcontentlength>" + c.size + "</D:getcontentlength>")));
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].size, c.want) << c.size;
    }
    // The last text wins, an unreadable one included.
    auto e = ok(ms(resp("/f", "<D:getcontentlength>5</D:getcontentlength><D:getcontentlength>x</D:getcontentlength>"
                              "<D:getlastmodified>Mon, 06 Nov 1994 08:49:37 GMT</D:getlastmodified>")));
    EXPECT_EQ(e[0].size, std::nullopt);
    // The date names a different weekday from the same date read above and comes out absent, so
    // the weekday is checked against the date.
    EXPECT_EQ(e[0].last_modified, std::nullopt);
}

TEST(PropfindReader, AnIncompleteOrForeignReplyIsNeverAListing) {
    const std::string full = ms(resp("/a", "") + resp("/b", ""));
    // Searching from offset 20 still finds the first response, which starts after the declaration
    // and the root tag, so this text ends before any entry.
    const std::string cut_after_response = full.substr(0, full.find("<D:response>", 20) ) ;
    // Every reply here must be refused with a Protocol error and a non-empty text. The cases are
    // cut replies, another root, end tags whose name or prefix differs, an unknown or NUL
    // reference in a captured text, a document type declaring an entity, and content after the
    // root.
    const std::vector<std::string> bad = {
        "",
        "   \n",
        cut_after_response,                                      // root never closes
        full.substr(0, full.size() - 5),                         // cut inside the end tag
        full.substr(0, full.find("/b") + 1),                     // cut inside a text
        "<html><body>Portail captif</body></html>",              // not a multistatus
        "<?xml version=\"1.0\"?><D:error xmlns:D=\"DAV:\"/>",
        ms("<D:response><D:href>/a</d:href></D:response>"),      // end tag of another name
        ms("<D:response><D:href>/a</X:href></D:response>"),      // another prefix
        ms(resp("/a&nbsp;b", "")),                               // unknown entity in a captured text
        ms(resp("/a&b", "")),
        ms(resp("/a&#0;", "")),
        "<!DOCTYPE m [<!ENTITY e \"x\">]><D:multistatus xmlns:D=\"DAV:\">" + resp("/&e;", "") + "</D:multistatus>",
        full + "</D:extra>",
    };
    for (const auto& text : bad) {
        auto r = parse_multistatus(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error().kind(), ErrorKind::Protocol) << text;
        EXPECT_FALSE(r.error().text().empty());
    }
}

TEST(PropfindReader, PathHelpers) {
    using homvale::webdav::normalize_dav_path;
    using homvale::webdav::percent_decode;
    // Trailing slashes are removed; an empty or all-slash path is the root.
    EXPECT_EQ(normalize_dav_path("/Documents///"), "/Documents");
    EXPECT_EQ(normalize_dav_path("///"), "/");
    EXPECT_EQ(normalize_dav_path(""), "/");
    // Escapes read in either case, %2F decodes to '/', and a lone or cut '%' stays; '+' is kept as
    // it is, unlike in query values.
    EXPECT_EQ(percent_decode("/%c3%A9%2F%"), "/é/%");
    // Invalid UTF-8 left after decoding becomes the replacement character.
    EXPECT_EQ(percent_decode("/%FF%41"), "/\xEF\xBF\xBD" "A");
    EXPECT_EQ(percent_decode("/a+b%2"), "/a+b%2");
}

// A reply read as it arrives, cut anywhere (inside a tag, a reference, a character), reads as
// the whole text does: entries, empty elements, CDATA and comments alike, and the same errors.
TEST(PropfindReader, ReadingInPiecesGivesWhatTheWholeTextGives) {
    using homvale::webdav::MultistatusReader;
    const std::vector<std::string> texts = {
        ms(resp("/Documents/", "<D:resourcetype><D:collection/></D:resourcetype>") +
           resp("/a%20b.txt", "<D:getcontentlength>42</D:getcontentlength><D:getetag>W/\"x\"</D:getetag>") +
           resp("/<!--c-->c&amp;d&#233;", "<D:displayname><![CDATA[ignoré]]>vu</D:displayname>") +
           resp("/été.txt", "<D:resourcetype/><D:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT</D:getlastmodified>")),
        ms(resp("/a&nbsp;b", "")),
        ms("<D:response><D:href>/a</X:href></D:response>"),
    };
    for (const auto& text : texts) {
        const auto whole = parse_multistatus(text);
        // Pieces of 1, 2, 7 and 64 bytes cut the texts inside tags, references and multibyte
        // characters.
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}}) {
            MultistatusReader reader;
            homvale::Status fed;
            // Feeding stops at the first error, which is turned into a failed result so it can be
            // compared with the whole-text parse.
            for (std::size_t at = 0; at < text.size() && fed.ok(); at += piece)
                fed = reader.feed(std::string_view(text).substr(at, piece));
            auto got = fed.ok() ? reader.finish() : homvale::Result<std::vector<DavEntry>>(std::move(fed).error());
            ASSERT_EQ(got.ok(), whole.ok()) << piece << "\n" << text;
            // Failures are compared by kind only.
            if (whole.ok()) EXPECT_EQ(*got, *whole) << piece;
            else EXPECT_EQ(got.error().kind(), ErrorKind::Protocol);
        }
    }
}

// However long the reply goes on, the reader keeps a bounded number of entries and a bounded
// text: past either bound the listing is refused.
TEST(PropfindReader, ListingBoundsRefuseTheReply) {
    using homvale::webdav::kMaxListingEntries;
    using homvale::webdav::kMaxListingText;
    using homvale::webdav::MultistatusReader;
    {
        MultistatusReader reader;
        ASSERT_TRUE(reader.feed("<D:multistatus xmlns:D=\"DAV:\">").ok());
        homvale::Status fed;
        std::size_t sent = 0;
        std::string batch;
        // A batch of 1000 responses. Feeding batches until the count passes kMaxListingEntries
        // makes the reader refuse within one of them.
        for (int i = 0; i < 1000; ++i) batch += resp("/f", "");
        while (fed.ok() && sent <= kMaxListingEntries) {
            fed = reader.feed(batch);
            sent += 1000;
        }
        ASSERT_FALSE(fed.ok());
        EXPECT_EQ(fed.error().kind(), ErrorKind::Protocol);
        EXPECT_NE(fed.error().text().find("entrées"), std::string::npos) << fed.error().text();
        // The count stops exactly at the bound: the entry past it is refused, not kept.
        EXPECT_EQ(reader.entries_read(), kMaxListingEntries);
        // Once the reader has refused, finish fails too.
        EXPECT_FALSE(reader.finish().ok());
    }
    {
        MultistatusReader reader;
        // Leaves a status text open and feeds 64 KiB pieces of 'x'. The loop allows one piece past
        // kMaxListingText, so the refusal must come within that range.
        ASSERT_TRUE(reader.feed("<D:multistatus xmlns:D=\"DAV:\"><D:response><D:status>").ok());
        const std::string chunk(64 * 1024, 'x');
        homvale::Status fed;
        std::size_t sent = 0;
        while (fed.ok() && sent <= kMaxListingText + chunk.size()) {
            fed = reader.feed(chunk);
            sent += chunk.size();
        }
        ASSERT_FALSE(fed.ok());
        EXPECT_EQ(fed.error().kind(), ErrorKind::Protocol);
    }
    {
        // Each long name is kept twice, in its path and on its own: the entries' text is bounded
        // whatever the reply's bytes.
        MultistatusReader reader;
        ASSERT_TRUE(reader.feed("<D:multistatus xmlns:D=\"DAV:\">").ok());
        homvale::Status fed;
        std::size_t sent = 0;
        // Each href is a little under kMaxListingText bytes, with "- 10" leaving room for '/' and
        // the counter. Kept as path and as name, each entry costs about twice that, so the refusal
        // must come before kMaxListingBytes / kMaxListingText entries, which the last check
        // asserts.
        while (fed.ok() && sent <= 2 * homvale::webdav::kMaxListingBytes / kMaxListingText) {
            fed = reader.feed(resp("/" + std::to_string(sent) + std::string(kMaxListingText - 10, 'a'), ""));
            ++sent;
        }
        ASSERT_FALSE(fed.ok());
        EXPECT_EQ(fed.error().kind(), ErrorKind::Protocol);
        EXPECT_EQ(fed.error().text(), "entrées de plus de 256 Mo dans la réponse");
        EXPECT_LT(sent, homvale::webdav::kMaxListingBytes / kMaxListingText);
    }
    // Just under the bound is read.
    std::string text = ms(resp("/" + std::string(kMaxListingText - 1, 'a'), ""));
    // With its slash this href is exactly kMaxListingText bytes and still reads, so a text of
    // exactly the bound is kept.
    EXPECT_EQ(ok(text).size(), 1u);
}

}  // namespace
