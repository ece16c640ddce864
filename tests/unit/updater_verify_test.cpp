// Minisign checks, version order and the update archive reader.
#include <gtest/gtest.h>

#include "shell/plugins/minisign.hpp"
#include "shell/plugins/update_install.hpp"
#include "shell/plugins/updater.hpp"
#include "support/update_kit.hpp"

namespace homvale::shell {
namespace {

using testing::TarMember;
using testing::TestSigner;

// Parses the signer's public key file and expects the parse to succeed.
minisign::PublicKey key_of(const TestSigner& s) {
    auto k = minisign::parse_public_key(s.public_key_file());
    EXPECT_TRUE(k.ok());
    return *k;
}

TEST(Minisign, AcceptsBothFormsAndRefusesEveryAlteration) {
    TestSigner signer, other;
    const std::string data = "the update archive";
    // Both signature forms are tried; the parsed prehashed flag must report which form the signer
    // used.
    for (bool prehashed : {true, false}) {
        auto sig = minisign::parse_signature(signer.sign(data, prehashed));
        ASSERT_TRUE(sig.ok()) << sig.error().message();
        EXPECT_EQ(sig->prehashed, prehashed);
        EXPECT_TRUE(minisign::verify(data, *sig, key_of(signer)).ok());
        EXPECT_FALSE(minisign::verify(data + "!", *sig, key_of(signer)).ok()) << "other content";
        EXPECT_FALSE(minisign::verify(data.substr(1), *sig, key_of(signer)).ok()) << "truncated";

        auto wrong_id = minisign::verify(data, *sig, key_of(other));
        ASSERT_FALSE(wrong_id.ok());
        // A key id mismatch is told apart by its message text, so rewording that error in
        // minisign::verify breaks this check.
        EXPECT_NE(wrong_id.error().message().find("autre clé"), std::string::npos) << wrong_id.error().message();

        // Same key id, other key: the signature itself fails.
        minisign::PublicKey forged = key_of(other);
        // Copying the signer's key id into the other key gets past the id comparison, so any
        // refusal here must come from the signature check itself.
        forged.key_id = key_of(signer).key_id;
        EXPECT_FALSE(minisign::verify(data, *sig, forged).ok());

        // A trusted comment changed after signing fails the global signature.
        auto changed = *sig;
        // The data is untouched, so only the global signature over the trusted comment can catch
        // this change.
        changed.trusted_comment += " file:evil.tar";
        EXPECT_FALSE(minisign::verify(data, changed, key_of(signer)).ok());
    }
    // Empty text, a comment followed by too little encoded data, and plain lines without a
    // signature must all be refused at parse time, before any verification.
    for (const char* junk : {"", "untrusted comment: x\nAAAA\n", "no\nsignature\nat\nall\n"})
        EXPECT_FALSE(minisign::parse_signature(junk).ok()) << junk;
}

TEST(UpdaterVersion, SemanticOrder) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    for (const Case& c : std::initializer_list<Case>{{"0.3.1", "0.3.0", 1},
                                                     {"0.3.0", "0.3.0", 0},
                                                     {"0.2.9", "0.3.0", -1},
                                                     {"0.10.0", "0.9.0", 1},
                                                     {"1.0.0", "0.99.99", 1},
                                                     {"0.3.0-rc.1", "0.3.0", -1},
                                                     {"0.3.0-rc.2", "0.3.0-rc.10", -1},
                                                     {"0.3.0-alpha", "0.3.0-1", 1},
                                                     {"0.3.0-rc", "0.3.0-rc.1", -1},
                                                     {"0.3.0+b7", "0.3.0", 0}}) {
        int got = plugins::compare_versions(c.a, c.b);
        // compare_versions may return any magnitude, so only its sign is compared, folded to -1, 0
        // or 1.
        EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
    }
}

TEST(UpdateArchive, ReadsFilesAndRefusesWhatCouldLeaveThePrefix) {
    // The fourth field is the tar type flag: '5' a directory, '0' a regular file. The leading "./"
    // is expected to be stripped and the mode kept as given.
    auto ok = update::read_archive(testing::make_ustar(
        {{"bin", "", 0755, '5'}, {"bin/homvale-desktop", "ELF", 0755, '0'}, {"./share/a.txt", "x", 0644, '0'}}));
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    ASSERT_EQ(ok->size(), 3u);
    EXPECT_TRUE((*ok)[0].directory);
    EXPECT_EQ((*ok)[1].content, "ELF");
    EXPECT_EQ((*ok)[1].mode, 0755u);
    EXPECT_EQ((*ok)[2].path, "share/a.txt");

    // Refused are parent references anywhere in the path, absolute paths, symbolic links (type
    // '2') and any name that collides with the installer's own temporary, backup or marker names,
    // whether as a file, a directory or a path component.
    for (const TarMember& bad : std::initializer_list<TarMember>{{"../bin/x", "x", 0644, '0'},
                                                                 {"/etc/passwd", "x", 0644, '0'},
                                                                 {"bin/../../x", "x", 0644, '0'},
                                                                 {"bin/link", "/etc/passwd", 0777, '2'},
                                                                 // Named like the installer's own files.
                                                                 {"bin/homvale-desktop.homvale-new", "x", 0755, '0'},
                                                                 {"share/a.txt.homvale-old", "x", 0644, '0'},
                                                                 {"share/.homvale-install", "x", 0644, '0'},
                                                                 {"share/a.homvale-install", "x", 0644, '0'},
                                                                 {"bin/.homvale-update-a1B2c3", "x", 0644, '0'},
                                                                 {"share/d.homvale-new", "", 0755, '5'},
                                                                 {"share/d.homvale-old/a.txt", "x", 0644, '0'}})
        EXPECT_FALSE(update::read_archive(testing::make_ustar({bad})).ok()) << bad.path;

    std::string archive = testing::make_ustar({{"bin/homvale-desktop", "ELF", 0755, '0'}});
    std::string flipped = archive;
    // The first byte belongs to the member name, and "cin/homvale-desktop" is still an acceptable
    // path, so only the checksum check can refuse this archive.
    flipped[0] = 'c';  // the header checksum no longer matches
    EXPECT_FALSE(update::read_archive(flipped).ok());
    // ustar works in 512-byte blocks, so 600 bytes keep the header but cut the data block and
    // end-of-archive blocks short.
    EXPECT_FALSE(update::read_archive(archive.substr(0, 600)).ok()) << "short archive";
}

// Exactly "version:<v> file:<name>" is accepted. Refused are a single separating space replaced by
// a tab or doubled, leading or trailing text, the fields swapped, either value empty, and a file
// name carrying a path.
TEST(UpdaterVersion, TrustedCommentNamesTheVersionAndTheFileExactly) {
    auto ok = plugins::read_trusted_comment("version:0.3.1 file:homvale-desktop-0.3.1-linux-x86_64.tar");
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_EQ(ok->version, "0.3.1");
    EXPECT_EQ(ok->file, "homvale-desktop-0.3.1-linux-x86_64.tar");
    for (const char* bad : {"", "timestamp:1764590400\tfile:homvale-desktop-0.3.1-linux-x86_64.tar",
                            "version:0.3.1  file:a.tar", "version:0.3.1\tfile:a.tar", "version: file:a.tar",
                            "version:0.3.1 file:", "file:a.tar version:0.3.1", " version:0.3.1 file:a.tar",
                            "version:0.3.1 file:a.tar ", "version:0.3.1 file:../a.tar", "version:0.3.1 file:a.tar x"})
        EXPECT_FALSE(plugins::read_trusted_comment(bad).ok()) << bad;
    // The version's length is bounded.
    const std::string longest = "0.3.1-" + std::string(plugins::kMaxVersionLength - 6, 'a');
    // "0.3.1-" is 6 characters, so the padding makes the version exactly kMaxVersionLength long;
    // one more character must be refused.
    EXPECT_TRUE(plugins::read_trusted_comment("version:" + longest + " file:a.tar").ok());
    EXPECT_FALSE(plugins::read_trusted_comment("version:" + longest + "a file:a.tar").ok());

    // The file name is the last path segment once the query and fragment are dropped. A URL ending
    // in a slash or with no path gives an empty name.
    for (auto [url, name] : std::initializer_list<std::pair<const char*, const char*>>{
             {"https://dl.example/desktop/homvale-desktop-0.3.1-linux-x86_64.tar", "homvale-desktop-0.3.1-linux-x86_64.tar"},
             {"https://dl.example/a/b.tar?token=x/y#frag", "b.tar"},
             {"https://dl.example/dir/", ""},
             {"https://dl.example", ""}})
        EXPECT_EQ(plugins::archive_file_name(url), name) << url;
}

}  // namespace
}  // namespace homvale::shell
