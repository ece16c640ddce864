// The owner marker on real files in a temporary sync root: the written layout byte for byte,
// the reading rules, and the pass's first step.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/temp_dir.hpp"
#include "sync/owner.hpp"

using homvale::ErrorKind;
using namespace homvale::sync;
using homvale::testing::read_file;
using homvale::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Golden owner whose texts carry quotes, a backslash, tab, newline and other control bytes, DEL
// and non-ASCII, so the golden file pins the written escaping byte for byte.
const Owner kGoldenOwner{"anne \"a\" \\ dupont", "https://drive.example.test/dav",
                         "/Été\t\n\b\f\r\x01\x1f\x7f · «x»", short_sha256_hex("test")};
// The owner each marker step checks against; its credential is a short digest of a token, not the
// token itself.
const Owner kMe{"anne", "https://drive.example.test", "/Documents", short_sha256_hex("token-1")};

TEST(ShortSha256Hex, FirstEightBytesInLowerCaseHex) {
    EXPECT_EQ(short_sha256_hex(""), "e3b0c44298fc1c14");
    EXPECT_EQ(short_sha256_hex("abc"), "ba7816bf8f01cfea");
    // The last input only checks the result's shape: 16 characters, all lower-case hex.
    auto h = short_sha256_hex("un jeton d'accès assez long \xff\x00 avec des octets");
    EXPECT_EQ(h.size(), 16u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(OwnerMarkerLayout, MatchesTheGoldenFileAndReadsBack) {
    const std::string golden = read_file(fs::path(HOMVALE_TESTS_DIR) / "golden" / "owner-marker.json");
    EXPECT_EQ(owner_marker_text(kGoldenOwner), golden);
    homvale::testing::TempDir root("owner");
    // Writing into a real root must put the same bytes in .homvale-owner, and reading them back
    // must give the owner field for field, escapes included.
    ASSERT_TRUE(write_owner_marker(root.path(), kGoldenOwner).ok());
    EXPECT_EQ(read_file(root.path() / ".homvale-owner"), golden);
    EXPECT_EQ(read_owner_marker(root.path()), kGoldenOwner);
}

TEST(OwnerMarkerReading, TextsThatAreAndAreNotAnOwner) {
    // Every accepting case must parse to this owner, and every rejecting case to nullopt.
    const std::optional<Owner> me = Owner{"u", "h", "z", "c"};
    struct Case {
        const char* name;
        std::string text;
        std::optional<Owner> expected;
    };
    // Accepted shapes are an object holding the four keys once each, in any order and with extra
    // keys ignored, or an array of exactly four strings. Duplicates are refused only among the
    // four, since the extra "o" object repeats "a" and still reads. A BOM, invalid UTF-8, a
    // comment, a lone surrogate escape or anything after the value gives nullopt.
    const std::vector<Case> cases = {
        {"written layout", owner_marker_text(*me), me},
        {"any key order, surrounding white space", " \r\n\t{\"zone\":\"z\",\"credential\":\"c\",\"user\":\"u\",\"host\":\"h\"}\n\t ", me},
        {"extra key of any value", R"({"user":"u","host":"h","zone":"z","credential":"c","v":2,"o":{"a":1,"a":2}})", me},
        {"array of four texts", R"(["u","h","z","c"])", me},
        {"escapes", R"({"user":"\u0075","host":"h","zone":"z","credential":"c"})", me},
        {"three keys", R"({"user":"u","host":"h","zone":"z"})", std::nullopt},
        {"key given twice", R"({"user":"u","user":"u","host":"h","zone":"z","credential":"c"})", std::nullopt},
        {"field not a string", R"({"user":"u","host":"h","zone":1,"credential":"c"})", std::nullopt},
        {"null field", R"({"user":"u","host":"h","zone":null,"credential":"c"})", std::nullopt},
        {"empty", "", std::nullopt},
        {"trailing characters", owner_marker_text(*me) + "x", std::nullopt},
        {"two values", owner_marker_text(*me) + "{}", std::nullopt},
        {"array of three", R"(["u","h","z"])", std::nullopt},
        {"array of five", R"(["u","h","z","c","d"])", std::nullopt},
        {"array with a number", R"(["u","h","z",1])", std::nullopt},
        {"a string", R"("u")", std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF" + owner_marker_text(*me), std::nullopt},
        {"not UTF-8", "{\"user\":\"\xff\",\"host\":\"h\",\"zone\":\"z\",\"credential\":\"c\"}", std::nullopt},
        {"comment", "/* */" + owner_marker_text(*me), std::nullopt},
        {"lone surrogate", R"({"user":"\ud800","host":"h","zone":"z","credential":"c"})", std::nullopt},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE names the failing case, since all cases share one EXPECT.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_owner_marker(c.text), c.expected);
    }
}

TEST(OwnerMarkerReading, FilesThatCannotBeReadGiveNone) {
    homvale::testing::TempDir root("owner");
    // A root without a marker, and a root that does not exist, both read as no owner.
    EXPECT_EQ(read_owner_marker(root.path()), std::nullopt);
    EXPECT_EQ(read_owner_marker(root.path() / "missing"), std::nullopt);
    // A directory in the marker's place is no readable marker.
    fs::create_directory(root.path() / ".homvale-owner");
    EXPECT_EQ(read_owner_marker(root.path()), std::nullopt);
    fs::remove(root.path() / ".homvale-owner");
    // A FIFO: opening one for reading normally waits for a writer, so this call returning at all
    // is part of the check.
    ASSERT_EQ(::mkfifo((root.path() / ".homvale-owner").c_str(), 0600), 0);
    EXPECT_EQ(read_owner_marker(root.path()), std::nullopt);  // and does not block
}

class MarkerStep : public ::testing::Test {
protected:
    homvale::testing::TempDir root{"owner-step"};
    // Declared after root so it is built from root's path; members are initialised in declaration
    // order.
    fs::path marker = root.path() / ".homvale-owner";
};

TEST_F(MarkerStep, ClaimsAFolderWithoutAReadableMarker) {
    // Three starting states: no file at all (the empty text writes nothing), unreadable text, and
    // an object missing a key. Each is treated as no owner and replaced with kMe's written text.
    for (const char* previous : {"", "garbage", R"({"user":"anne","host":"h","zone":"z"})"}) {
        SCOPED_TRACE(previous);
        if (*previous) write_file(marker, previous);
        ASSERT_TRUE(check_owner_marker(root.path(), kMe).ok());
        EXPECT_EQ(read_file(marker), owner_marker_text(kMe));
        // Removing the marker lets each iteration start from the state it writes itself.
        fs::remove(marker);
    }
}

TEST_F(MarkerStep, MatchingMarkerIsLeftUntouched) {
    // The matching marker is in array form with spaces, not the written layout. Leaving it
    // untouched shows the match is made on the four fields, not on the text.
    const std::string text =
        "[\"anne\", \"https://drive.example.test\", \"/Documents\", \"" + kMe.credential + "\"]";
    write_file(marker, text);
    ASSERT_TRUE(check_owner_marker(root.path(), kMe).ok());
    EXPECT_EQ(read_file(marker), text);
}

TEST_F(MarkerStep, AnyOtherOwnerStopsThePassNamingTheMarkersUserAndZone) {
    auto with = [](auto change) {
        Owner o = kMe;
        change(o);
        return o;
    };
    // Each owner differs from kMe in one field only, a trailing slash on the host included; any
    // single difference is enough to refuse the folder.
    const Owner others[] = {
        with([](Owner& o) { o.user = "bruno"; }),
        with([](Owner& o) { o.host += "/"; }),
        with([](Owner& o) { o.zone = "/Photos"; }),
        with([](Owner& o) { o.credential = short_sha256_hex("token-2"); }),
    };
    for (const auto& found : others) {
        SCOPED_TRACE(found.user + found.host + found.zone);
        ASSERT_TRUE(write_owner_marker(root.path(), found).ok());
        auto st = check_owner_marker(root.path(), kMe);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().kind(), ErrorKind::WrongOwner);
        // The message names the user and zone found in the marker, not kMe's.
        EXPECT_EQ(st.error().message(),
                  "Ce dossier tient le miroir d'un autre compte (" + found.user + " · " + found.zone +
                      "). Rien n'a été envoyé ni supprimé. Pour le reprendre pour ce compte-ci, cliquez « Changer "
                      "de dossier… » et re-choisissez-le.");
        // A refused pass leaves the other owner's marker as it was.
        EXPECT_EQ(read_file(marker), owner_marker_text(found));
    }
}

TEST_F(MarkerStep, UnwritableMarkerEndsThePassWithTheWriteFailure) {
    struct Case {
        fs::path root;
        std::string system_text;
    };
    // A directory at the marker path makes the write fail with the system's "Is a directory" text.
    // The second case's root does not exist, so it fails with "No such file or directory".
    fs::create_directory(marker);
    const Case cases[] = {
        {root.path(), "Is a directory"},
        {root.path() / "gone", "No such file or directory"},
    };
    for (const auto& c : cases) {
        auto st = check_owner_marker(c.root, kMe);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().kind(), ErrorKind::Other);
        // The message is "écriture de ", the full marker path, " : " and the system text; the kind
        // is Other, not WrongOwner.
        EXPECT_EQ(st.error().message(),
                  "écriture de " + (c.root / ".homvale-owner").string() + " : " + c.system_text);
    }
}

}  // namespace

TEST_F(MarkerStep, ALinkInTheMarkersPlaceIsNeitherReadNorWrittenThrough) {
    homvale::testing::TempDir elsewhere("owner-target");
    const fs::path target = elsewhere.path() / "victim.txt";
    write_file(target, owner_marker_text(kMe));
    // The link points at a file holding kMe's own marker text, so following it would make the read
    // return kMe and the check pass.
    fs::create_symlink(target, marker);
    EXPECT_EQ(read_owner_marker(root.path()), std::nullopt);
    EXPECT_FALSE(write_owner_marker(root.path(), kMe).ok());
    EXPECT_FALSE(check_owner_marker(root.path(), kMe).ok());
    // The target keeps its bytes: neither the failed write nor the failed check wrote through the
    // link.
    EXPECT_EQ(read_file(target), owner_marker_text(kMe));
}
