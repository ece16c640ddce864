// The updater against a local HTTPS server (its own test CA): the manifest check, and the
// download, signature check and replacement of a user install.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "shell/plugins/update_install.hpp"
#include "shell/plugins/updater.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"
#include "support/update_kit.hpp"

namespace homvale::shell::plugins {
namespace {

namespace fs = std::filesystem;
using testing::HttpsServer;
using testing::TempDir;
using testing::TestSigner;

struct Fixture {
    HttpsServer server;
    TestSigner signer;
    TempDir prefix{"homvale-prefix"};

    Fixture() {
        testing::write_file(prefix.path() / "bin/homvale-desktop", "old program");
        fs::permissions(prefix.path() / "bin/homvale-desktop", fs::perms(0755));
        testing::write_file(prefix.path() / "share/applications/com.homvale.desktop.desktop", "old entry");
    }

    Updater updater(const TestSigner& key) const {
        nlohmann::ordered_json conf = {{"endpoints", {server.url() + "/latest.json"}},
                                       {"pubkey", key.public_key_base64()}};
        auto s = read_updater_settings(conf);
        EXPECT_TRUE(s.ok());
        return Updater({*s, "0.3.0", server.ca_file()});
    }
    Updater updater() const { return updater(signer); }

    std::string archive() const {
        return testing::make_ustar({{"bin/homvale-desktop", "new program", 0755, '0'},
                                    {"share/applications/com.homvale.desktop.desktop", "new entry", 0644, '0'},
                                    {"share/icons/hicolor/32x32/apps/com.homvale.desktop.png", "png", 0644, '0'}});
    }

    void publish(const std::string& version, const std::string& url, const std::string& signature) {
        nlohmann::json m = {{"version", version},
                            {"notes", "Corrections"},
                            {"pub_date", "2026-12-01T12:00:00Z"},
                            {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", testing::base64(signature)}}}}}};
        server.route("/latest.json", {200, {{"Content-Type", "application/json"}}, m.dump(), {}, false});
    }

    std::string installed() const { return testing::read_file(prefix.path() / "bin/homvale-desktop"); }
    std::size_t files_in_prefix() const {
        std::size_t n = 0;
        for (auto& e : fs::recursive_directory_iterator(prefix.path()))
            if (e.is_regular_file()) ++n;
        return n;
    }
};

TEST(UpdaterCheck, OffersOnlyANewerVersion) {
    Fixture f;
    for (auto [version, offered] : std::initializer_list<std::pair<const char*, bool>>{
             {"0.3.1", true}, {"0.3.0", false}, {"0.2.9", false}, {"0.3.1-rc.1", true}, {"0.3.0-rc.1", false}}) {
        f.publish(version, f.server.url() + "/u.tar", f.signer.sign("x"));
        auto got = f.updater().check();
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(got->has_value(), offered) << version;
        if (offered) {
            EXPECT_EQ((*got)->version, version);
        }
    }
}

TEST(UpdaterCheck, EndpointFailuresAreErrors) {
    Fixture f;
    // No manifest: 404.
    auto missing = f.updater().check();
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code(), "not_found");
    // A redirect to a plain-HTTP address is refused; one to HTTPS is followed.
    f.server.route("/latest.json", {302, {{"Location", "http://127.0.0.1:1/latest.json"}}, "", {}, false});
    auto plain = f.updater().check();
    ASSERT_FALSE(plain.ok());
    EXPECT_NE(plain.error().message().find("non HTTPS"), std::string::npos) << plain.error().message();
    f.server.route("/latest.json", {301, {{"Location", f.server.url() + "/moved.json"}}, "", {}, false});
    nlohmann::json m = {{"version", "0.4.0"},
                        {"platforms", {{"linux-x86_64", {{"url", f.server.url() + "/u.tar"}, {"signature", "eA=="}}}}}};
    f.server.route("/moved.json", {200, {}, m.dump(), {}, false});
    auto moved = f.updater().check();
    ASSERT_TRUE(moved.ok()) << moved.error().message();
    EXPECT_TRUE(moved->has_value());
    // Junk, and an archive address that is not HTTPS.
    f.server.route("/latest.json", {200, {}, "{not json", {}, false});
    EXPECT_FALSE(f.updater().check().ok());
    f.publish("0.4.0", "http://127.0.0.1/u.tar", f.signer.sign("x"));
    EXPECT_FALSE(f.updater().check().ok());
}

TEST(UpdaterInstall, AGoodSignatureReplacesTheInstalledFiles) {
    for (bool prehashed : {true, false}) {
        Fixture f;
        std::string archive = f.archive();
        // The archive's address redirects once, to HTTPS.
        f.server.route("/dl", {302, {{"Location", "/files/u.tar"}}, "", {}, false});
        f.server.route("/files/u.tar", {200, {}, archive, {}, false});
        f.publish("0.3.1", f.server.url() + "/dl", f.signer.sign(archive, prehashed));
        auto offer = f.updater().check();
        ASSERT_TRUE(offer.ok() && offer->has_value());

        std::optional<std::uint64_t> length;
        std::uint64_t sum = 0;
        int finished = 0;
        DownloadEvents ev{[&](std::optional<std::uint64_t> l) { length = l; }, [&](std::uint64_t n) { sum += n; },
                          [&] { ++finished; }};
        auto st = f.updater().download_and_install(**offer, f.prefix.path(), ev);
        ASSERT_TRUE(st.ok()) << st.error().message();
        EXPECT_EQ(length, archive.size());
        EXPECT_EQ(sum, archive.size());
        EXPECT_EQ(finished, 1);
        EXPECT_EQ(f.installed(), "new program");
        EXPECT_EQ(testing::read_file(f.prefix.path() / "share/applications/com.homvale.desktop.desktop"), "new entry");
        EXPECT_TRUE(fs::exists(f.prefix.path() / "share/icons/hicolor/32x32/apps/com.homvale.desktop.png"));
        EXPECT_EQ(fs::status(f.prefix.path() / "bin/homvale-desktop").permissions() & fs::perms::all, fs::perms(0755));
        EXPECT_EQ(f.files_in_prefix(), 3u) << "no download or half-written file left behind";
    }
}

TEST(UpdaterInstall, NothingIsReplacedOnAnyFailure) {
    struct Case {
        const char* name;
        std::function<void(Fixture&, const std::string& archive)> arrange;
        const char* message_part;
    };
    const std::vector<Case> cases = {
        {"bad signature",
         [](Fixture& f, const std::string& a) {
             f.server.route("/u.tar", {200, {}, a, {}, false});
             f.publish("0.3.1", f.server.url() + "/u.tar", f.signer.sign(a + "other"));
         },
         "signature"},
        {"wrong key id",
         [](Fixture& f, const std::string& a) {
             TestSigner stranger;
             f.server.route("/u.tar", {200, {}, a, {}, false});
             f.publish("0.3.1", f.server.url() + "/u.tar", stranger.sign(a));
         },
         "autre clé"},
        {"truncated download",
         [](Fixture& f, const std::string& a) {
             f.server.route("/u.tar", {200, {}, a, a.size() / 2, false});
             f.publish("0.3.1", f.server.url() + "/u.tar", f.signer.sign(a));
         },
         ""},
        {"truncated without a length",
         [](Fixture& f, const std::string& a) {
             f.server.route("/u.tar", {200, {}, a.substr(0, a.size() - 1024), {}, true});
             f.publish("0.3.1", f.server.url() + "/u.tar", f.signer.sign(a));
         },
         "signature"},
        {"404",
         [](Fixture& f, const std::string& a) { f.publish("0.3.1", f.server.url() + "/gone.tar", f.signer.sign(a)); },
         "Introuvable"},
        {"redirect to http",
         [](Fixture& f, const std::string& a) {
             f.server.route("/u.tar", {302, {{"Location", "http://127.0.0.1:1/u.tar"}}, "", {}, false});
             f.publish("0.3.1", f.server.url() + "/u.tar", f.signer.sign(a));
         },
         "non HTTPS"},
        {"signed archive without the program",
         [](Fixture& f, const std::string&) {
             std::string other = testing::make_ustar({{"share/x", "x", 0644, '0'}});
             f.server.route("/u.tar", {200, {}, other, {}, false});
             f.publish("0.3.1", f.server.url() + "/u.tar", f.signer.sign(other));
         },
         "programme"},
    };
    for (const Case& c : cases) {
        Fixture f;
        std::string archive = f.archive();
        c.arrange(f, archive);
        auto offer = f.updater().check();
        ASSERT_TRUE(offer.ok() && offer->has_value()) << c.name;
        int finished = 0;
        auto st = f.updater().download_and_install(**offer, f.prefix.path(), {{}, {}, [&] { ++finished; }});
        ASSERT_FALSE(st.ok()) << c.name;
        EXPECT_NE(st.error().message().find(c.message_part), std::string::npos) << c.name << ": " << st.error().message();
        EXPECT_EQ(f.installed(), "old program") << c.name;
        EXPECT_EQ(f.files_in_prefix(), 2u) << c.name << ": a file was left behind";
        EXPECT_EQ(finished, 0) << c.name;
    }
}

TEST(UpdaterInstall, OnlyAUserInstallIsReplaced) {
    TempDir dir;
    testing::write_file(dir.path() / "bin/homvale-desktop", "p");
    auto prefix = update::user_install_prefix(dir.path() / "bin/homvale-desktop");
    ASSERT_TRUE(prefix.ok());
    EXPECT_EQ(fs::canonical(*prefix), fs::canonical(dir.path()));
    // A program outside a bin/ folder (a build tree), or one that is not ours.
    testing::write_file(dir.path() / "build/homvale-desktop", "p");
    testing::write_file(dir.path() / "bin/other", "p");
    for (const fs::path& p : {dir.path() / "build/homvale-desktop", dir.path() / "bin/other", fs::path("/nowhere")}) {
        auto r = update::user_install_prefix(p);
        ASSERT_FALSE(r.ok()) << p;
        EXPECT_EQ(r.error().message(), update::kSystemInstall);
    }
    if (::geteuid() != 0) {
        EXPECT_FALSE(update::user_install_prefix("/usr/bin/env").ok());
        fs::permissions(dir.path() / "bin", fs::perms(0555));
        EXPECT_FALSE(update::user_install_prefix(dir.path() / "bin/homvale-desktop").ok());
        fs::permissions(dir.path() / "bin", fs::perms(0755));
    }
}

}  // namespace
}  // namespace homvale::shell::plugins
