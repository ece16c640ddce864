// The updater against a local HTTPS server (its own test CA): the manifest check, the
// download, the signature and what it binds, the all-or-nothing replacement of a user install,
// and the commands by offer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <numeric>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/plugins/log.hpp"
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

// The archive's file name for a version. The signature's trusted comment and the last segment of
// the manifest's address must both name it.
std::string release_name(const std::string& version) { return "homvale-desktop-" + version + "-linux-x86_64.tar"; }

// One install under test: an HTTPS server with its own CA, a signing key, a user prefix holding an
// old program (mode 0755) and menu entry, and a cache folder. Every Updater made from one fixture
// shares its prefix and cache, as copies of one program would.
struct Fixture {
    HttpsServer server;
    TestSigner signer;
    TempDir prefix{"homvale-prefix"};
    TempDir cache{"homvale-cache"};

    Fixture() {
        // These two files are why files_in_prefix is 2 when nothing was replaced.
        testing::write_file(prefix.path() / "bin/homvale-desktop", "old program");
        fs::permissions(prefix.path() / "bin/homvale-desktop", fs::perms(0755));
        testing::write_file(prefix.path() / "share/applications/com.homvale.desktop.desktop", "old entry");
    }

    fs::path program() const { return prefix.path() / "bin/homvale-desktop"; }
    // Updater settings come from a JSON config with one endpoint (this server's manifest) and the
    // given key's public half. The program path locates the prefix, and the CA file lets the
    // client trust the server.
    Updater::Options options(const TestSigner& key, const std::string& current = "0.3.0") const {
        nlohmann::ordered_json conf = {{"endpoints", {server.url() + "/latest.json"}},
                                       {"pubkey", key.public_key_base64()}};
        auto s = read_updater_settings(conf);
        EXPECT_TRUE(s.ok());
        return {*s, current, server.ca_file(), program(), cache.path()};
    }
    Updater updater(const TestSigner& key) const { return Updater(options(key)); }
    Updater updater() const { return updater(signer); }
    // A release signature: the trusted comment that scripts/sign-update writes.
    std::string sign(const std::string& data, const std::string& version, const std::string& file,
                     bool prehashed = true) const {
        // prehashed chooses between the two signature forms TestSigner can write; the install test
        // shows both are accepted.
        return signer.sign(data, prehashed, "version:" + version + " file:" + file);
    }
    // Serves the archive under its release name and offers it in the manifest.
    void offer(const std::string& archive, const std::string& version = "0.3.1") {
        // Serves the archive at /releases/<release name> and publishes a manifest for it, signed
        // with the fixture's key.
        server.route("/releases/" + release_name(version), {200, {}, archive, {}, false});
        publish(version, server.url() + "/releases/" + release_name(version), sign(archive, version, release_name(version)));
    }

    // Three regular members (type '0'): the program at 0755 and two shared files at 0644.
    std::string archive() const {
        return testing::make_ustar({{"bin/homvale-desktop", "new program", 0755, '0'},
                                    {"share/applications/com.homvale.desktop.desktop", "new entry", 0644, '0'},
                                    {"share/icons/hicolor/32x32/apps/com.homvale.desktop.png", "png", 0644, '0'}});
    }

    // The manifest holds version, notes, date, and one linux-x86_64 entry with the archive's
    // address and the base64 signature. It is served at /latest.json.
    void publish(const std::string& version, const std::string& url, const std::string& signature) {
        nlohmann::json m = {{"version", version},
                            {"notes", "Corrections"},
                            {"pub_date", "2026-12-01T12:00:00Z"},
                            {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", testing::base64(signature)}}}}}};
        server.route("/latest.json", {200, {{"Content-Type", "application/json"}}, m.dump(), {}, false});
    }

    std::string installed() const { return testing::read_file(prefix.path() / "bin/homvale-desktop"); }
    // The record of the installed version aside, which only a whole install writes.
    std::size_t files_in_prefix() const {
        // Counts regular files under the prefix, the version record excepted.
        std::size_t n = 0;
        for (auto& e : fs::recursive_directory_iterator(prefix.path()))
            if (e.is_regular_file() && e.path() != prefix.path() / std::string(update::kVersionName)) ++n;
        return n;
    }
};

// Running 0.3.0, only a higher version is offered. A pre-release sorts below its release, so
// 0.3.1-rc.1 is offered and 0.3.0-rc.1 is not.
TEST(UpdaterCheck, OffersOnlyANewerVersion) {
    Fixture f;
    for (auto [version, offered] : std::initializer_list<std::pair<const char*, bool>>{
             {"0.3.1", true}, {"0.3.0", false}, {"0.2.9", false}, {"0.3.1-rc.1", true}, {"0.3.0-rc.1", false}}) {
        // check reads only the manifest, so /u.tar never needs to be served.
        f.publish(version, f.server.url() + "/u.tar", f.sign("x", version, "u.tar"));
        auto got = f.updater().check();
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(got->has_value(), offered) << version;
        if (offered) {
            EXPECT_EQ((*got)->version, version);
        }
    }
}

// A missing manifest is "not_found". A redirect to plain HTTP is refused, while one to HTTPS is
// followed. A malformed manifest, or an archive address over HTTP, is an error rather than an
// empty offer.
TEST(UpdaterCheck, EndpointFailuresAreErrors) {
    Fixture f;
    // No manifest: 404.
    auto missing = f.updater().check();
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code(), "not_found");
    // A redirect to a plain-HTTP address is refused; one to HTTPS is followed.
    f.server.route("/latest.json", {302, {{"Location", "http://127.0.0.1:1/latest.json"}}, "", {}, false});
    // Port 1 is never contacted: the redirect is refused for its scheme alone.
    auto plain = f.updater().check();
    ASSERT_FALSE(plain.ok());
    EXPECT_NE(plain.error().message().find("non HTTPS"), std::string::npos) << plain.error().message();
    f.server.route("/latest.json", {301, {{"Location", f.server.url() + "/moved.json"}}, "", {}, false});
    nlohmann::json m = {{"version", "0.4.0"},
                        {"platforms",
                         {{"linux-x86_64",
                           {{"url", f.server.url() + "/u.tar"},
                            {"signature", testing::base64(f.sign("x", "0.4.0", "u.tar"))}}}}}};
    f.server.route("/moved.json", {200, {}, m.dump(), {}, false});
    auto moved = f.updater().check();
    ASSERT_TRUE(moved.ok()) << moved.error().message();
    EXPECT_TRUE(moved->has_value());
    // Junk, and an archive address that is not HTTPS.
    f.server.route("/latest.json", {200, {}, "{not json", {}, false});
    EXPECT_FALSE(f.updater().check().ok());
    f.publish("0.4.0", "http://127.0.0.1/u.tar", f.sign("x", "0.4.0", "u.tar"));
    EXPECT_FALSE(f.updater().check().ok());
}

// Both signature forms install. The manifest's address redirects to "/files/blob", yet the install
// succeeds: the signed file name is checked against the manifest's address, not the redirect
// target.
TEST(UpdaterInstall, AGoodSignatureReplacesTheInstalledFiles) {
    for (bool prehashed : {true, false}) {
        Fixture f;
        std::string archive = f.archive();
        // The archive's address redirects once, to HTTPS; the name signed is the manifest's.
        f.server.route("/dl/" + release_name("0.3.1"), {302, {{"Location", "/files/blob"}}, "", {}, false});
        f.server.route("/files/blob", {200, {}, archive, {}, false});
        f.publish("0.3.1", f.server.url() + "/dl/" + release_name("0.3.1"),
                  f.sign(archive, "0.3.1", release_name("0.3.1"), prehashed));
        auto offer = f.updater().check();
        ASSERT_TRUE(offer.ok() && offer->has_value());

        std::optional<std::uint64_t> length;
        std::uint64_t sum = 0;
        int finished = 0;
        // Three callbacks: the announced length once at the start, each chunk's byte count, and
        // the end.
        DownloadEvents ev{[&](std::optional<std::uint64_t> l) { length = l; }, [&](std::uint64_t n) { sum += n; },
                          [&] { ++finished; }};
        auto st = f.updater().download_and_install(**offer, ev);
        ASSERT_TRUE(st.ok()) << st.error().message();
        // The server sends a Content-Length, so the start callback gets the archive's exact size.
        EXPECT_EQ(length, archive.size());
        EXPECT_EQ(sum, archive.size());
        EXPECT_EQ(finished, 1);
        EXPECT_EQ(f.installed(), "new program");
        EXPECT_EQ(testing::read_file(f.prefix.path() / "share/applications/com.homvale.desktop.desktop"), "new entry");
        EXPECT_TRUE(fs::exists(f.prefix.path() / "share/icons/hicolor/32x32/apps/com.homvale.desktop.png"));
        EXPECT_EQ(fs::status(f.prefix.path() / "bin/homvale-desktop").permissions() & fs::perms::all, fs::perms(0755));
        // Exactly the archive's three members: the old entry was replaced, and no download, backup
        // or temporary file remains.
        EXPECT_EQ(f.files_in_prefix(), 3u) << "no download or half-written file left behind";
        // The version record names the version just installed.
        EXPECT_EQ(update::installed_version(f.prefix.path()), "0.3.1");
    }
}

TEST(UpdaterInstall, NothingIsReplacedOnAnyFailure) {
    // Each case arranges the server so that the download or the archive fails in one way, with
    // part of the expected message ("" accepts any).
    struct Case {
        const char* name;
        std::function<void(Fixture&, const std::string& archive)> arrange;
        const char* message_part;
    };
    const std::vector<Case> cases = {
        {"bad signature",
         [](Fixture& f, const std::string& a) {
             f.server.route("/u.tar", {200, {}, a, {}, false});
             f.publish("0.3.1", f.server.url() + "/u.tar", f.sign(a + "other", "0.3.1", "u.tar"));
         },
         "signature"},
        {"truncated download",
         [](Fixture& f, const std::string& a) {
             // The server stops after half of the archive while announcing its whole length.
             f.server.route("/u.tar", {200, {}, a, a.size() / 2, false});
             f.publish("0.3.1", f.server.url() + "/u.tar", f.sign(a, "0.3.1", "u.tar"));
         },
         ""},
        {"truncated without a length",
         [](Fixture& f, const std::string& a) {
             // No Content-Length and 1024 bytes missing at the end: the stream ends normally, so
             // only the signature check can catch it.
             f.server.route("/u.tar", {200, {}, a.substr(0, a.size() - 1024), {}, true});
             f.publish("0.3.1", f.server.url() + "/u.tar", f.sign(a, "0.3.1", "u.tar"));
         },
         "signature"},
        {"404",
         [](Fixture& f, const std::string& a) {
             // Nothing is routed at /gone.tar, so the server answers 404.
             f.publish("0.3.1", f.server.url() + "/gone.tar", f.sign(a, "0.3.1", "gone.tar"));
         },
         "Introuvable"},
        {"redirect to http",
         [](Fixture& f, const std::string& a) {
             f.server.route("/u.tar", {302, {{"Location", "http://127.0.0.1:1/u.tar"}}, "", {}, false});
             f.publish("0.3.1", f.server.url() + "/u.tar", f.sign(a, "0.3.1", "u.tar"));
         },
         "non HTTPS"},
        {"signed archive without the program",
         [](Fixture& f, const std::string&) {
             // Properly signed but lacking bin/homvale-desktop, so the install must reject it on
             // its content.
             std::string other = testing::make_ustar({{"share/x", "x", 0644, '0'}});
             f.server.route("/u.tar", {200, {}, other, {}, false});
             f.publish("0.3.1", f.server.url() + "/u.tar", f.sign(other, "0.3.1", "u.tar"));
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
        auto st = f.updater().download_and_install(**offer, {{}, {}, [&] { ++finished; }});
        ASSERT_FALSE(st.ok()) << c.name;
        EXPECT_NE(st.error().message().find(c.message_part), std::string::npos) << c.name << ": " << st.error().message();
        EXPECT_EQ(f.installed(), "old program") << c.name;
        // Still the fixture's two files: nothing added, nothing removed.
        EXPECT_EQ(f.files_in_prefix(), 2u) << c.name << ": a file was left behind";
        // The end callback runs only after a whole install.
        EXPECT_EQ(finished, 0) << c.name;
    }
}

// The prefix is the parent of a bin/ folder holding homvale-desktop. A program under build/, a
// program with another name, or a missing path gives kNotAnInstall. A bin/ the user cannot write
// gives kNotWritable.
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
        EXPECT_EQ(r.error().message(), update::kNotAnInstall);
    }
    // Root can write into a 0555 folder anyway, so these checks only hold for another user.
    if (::geteuid() != 0) {
        EXPECT_FALSE(update::user_install_prefix("/usr/bin/env").ok());
        fs::permissions(dir.path() / "bin", fs::perms(0555));
        auto r = update::user_install_prefix(dir.path() / "bin/homvale-desktop");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), update::kNotWritable);
        // Made writable again so TempDir can remove the tree.
        fs::permissions(dir.path() / "bin", fs::perms(0755));
    }
}

// ---------------------------------------------------------------------------------------------
// What the signature binds, the all-or-nothing install, and the commands by offer

// Every folder ("name/") and file (its content) under `root`.
using Tree = std::map<std::string, std::string>;
// Snapshot of a tree for equality checks: "dir/" for folders, "-> target" for links (never
// followed), and file contents otherwise. For the version record, only the first line and its
// newline are kept, since the rest differs between installs.
Tree tree_of(const fs::path& root) {
    Tree t;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = e.path().lexically_relative(root).string();  // a link is named, not followed
        if (e.is_symlink()) t[rel] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_directory()) t[rel + "/"] = "";
        else t[rel] = testing::read_file(e.path());
    }
    // The record's version: the mark of its install it also holds differs from one install to the next.
    if (auto it = t.find(std::string(update::kVersionName)); it != t.end())
        if (auto nl = it->second.find('\n'); nl != std::string::npos) it->second.erase(nl + 1);
    return t;
}

std::string log_text(const fs::path& dir) {
    std::error_code ec;
    // Returns an empty string while nothing has been logged and the file does not exist.
    if (!fs::exists(dir / "homvale.log", ec)) return "";
    return testing::read_file(dir / "homvale.log");
}

// Sends log lines to a temporary homvale.log for the life of the object; the destructor's shutdown
// ends what init began.
struct LogToFile {
    TempDir dir{"homvale-log"};
    LogToFile() {
        log::LogSettings ls;
        ls.to_stdout = false;
        ls.directory = dir.path();
        EXPECT_TRUE(log::init(ls).ok());
    }
    ~LogToFile() { log::shutdown(); }
    std::string text() const { return log_text(dir.path()); }
};

// Offers whose signature does not bind what the manifest claims, tried through both download and
// download_and_install. Each is refused before any request and before the start callback, with the
// prefix and the cache folder unchanged.
TEST(UpdaterSignedRelease, RefusesWhatTheSignatureDoesNotBindBeforeFetchingOrReplacing) {
    const std::string old_name = release_name("0.2.0");
    struct Case {
        const char* name;
        std::string manifest_version;  // what the unsigned manifest claims
        std::string url_name;          // the archive's file name in the manifest's address
        std::string trusted_comment;
        std::string current = "0.3.0";
        const char* message_part;
        bool other_key = false;
    };
    const std::vector<Case> cases = {
        // A genuinely signed old archive replayed under a newer manifest version.
        {"replayed old archive", "9.9.9", old_name, "version:0.2.0 file:" + old_name, "0.3.0", "version signée 0.2.0"},
        {"another version signed", "0.3.1", release_name("0.3.1"), "version:0.3.2 file:" + release_name("0.3.1"),
         "0.3.0", "n'est pas la version annoncée"},
        {"another file signed", "0.3.1", release_name("0.3.1"), "version:0.3.1 file:homvale-desktop-0.3.1-linux-aarch64.tar",
         "0.3.0", "fichier signé"},
        {"the running version", "0.3.0", release_name("0.3.0"), "version:0.3.0 file:" + release_name("0.3.0"), "0.3.0",
         "pas plus récente"},
        {"an older version than the running one", "0.3.1", release_name("0.3.1"),
         "version:0.3.1 file:" + release_name("0.3.1"), "0.4.0", "pas plus récente"},
        {"minisign's default comment", "0.3.1", release_name("0.3.1"), "timestamp:1764590400\tfile:" + release_name("0.3.1"),
         "0.3.0", "version:… file:…"},
        {"two spaces between the fields", "0.3.1", release_name("0.3.1"), "version:0.3.1  file:" + release_name("0.3.1"),
         "0.3.0", "version:… file:…"},
        {"a version that is not one", "0.3.1x", release_name("0.3.1x"), "version:0.3.1x file:" + release_name("0.3.1x"),
         "0.3.0", "illisible"},
        {"another key", "0.3.1", release_name("0.3.1"), "version:0.3.1 file:" + release_name("0.3.1"), "0.3.0",
         "autre clé", true},
    };
    for (const Case& c : cases) {
        for (bool kept : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (kept ? " (download)" : " (download_and_install)"));
            Fixture f;
            const Tree before = tree_of(f.prefix.path());
            std::string archive = f.archive();
            const std::string path = "/releases/" + c.url_name;
            f.server.route(path, {200, {}, archive, {}, false});
            // The offer as a check would have made it from the manifest.
            const TestSigner stranger;
            const TestSigner& signer = c.other_key ? stranger : f.signer;
            // The offer is built directly, as a check would have made it, so the refusal must come
            // from the download path itself. The signature covers the real archive with this
            // case's trusted comment.
            UpdateInfo info{c.manifest_version, "", "", f.server.url() + path, signer.sign(archive, true, c.trusted_comment)};
            // The updater trusts the fixture's key, so the other_key case signs with a key it does
            // not know.
            Updater updater(f.options(f.signer, c.current));
            int started = 0;
            DownloadEvents ev{[&](std::optional<std::uint64_t>) { ++started; }, {}, {}};
            Status st;
            if (kept) {
                auto r = updater.download(info, ev);
                if (!r.ok()) st = r.error();
            } else {
                st = updater.download_and_install(info, ev);
            }
            ASSERT_FALSE(st.ok());
            EXPECT_NE(st.error().message().find(c.message_part), std::string::npos) << st.error().message();
            EXPECT_EQ(tree_of(f.prefix.path()), before);
            EXPECT_EQ(started, 0);
            // The server saw no request at all.
            EXPECT_TRUE(f.server.seen().empty()) << "nothing is fetched for an archive the signature does not bind";
            // The cache's download folder is absent or empty: nothing was kept.
            EXPECT_TRUE(!fs::exists(f.cache.path() / "mise-a-jour") || fs::is_empty(f.cache.path() / "mise-a-jour"));
        }
    }
}

// The same bindings at check time. A case with a reason yields no offer and logs "aucune mise à
// jour proposée : " with that reason. In every case the only request is for the manifest.
TEST(UpdaterCheck, OffersOnlyWhatTheSignatureNamesWithoutFetchingTheArchive) {
    const std::string name = release_name("0.3.1");
    // "0.3.1-" is 6 characters, so `longest` is exactly kMaxVersionLength long and `too_long` is
    // one more.
    const std::string longest = "0.3.1-" + std::string(kMaxVersionLength - 6, 'a');
    const std::string too_long = longest + "a";
    struct Case {
        const char* name;
        std::string manifest_version;
        std::string url_tail;  // the archive address after the server's origin
        std::string trusted_comment;
        const char* reason;  // empty: offered
        bool other_key = false;
        bool comment_changed_after_signing = false;
    };
    const std::vector<Case> cases = {
        {"what the release tool signs", "0.3.1", "/releases/" + name, "version:0.3.1 file:" + name, ""},
        {"the longest version", longest, "/releases/" + release_name(longest),
         "version:" + longest + " file:" + release_name(longest), ""},
        {"an old genuine signature under a newer manifest", "9.9.9", "/releases/" + release_name("0.2.0"),
         "version:0.2.0 file:" + release_name("0.2.0"), "la version signée 0.2.0 n'est pas la version annoncée 9.9.9"},
        {"another key", "0.3.1", "/releases/" + name, "version:0.3.1 file:" + name, "signée par une autre clé", true},
        {"a trusted comment changed after signing", "0.3.1", "/releases/" + name, "version:0.3.1 file:" + name,
         "commentaire de confiance altéré", false, true},
        {"minisign's default comment", "0.3.1", "/releases/" + name, "timestamp:1764590400\tfile:" + name,
         "ne nomme pas « version:… file:… »"},
        {"another file signed", "0.3.1", "/releases/" + name, "version:0.3.1 file:" + release_name("0.3.0"),
         "le fichier signé"},
        {"an address whose last segment is not the file", "0.3.1", "/download?file=" + name,
         "version:0.3.1 file:" + name, "n'est pas le fichier téléchargé download"},
        {"an over-long version", too_long, "/releases/" + release_name(too_long),
         "version:" + too_long + " file:" + release_name(too_long),
         "la version annoncée dépasse 64 caractères"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const TestSigner stranger;
        const TestSigner& signer = c.other_key ? stranger : f.signer;
        const std::string archive = f.archive();
        std::string sig = signer.sign(archive, true, c.trusted_comment);
        // Edits the trusted comment inside the signature text after signing, so the signature no
        // longer covers what it says.
        if (c.comment_changed_after_signing) {
            auto at = sig.find("version:0.3.1");
            sig.replace(at, std::string_view("version:0.3.1").size(), "version:0.3.2");
        }
        // The route drops the query, so the archive sits at /download. The address's last segment,
        // "download", is not the signed file name.
        f.server.route(c.url_tail.substr(0, c.url_tail.find('?')), {200, {}, archive, {}, false});
        f.publish(c.manifest_version, f.server.url() + c.url_tail, sig);
        LogToFile log;
        auto got = f.updater().check();
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(got->has_value(), std::string_view(c.reason).empty());
        if (!std::string_view(c.reason).empty()) {
            EXPECT_NE(log.text().find("aucune mise à jour proposée : "), std::string::npos) << log.text();
            EXPECT_NE(log.text().find(c.reason), std::string::npos) << log.text();
        }
        EXPECT_EQ(f.server.seen(), std::vector<std::string>{"/latest.json"}) << "the check fetches the manifest alone";
    }
}

// A user install whose shared files go through a link is offered nothing: check logs the linked
// path and requests nothing. A kept offer is refused before any download, with the prefix and the
// link's target unchanged.
TEST(UpdaterCheck, AnInstallWhoseSharedFilesAreLinksIsOfferedNothing) {
    struct Case {
        const char* name;
        std::string link;  // relative to the prefix; made a link to a copy elsewhere
    };
    for (const Case& c : std::initializer_list<Case>{{"a moved data folder", "share"},
                                                     {"a dotfile manager's menu folder", "share/applications"},
                                                     {"a dotfile manager's menu entry",
                                                      "share/applications/com.homvale.desktop.desktop"},
                                                     {"an icon theme elsewhere", "share/icons/hicolor"}}) {
        SCOPED_TRACE(c.name);
        Fixture f;
        testing::write_file(f.prefix.path() / "share/icons/hicolor/32x32/apps/com.homvale.desktop.png", "old png");
        TempDir elsewhere("homvale-elsewhere");
        const fs::path linked = f.prefix.path() / c.link, target = elsewhere.path() / "target";
        // The real files move elsewhere and a link takes their place, so the install reads the
        // same through the link.
        fs::rename(linked, target);
        fs::create_symlink(target, linked);
        const Tree before = tree_of(f.prefix.path()), target_before = tree_of(elsewhere.path());
        f.offer(f.archive());
        LogToFile log;
        auto got = f.updater().check();
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_FALSE(got->has_value());
        // The message names the path under the canonical prefix.
        const std::string named = (fs::canonical(f.prefix.path()) / c.link).string() + " est un lien";
        EXPECT_NE(log.text().find("aucune mise à jour proposée : mise à jour refusée : " + named), std::string::npos)
            << log.text();
        EXPECT_TRUE(f.server.seen().empty()) << "an install that would be refused does not even ask";
        // An offer kept from before is refused the same way, before anything is downloaded.
        UpdateInfo info{"0.3.1", "", "", f.server.url() + "/releases/" + release_name("0.3.1"),
                        f.sign(f.archive(), "0.3.1", release_name("0.3.1"))};
        auto st = f.updater().download_and_install(info, {});
        ASSERT_FALSE(st.ok());
        EXPECT_NE(st.error().message().find(named), std::string::npos) << st.error().message();
        EXPECT_TRUE(f.server.seen().empty());
        EXPECT_EQ(tree_of(f.prefix.path()), before);
        EXPECT_EQ(tree_of(elsewhere.path()), target_before);
    }
    // A link among the user's other shared files is none of the install's business.
    Fixture f;
    TempDir elsewhere("homvale-elsewhere");
    fs::create_directories(elsewhere.path() / "fonts");
    // share/fonts is no path the archive writes, so a link there does not stop the install.
    fs::create_symlink(elsewhere.path() / "fonts", f.prefix.path() / "share/fonts");
    f.offer(f.archive());
    auto got = f.updater().check();
    ASSERT_TRUE(got.ok() && got->has_value());
    auto st = f.updater().download_and_install(**got, {});
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(f.installed(), "new program");
}

// A bound on the download's size. The signed archive's exact size passes with or without a
// Content-Length. One byte more than the bound, or a stream running past it, stops the download,
// leaving nothing in the prefix or the cache.
TEST(UpdaterInstall, ADownloadPastTheBoundStopsAndLeavesNothing) {
    struct Case {
        const char* name;
        std::size_t extra;         // bytes sent beyond the signed archive
        bool announced;            // a Content-Length of what is sent
        std::int64_t limit_delta;  // the bound, against the signed archive's size
        const char* message_part;  // empty: installed
    };
    const std::vector<Case> cases = {
        {"exactly at the bound", 0, true, 0, ""},
        {"exactly at the bound, unannounced", 0, false, 0, ""},
        {"one byte past it, announced", 0, true, -1, "dépasse la taille maximale"},
        {"one byte past it, unannounced", 0, false, -1, "dépasse la taille maximale"},
        {"an endless-looking stream past it", 8 * 1024 * 1024, false, 0, "dépasse la taille maximale"},
        {"an announced stream past it", 8 * 1024 * 1024, true, 0, "dépasse la taille maximale"},
    };
    for (const Case& c : cases) {
        for (bool kept : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (kept ? " (download)" : " (download_and_install)"));
            Fixture f;
            const Tree before = tree_of(f.prefix.path());
            const std::string archive = f.archive();
            f.server.route("/releases/" + release_name("0.3.1"),
                           {200, {}, archive + std::string(c.extra, '\0'), {}, !c.announced});
            f.publish("0.3.1", f.server.url() + "/releases/" + release_name("0.3.1"),
                      f.sign(archive, "0.3.1", release_name("0.3.1")));
            auto o = f.options(f.signer);
            // With limit_delta -1 the bound is one byte below the signed archive, so the exact
            // archive exceeds it by one.
            o.download_limit = static_cast<std::uint64_t>(static_cast<std::int64_t>(archive.size()) + c.limit_delta);
            Updater updater(o);
            auto offer = updater.check();
            ASSERT_TRUE(offer.ok() && offer->has_value());
            int started = 0;
            std::uint64_t received = 0;
            DownloadEvents ev{[&](std::optional<std::uint64_t>) { ++started; }, [&](std::uint64_t n) { received += n; },
                              {}};
            Status st;
            if (kept) {
                auto r = updater.download(**offer, ev);
                if (!r.ok()) st = r.error();
            } else {
                st = updater.download_and_install(**offer, ev);
            }
            // Never more bytes taken than the bound, whatever the server sends.
            EXPECT_LE(received, o.download_limit) << "no byte past the bound is taken";
            if (std::string_view(c.message_part).empty()) {
                ASSERT_TRUE(st.ok()) << st.error().message();
                EXPECT_EQ(received, archive.size());
                continue;
            }
            ASSERT_FALSE(st.ok());
            EXPECT_NE(st.error().message().find(c.message_part), std::string::npos) << st.error().message();
            // An announced length past the bound is refused before the start callback. An
            // unannounced one starts and stops once the bound is crossed.
            EXPECT_EQ(started, c.announced ? 0 : 1) << "an announced length past the bound is refused at once";
            EXPECT_EQ(tree_of(f.prefix.path()), before) << "no partial download left in the prefix";
            EXPECT_TRUE(!fs::exists(f.cache.path() / "mise-a-jour") || fs::is_empty(f.cache.path() / "mise-a-jour"));
        }
    }
}

// Runs a tool with no input; its exit code, and its error output into `errors` when given.
int run(std::vector<std::string> args, const fs::path& errors = {}) {
    // Builds argv before the fork. The child reads /dev/null on stdin, writes stdout there, and
    // writes stderr into `errors` when a path is given. The exit status is as in a shell, or -1 on
    // a signal.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        if (!errors.empty()) {
            int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err, 2);
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The release signing script, found from the test source folder.
const std::string kSignUpdate = std::string(HOMVALE_TESTS_DIR) + "/../scripts/sign-update";

// The release path end to end: a fresh minisign key, sign-update writing the .minisig and
// latest.json, and an updater configured with that key taking the offer and installing it.
TEST(UpdaterSignedRelease, ScriptSignUpdateWritesWhatTheUpdaterAccepts) {
    Fixture f;
    TempDir release("homvale-release");
    const fs::path secret = release.path() / "throwaway.key", pub = release.path() / "throwaway.pub";
    // A throw-away key without a password (minisign -W), made for this test only.
    ASSERT_EQ(run({"minisign", "-G", "-W", "-p", pub.string(), "-s", secret.string()}), 0) << "minisign is needed";
    const std::string archive = f.archive();
    const fs::path file = release.path() / release_name("0.3.1");
    testing::write_file(file, archive);
    ASSERT_EQ(run({kSignUpdate, "--key", secret.string(), "--url-base",
                   f.server.url() + "/releases", "--notes", "Corrections", file.string()}),
              0);
    std::string sig = testing::read_file(file.string() + ".minisig");
    // The trusted comment binds version and file in the form the updater demands.
    EXPECT_NE(sig.find("\ntrusted comment: version:0.3.1 file:homvale-desktop-0.3.1-linux-x86_64.tar\n"),
              std::string::npos)
        << sig;
    auto manifest = nlohmann::json::parse(testing::read_file(release.path() / "latest.json"));
    EXPECT_EQ(manifest["version"], "0.3.1");
    EXPECT_EQ(manifest["platforms"]["linux-x86_64"]["url"], f.server.url() + "/releases/" + release_name("0.3.1"));
    f.server.route("/latest.json", {200, {}, manifest.dump(), {}, false});
    f.server.route("/releases/" + release_name("0.3.1"), {200, {}, archive, {}, false});

    nlohmann::ordered_json conf = {{"endpoints", {f.server.url() + "/latest.json"}},
                                   {"pubkey", testing::base64(testing::read_file(pub))}};
    auto settings = read_updater_settings(conf);
    ASSERT_TRUE(settings.ok()) << settings.error().message();
    Updater updater({*settings, "0.3.0", f.server.ca_file(), f.program(), f.cache.path()});
    auto offer = updater.check();
    ASSERT_TRUE(offer.ok() && offer->has_value());
    auto st = updater.download_and_install(**offer, {});
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(f.installed(), "new program");
}

// An install over the fixture's prefix, from an archive file, as the updater runs it.
Status install_file(const Fixture& f, const std::string& archive, const update::InstallSteps& steps) {
    // Runs install_archive over the prefix as the updater does: from a file descriptor of an
    // archive on disk, under the prefix lock, which is released when `lock` leaves scope. The
    // version it records is always 0.3.1 here.
    TempDir dir("homvale-archive");
    testing::write_file(dir.path() / "a.tar", archive);
    int fd = ::open((dir.path() / "a.tar").c_str(), O_RDONLY | O_CLOEXEC);
    auto lock = update::PrefixLock::take(f.prefix.path());
    // Without the lock, no install is attempted and the lock's error is returned.
    if (!lock) return std::move(lock).error();
    Status st = update::install_archive(f.prefix.path(), fd, "0.3.1", steps);
    ::close(fd);
    return st;
}

// sign-update refuses what no copy of the updater could install: exit code 2, its message, no
// .minisig and no latest.json. Where a case names the updater's own rule, that rule must refuse
// the same input, so script and updater stay in step.
TEST(UpdaterSignedRelease, ScriptSignUpdateRefusesWhatNoCopyCanInstall) {
    Fixture f;
    TempDir keys("homvale-keys");
    const fs::path secret = keys.path() / "throwaway.key", pub = keys.path() / "throwaway.pub";
    ASSERT_EQ(run({"minisign", "-G", "-W", "-p", pub.string(), "-s", secret.string()}), 0) << "minisign is needed";
    const std::string good = f.archive();
    const std::string base = f.server.url() + "/releases";
    const std::string longest = "0.3.1-" + std::string(kMaxVersionLength - 6, 'a');
    const std::string too_long = longest + "a";
    // bytes is captured by value, so each case's predicate owns its own archive.
    auto installer_refuses = [&f](std::string bytes) {
        return std::function<bool()>([&f, bytes] { return !install_file(f, bytes, {}).ok(); });
    };
    const std::string junk(4096, 'x');
    const std::string with_link =
        testing::make_ustar({{"bin/homvale-desktop", "p", 0755, '0'}, {"share/l", "/etc/passwd", 0644, '2'}});
    const std::string outside = testing::make_ustar({{"bin/homvale-desktop", "p", 0755, '0'}, {"etc/x", "x", 0644, '0'}});
    const std::string no_program = testing::make_ustar({{"share/x", "x", 0644, '0'}});
    const std::string installer_named =
        testing::make_ustar({{"bin/homvale-desktop", "p", 0755, '0'}, {"bin/homvale-desktop.homvale-new", "q", 0755, '0'}});
    auto with_member = [](const char* path) {
        return testing::make_ustar({{"bin/homvale-desktop", "p", 0755, '0'}, {path, "x", 0644, '0'}});
    };
    const std::string backup_folder = with_member("share/x.homvale-old/readme");
    const std::string new_folder = with_member("share/d.homvale-new/f");
    const std::string journal_named = with_member("share/notes.homvale-install");
    // A version counts as refused if the trusted comment carrying it cannot be read, or if
    // compare_versions throws invalid_argument on it.
    auto version_refused = [](const std::string& v) {
        return !read_trusted_comment("version:" + v + " file:x").ok() || [&] {
            try {
                compare_versions(v, "0.3.0");
                return false;
            } catch (const std::invalid_argument&) {
                return true;
            }
        }();
    };
    struct Case {
        const char* name;
        std::string version;   // in the archive's file name
        std::string content;   // the archive's bytes
        std::string url_base;
        const char* message_part;  // empty: signed
        std::function<bool()> updater_refuses;  // the updater's own rule refuses the same
        std::uint64_t sparse_size = 0;          // the file is this large, holes only
    };
    // The sparse case grows an empty file past kMaxArchiveSize without writing data. The two
    // address cases check that archive_file_name takes the last path segment, so a query or
    // fragment cannot carry the file name.
    const std::vector<Case> cases = {
        {"the longest version", longest, good, base, "", nullptr},
        {"a leading zero in the minor number", "0.03.1", good, base, "leading zero",
         [&] { return version_refused("0.03.1"); }},
        {"a leading zero in the major number", "01.3.1", good, base, "leading zero",
         [&] { return version_refused("01.3.1"); }},
        {"a version longer than the updater reads", too_long, good, base, "longer than 64",
         [&] { return version_refused(too_long); }},
        {"a file that is not an archive", "0.3.1", junk, base, "not an update archive", installer_refuses(junk)},
        {"a link among the members", "0.3.1", with_link, base, "neither a file nor a folder", installer_refuses(with_link)},
        {"a member outside bin/ and share/", "0.3.1", outside, base, "outside bin/ and share/", installer_refuses(outside)},
        {"no program", "0.3.1", no_program, base, "is not in it", installer_refuses(no_program)},
        {"a member named like the installer's files", "0.3.1", installer_named, base,
         "named like the installer's own files", installer_refuses(installer_named)},
        {"a folder named like a backup on the way", "0.3.1", backup_folder, base, "named like the installer's own files",
         installer_refuses(backup_folder)},
        {"a folder named like a new file on the way", "0.3.1", new_folder, base, "named like the installer's own files",
         installer_refuses(new_folder)},
        {"a file named like the journal", "0.3.1", journal_named, base, "named like the installer's own files",
         installer_refuses(journal_named)},
        {"an archive past the download bound", "0.3.1", "", base, "above the updater's", nullptr, kMaxArchiveSize + 1},
        {"a query in the address", "0.3.1", good, f.server.url() + "/dl?name=", "last segment",
         [&] { return archive_file_name(f.server.url() + "/dl?name=/" + release_name("0.3.1")) != release_name("0.3.1"); }},
        {"a fragment in the address", "0.3.1", good, base + "#top", "last segment",
         [&] { return archive_file_name(base + "#top/" + release_name("0.3.1")) != release_name("0.3.1"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir release("homvale-release");
        const fs::path file = release.path() / release_name(c.version);
        testing::write_file(file, c.content);
        // Extends the file with holes, so the size check needs no data.
        if (c.sparse_size) fs::resize_file(file, c.sparse_size);
        const fs::path errors = keys.path() / "errors.txt";
        const int code = run({kSignUpdate, "--key", secret.string(), "--url-base", c.url_base, file.string()}, errors);
        const std::string said = testing::read_file(errors);
        if (std::string_view(c.message_part).empty()) {
            EXPECT_EQ(code, 0) << said;
            EXPECT_TRUE(fs::exists(release.path() / "latest.json"));
            continue;
        }
        // Exit code 2 is the script's refusal, as opposed to a crash or a missing tool.
        EXPECT_EQ(code, 2) << said;
        EXPECT_NE(said.find(c.message_part), std::string::npos) << said;
        EXPECT_FALSE(fs::exists(file.string() + ".minisig")) << "nothing signed";
        EXPECT_FALSE(fs::exists(release.path() / "latest.json")) << "no manifest written";
        if (c.updater_refuses) {
            EXPECT_TRUE(c.updater_refuses()) << "the updater applies the same rule";
        }
    }
}

// Archives that GNU tar makes from a release tree: member names are bytes, compared as the
// installer compares them, and a name in a refusal is printed with its control characters escaped.
TEST(UpdaterSignedRelease, ScriptSignUpdateReadsMemberNamesAsBytes) {
    // Archives made by GNU tar from a real release tree. Two names differing in one byte that is
    // not UTF-8 are signed and installed. Each refusal prints the name with its control characters
    // escaped, and the installer refuses the same archive.
    Fixture f;
    TempDir keys("homvale-keys");
    const fs::path secret = keys.path() / "throwaway.key", pub = keys.path() / "throwaway.pub";
    ASSERT_EQ(run({"minisign", "-G", "-W", "-p", pub.string(), "-s", secret.string()}), 0) << "minisign is needed";
    struct Case {
        const char* name;
        std::vector<std::string> files;  // beside bin/homvale-desktop
        std::string link;                // a link member, when not empty
        std::vector<std::string> packed;  // what tar is given (a file given twice is stored twice)
        const char* message_part;         // empty: signed
        std::string shown;                // the name as the refusal prints it
        std::string cut_inside;           // the archive ends inside this member
    };
    const std::string csi = "\xc2\x9b";  // the one-character control sequence introducer, in UTF-8
    const std::vector<Case> cases = {
        {"two names that are not UTF-8, differing in one byte", {"share/a\xff", "share/a\xfe"}, "", {"bin", "share"}, "",
         "", ""},
        {"a link named with an escape", {}, "share/\x1b[31mlien", {"bin", "share"}, "neither a file nor a folder",
         "share/\\x1b[31mlien", ""},
        {"a file named with an escape", {"share/\x1b[31mnote"}, "", {"bin", "share"}, "refused by the updater",
         "share/\\x1b[31mnote", ""},
        {"a folder outside, named with a control character", {"lib" + csi + "/x"}, "", {"bin", "lib" + csi},
         "outside bin/ and share/", "lib\\x9b", ""},
        {"an installer's name with a control character", {"share/" + csi + ".homvale-new"}, "", {"bin", "share"},
         "named like the installer's own files", "share/\\x9b.homvale-new", ""},
        {"a member twice, named with a control character", {"share/" + csi + "x"}, "",
         {"bin", "share/" + csi + "x", "share/" + csi + "x"}, "appears twice", "share/\\x9bx", ""},
        {"an archive cut inside a member named with a control character", {"share/" + csi + "gros"}, "",
         {"bin", "share"}, "ends inside", "share/\\x9bgros", "share/" + csi + "gros"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tree("homvale-tree"), release("homvale-release");
        testing::write_file(tree.path() / "bin/homvale-desktop", "new program");
        fs::permissions(tree.path() / "bin/homvale-desktop", fs::perms(0755));
        for (const auto& name : c.files) testing::write_file(tree.path() / name, std::string(4096, 'x'));
        if (!c.link.empty()) {
            fs::create_directories((tree.path() / c.link).parent_path());
            fs::create_symlink("homvale-desktop", tree.path() / c.link);
        }
        const fs::path file = release.path() / release_name("0.3.1");
        // ustar, the format the installer reads; --hard-dereference stores hard links as plain
        // files.
        std::vector<std::string> tar = {"tar", "--format=ustar", "--hard-dereference", "-cf",
                                        file.string(), "-C", tree.path().string()};
        tar.insert(tar.end(), c.packed.begin(), c.packed.end());
        ASSERT_EQ(run(tar), 0) << "GNU tar is needed";
        std::string archive = testing::read_file(file);
        if (!c.cut_inside.empty()) {
            // A member's name begins its ustar header, so the first hit is that member's header.
            const auto header = archive.find(c.cut_inside);
            ASSERT_NE(header, std::string::npos);
            // Keeps the 512-byte header and two 512-byte blocks of the member's 4096 bytes, so the
            // archive ends inside it.
            archive.resize(header + 512 + 1024);
            testing::write_file(file, archive);
        }
        const fs::path errors = keys.path() / "errors.txt";
        const int code =
            run({kSignUpdate, "--key", secret.string(), "--url-base", f.server.url() + "/releases", file.string()}, errors);
        const std::string said = testing::read_file(errors);
        if (std::string_view(c.message_part).empty()) {
            EXPECT_EQ(code, 0) << said;
            EXPECT_TRUE(fs::exists(release.path() / "latest.json"));
            ASSERT_TRUE(install_file(f, archive, {}).ok()) << "the installer takes it too";
            for (const auto& name : c.files) EXPECT_TRUE(fs::exists(f.prefix.path() / name)) << name;
            continue;
        }
        EXPECT_EQ(code, 2) << said;
        EXPECT_NE(said.find(c.message_part), std::string::npos) << said;
        EXPECT_NE(said.find(c.shown), std::string::npos) << said;
        // No raw control byte may appear in the error output: a C0 byte other than newline, DEL,
        // or a C1 code in UTF-8 (0xC2 then 0x80–0x9F). The mask (b & 0xe0) == 0x80 tests that
        // range, so "\xc2\x9b" is caught.
        for (std::size_t i = 0; i < said.size(); ++i) {
            const auto b = static_cast<unsigned char>(said[i]);
            const bool c1 = b == 0xc2 && i + 1 < said.size() && (static_cast<unsigned char>(said[i + 1]) & 0xe0) == 0x80;
            EXPECT_FALSE((b < 0x20 && b != '\n') || b == 0x7f || c1) << "a raw control character at " << i << ": " << said;
        }
        EXPECT_FALSE(fs::exists(file.string() + ".minisig")) << "nothing signed";
        EXPECT_FALSE(install_file(f, archive, {}).ok()) << "the installer refuses it too";
    }
}

// Each rename of a whole install is made to fail in turn. The install must report "remplacement"
// and put back exactly the old files, and the next install must give the same tree as an
// undisturbed one. Then a restoring rename fails too, and tidy_at_start must finish the undo.
TEST(UpdaterInstall, AFailureAtEachRenamePutsTheOldFilesBack) {
    // The renames of one whole install, counted.
    int renames = 0;
    Tree after;
    {
        Fixture f;
        // The first hook takes renameat's arguments and stands in for it, so every rename one
        // install makes is counted.
        update::InstallSteps count{[&](int ad, const char* a, int bd, const char* b) {
                                        ++renames;
                                        return ::renameat(ad, a, bd, b);
                                    },
                                    {}};
        ASSERT_TRUE(install_file(f, f.archive(), count).ok());
        after = tree_of(f.prefix.path());
    }
    // Three renames for this archive over this prefix; the loops below rely on that count.
    ASSERT_EQ(renames, 3);
    for (int failing = 1; failing <= renames; ++failing) {
        SCOPED_TRACE("rename " + std::to_string(failing) + " fails");
        Fixture f;
        const Tree before = tree_of(f.prefix.path());
        int n = 0;
        update::InstallSteps steps{[&](int ad, const char* a, int bd, const char* b) {
                                       if (++n == failing) {
                                           errno = EIO;
                                           return -1;
                                       }
                                       return ::renameat(ad, a, bd, b);
                                   },
                                   {}};
        auto st = install_file(f, f.archive(), steps);
        ASSERT_FALSE(st.ok());
        EXPECT_NE(st.error().message().find("remplacement"), std::string::npos) << st.error().message();
        EXPECT_EQ(tree_of(f.prefix.path()), before) << "the old files, and nothing else";
        // The next install goes through whole.
        ASSERT_TRUE(install_file(f, f.archive(), {}).ok());
        EXPECT_EQ(tree_of(f.prefix.path()), after);
    }
    // A restore that fails too: the next start carries the undo through.
    for (int failing = 1; failing <= renames; ++failing) {
        for (int restore = 1; restore <= 2; ++restore) {
            SCOPED_TRACE("rename " + std::to_string(failing) + " fails, then restore " + std::to_string(restore));
            Fixture f;
            const Tree before = tree_of(f.prefix.path());
            int n = 0;
            update::InstallSteps steps{[&](int ad, const char* a, int bd, const char* b) {
                                           ++n;
                                           // The renames after the failing one are the restores,
                                           // so failing+1 or failing+2 makes one of them fail as
                                           // well.
                                           if (n == failing || n == failing + restore) {
                                               errno = EIO;
                                               return -1;
                                           }
                                           return ::renameat(ad, a, bd, b);
                                       },
                                       {}};
            ASSERT_FALSE(install_file(f, f.archive(), steps).ok());
            f.updater().tidy_at_start();
            EXPECT_EQ(tree_of(f.prefix.path()), before);
        }
    }
}

// Installs `archive` as `version` over the fixture's prefix in a child process, which reports
// each step and waits for a go, and kills it after the step `kill_after`.
void kill_install_after(const Fixture& f, const std::string& archive, const std::string& version, int kill_after) {
    // The child takes the prefix lock and installs with a step hook that writes one byte on
    // `report`, then waits for one on `go`. The parent lets kill_after - 1 steps go on, then kills
    // the child while it waits after step kill_after, so the install stops exactly there.
    TempDir dir("homvale-archive");
    testing::write_file(dir.path() / "a.tar", archive);
    int report[2], go[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(go), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(report[0]);
        ::close(go[1]);
        int fd = ::open((dir.path() / "a.tar").c_str(), O_RDONLY);
        auto lock = update::PrefixLock::take(f.prefix.path());
        // _exit ends the child without running destructors, so its copies of the fixture's
        // TempDirs do not delete folders the parent still uses. Exit codes 3 and 4 mark a lock or
        // pipe failure.
        if (!lock) ::_exit(3);
        update::InstallSteps steps{{}, [&] {
                                       char c = 's';
                                       if (::write(report[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(4);
                                   }};
        ::_exit(update::install_archive(f.prefix.path(), fd, version, steps).ok() ? 0 : 1);
    }
    ::close(report[1]);
    ::close(go[0]);
    // With kill_after 3: report 1, go; report 2, go; report 3, no go. The child is blocked after
    // its third step when SIGKILL arrives.
    for (int seen = 0; seen < kill_after;) {
        char c;
        ASSERT_EQ(::read(report[0], &c, 1), 1);
        if (++seen < kill_after) {
            ASSERT_EQ(::write(go[1], "g", 1), 1);
        }
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(report[0]);
    ::close(go[1]);
    // The child died from the signal, not by finishing or failing.
    ASSERT_TRUE(WIFSIGNALED(status));
}

// An install killed after each of ten random steps, then started as the next program start would.
// The prefix must hold wholly the old version or wholly the new one, and the program must print
// that version.
TEST(UpdaterInstall, AnInstallKilledAtRandomPointsLeavesAWholeVersionAtTheNextStart) {
    // The program prints its version; each version has its own desktop entry and icons.
    auto version_tree = [](const std::string& v) {
        // '5' is a folder member. The program is a script printing its version, and the large
        // notes file adds steps to the install.
        std::vector<testing::TarMember> m = {{"bin", "", 0755, '5'},
                                             {"bin/homvale-desktop", "#!/bin/sh\necho " + v + "\n", 0755, '0'},
                                             {"share/applications/com.homvale.desktop.desktop", "entry " + v, 0644, '0'}};
        for (const char* size : {"32x32", "128x128", "256x256"})
            m.push_back({std::string("share/icons/hicolor/") + size + "/apps/com.homvale.desktop.png", "png " + v + size,
                         0644, '0'});
        m.push_back({"share/homvale/notes.txt", std::string(300000, v[0]), 0644, '0'});
        return m;
    };
    auto install_tree = [](const fs::path& prefix, const std::vector<testing::TarMember>& members) {
        for (const auto& m : members) {
            // Folders are made by write_file along with their files.
            if (m.type == '5') continue;
            testing::write_file(prefix / m.path, m.content);
            fs::permissions(prefix / m.path, fs::perms(m.mode));
        }
    };
    const auto old_files = version_tree("0.3.0");
    auto old_members = old_files;
    // The old install lacks the notes, so the new one adds a file and its folder.
    old_members.pop_back();  // the old version has no notes: the new one adds a file and folders
    const std::string archive = testing::make_ustar(version_tree("0.3.1"));

    // The steps of one whole install, counted, and the two trees a start may find.
    int steps_total = 0;
    Tree old_tree, new_tree;
    {
        Fixture f;
        fs::remove_all(f.prefix.path() / "share");
        install_tree(f.prefix.path(), old_members);
        old_tree = tree_of(f.prefix.path());
        ASSERT_TRUE(install_file(f, archive, {{}, [&] { ++steps_total; }}).ok());
        new_tree = tree_of(f.prefix.path());
    }
    // At least ten steps exist, so the ten shuffled points are distinct.
    ASSERT_GT(steps_total, 10);

    std::random_device rd;
    // The seed goes into each trace, so a failing run can be replayed.
    const unsigned seed = rd();
    std::mt19937 rng(seed);
    std::vector<int> points(steps_total);
    std::iota(points.begin(), points.end(), 1);
    std::shuffle(points.begin(), points.end(), rng);
    points.resize(10);
    int saw_old = 0, saw_new = 0;
    for (int kill_after : points) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", killed after step " + std::to_string(kill_after));
        Fixture f;
        fs::remove_all(f.prefix.path() / "share");
        install_tree(f.prefix.path(), old_members);
        ASSERT_NO_FATAL_FAILURE(kill_install_after(f, archive, "0.3.1", kill_after));

        // The program's start, then the program itself.
        f.updater().tidy_at_start();
        const Tree now = tree_of(f.prefix.path());
        std::string out;
        // Runs the installed program; its single output line is the version in place.
        if (FILE* p = ::popen(f.program().c_str(), "r")) {
            char buf[64];
            while (std::fgets(buf, sizeof buf, p)) out += buf;
            ::pclose(p);
        }
        if (out == "0.3.0\n") {
            ++saw_old;
            EXPECT_EQ(now, old_tree) << "wholly the old version";
        } else {
            ++saw_new;
            EXPECT_EQ(out, "0.3.1\n");
            EXPECT_EQ(now, new_tree) << "wholly the new version";
        }
    }
    EXPECT_EQ(saw_old + saw_new, 10);
}

// The files of a version as the archive holds them: the program, its menu entry and icons, and
// (from 0.3.1 on) a notes file in a folder of its own.
std::vector<testing::TarMember> version_files(const std::string& v, bool notes = true) {
    std::vector<testing::TarMember> m = {{"bin/homvale-desktop", "#!/bin/sh\necho " + v + "\n", 0755, '0'},
                                         {"share/applications/com.homvale.desktop.desktop", "entry " + v, 0644, '0'}};
    for (const char* size : {"32x32", "128x128", "256x256"})
        m.push_back({std::string("share/icons/hicolor/") + size + "/apps/com.homvale.desktop.png", "png " + v + size,
                     0644, '0'});
    if (notes) m.push_back({"share/homvale/notes.txt", "notes " + v, 0644, '0'});
    return m;
}

// Writes each member with its mode; folders come from write_file.
void write_files(const fs::path& root, const std::vector<testing::TarMember>& members) {
    for (const auto& m : members) {
        testing::write_file(root / m.path, m.content);
        fs::permissions(root / m.path, fs::perms(m.mode));
    }
}

// A user reinstalls by copying over a killed install with cp, which writes into the existing
// files. The start must keep the copied files as copied, whether they are the version being
// installed or another one, and remove only the installer's own names.
TEST(UpdaterStart, AKilledInstallThenAReinstallByCopyingLeavesTheCopiedFilesWhole) {
    const std::string archive = testing::make_ustar(version_files("0.3.1"));
    int steps_total = 0;
    {
        Fixture f;
        write_files(f.prefix.path(), version_files("0.3.0", false));
        ASSERT_TRUE(install_file(f, archive, {{}, [&] { ++steps_total; }}).ok());
    }
    // Copied over what is there with cp, which writes into the files in place (the same inodes):
    // the version the install was writing, or another one.
    for (const std::string copied : {"0.3.1", "0.3.2"}) {
        TempDir source("homvale-copied");
        write_files(source.path(), version_files(copied));
        // Every kill point except after the last step.
        for (int kill_after = 1; kill_after < steps_total; ++kill_after) {
            SCOPED_TRACE(copied + " copied by hand after a kill after step " + std::to_string(kill_after));
            Fixture f;
            write_files(f.prefix.path(), version_files("0.3.0", false));
            ASSERT_NO_FATAL_FAILURE(kill_install_after(f, archive, "0.3.1", kill_after));
            ASSERT_EQ(run({"cp", "-r", (source.path() / ".").string(), f.prefix.path().string()}), 0);
            Tree expected = tree_of(f.prefix.path());
            // The expected tree is what cp left, minus the installer's new, old and journal files,
            // with every source file as copied.
            for (auto it = expected.begin(); it != expected.end();)
                it = it->first.ends_with(update::kNewSuffix) || it->first.ends_with(update::kOldSuffix) ||
                             it->first == update::kJournalName
                         ? expected.erase(it)
                         : std::next(it);
            for (const auto& [path, content] : tree_of(source.path())) expected[path] = content;

            LogToFile log;
            f.updater().tidy_at_start();
            Tree now = tree_of(f.prefix.path());
            // The version record is left out of the comparison.
            now.erase(std::string(update::kVersionName));
            EXPECT_EQ(now, expected) << "the copied files as they were copied, and nothing of the installer's\n"
                                     << log.text();
        }
    }
}

// Leftovers of a stopped install: a download file with a random suffix, and new files beside the
// program, the menu entry and an icon. Both tidy_at_start and the next install remove them, while
// a user's file in the same folder stays.
TEST(UpdaterInstall, StraysOfAStoppedInstallGoAtTheNextInstallAndAtStart) {
    for (bool at_start : {true, false}) {
        SCOPED_TRACE(at_start ? "at start" : "at the next install");
        Fixture f;
        const Tree before = tree_of(f.prefix.path());
        const std::vector<fs::path> strays = {
            f.prefix.path() / ".homvale-update-a1B2c3",
            f.prefix.path() / "bin/homvale-desktop.homvale-new",
            f.prefix.path() / "share/applications/com.homvale.desktop.desktop.homvale-new",
            f.prefix.path() / "share/icons/hicolor/32x32/apps/com.homvale.desktop.png.homvale-new",
        };
        for (const auto& p : strays) testing::write_file(p, std::string(4096, 'x'));
        // Not the installer's: kept.
        testing::write_file(f.prefix.path() / "share/applications/other.desktop", "other");
        if (at_start) {
            f.updater().tidy_at_start();
            for (const auto& p : strays) EXPECT_FALSE(fs::exists(p)) << p;
            Tree expected = before;
            expected["share/applications/other.desktop"] = "other";
            // The icon folders, made for the stray, stay once the stray is gone.
            expected["share/icons/"] = expected["share/icons/hicolor/"] = expected["share/icons/hicolor/32x32/"] =
                expected["share/icons/hicolor/32x32/apps/"] = "";
            EXPECT_EQ(tree_of(f.prefix.path()), expected);
        } else {
            f.offer(f.archive());
            auto offer = f.updater().check();
            ASSERT_TRUE(offer.ok() && offer->has_value());
            auto st = f.updater().download_and_install(**offer, {});
            ASSERT_TRUE(st.ok()) << st.error().message();
            for (const auto& p : strays) EXPECT_FALSE(fs::exists(p)) << p;
            // The three new files and the user's other entry.
            EXPECT_EQ(f.files_in_prefix(), 4u) << "the three new files and the other entry";
        }
    }
}

// Only one install at a time per prefix. While one is held in its start callback, all of these are
// refused with kInstallBusy: a second install through the same commands, an install of the kept
// download, and one by another updater over the same prefix. The held one then completes.
TEST(UpdaterCommands, OneInstallAtATime) {
    Fixture f;
    const std::string archive = f.archive();
    f.offer(archive);
    UpdaterCommands commands(std::make_shared<const Updater>(f.options(f.signer)), "0.3.0");
    auto offer = commands.check();
    ASSERT_TRUE(offer.ok() && offer->is_object());
    const long long rid = (*offer)["rid"];
    // The archive is kept first, so `install` below has something to install.
    ASSERT_TRUE(commands.download(rid, {}).ok());

    std::promise<void> entered, release;
    auto released = release.get_future().share();
    // Holds the first install in its start callback until `release` is set; `entered` tells the
    // test it got there.
    DownloadEvents held{[&](std::optional<std::uint64_t>) {
                            entered.set_value();
                            released.wait();
                        },
                        {}, {}};
    Status first;
    std::thread t([&] { first = commands.download_and_install(rid, held); });
    entered.get_future().wait();
    // While the first one runs: the same commands, and another updater over the same prefix (as
    // a second process of the program would be).
    auto second = commands.download_and_install(rid, {});
    auto third = commands.install(rid);
    // A second Updater over the same prefix, as another running copy would have.
    auto other_info = f.updater().check();
    ASSERT_TRUE(other_info.ok() && other_info->has_value());
    auto other = f.updater().download_and_install(**other_info, {});
    release.set_value();
    t.join();
    for (const Status* st : {&second, &third, &other}) {
        ASSERT_FALSE(st->ok());
        EXPECT_EQ(st->error().message(), update::kInstallBusy);
    }
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(f.installed(), "new program");
    EXPECT_EQ(f.files_in_prefix(), 3u);
}

// Installs the updater must not replace. A program named in the system package's file list (listed
// by its canonical path) is kSystemInstall, reported as "package". A build tree, another program
// name or a system tool is kNotAnInstall, reported as "build". check offers nothing and the
// commands answer with updatedBy. download_and_install is refused, tidy_at_start leaves the prefix
// alone, and the server is never asked.
TEST(UpdaterCheck, AnInstallTheUpdaterCannotReplaceIsOfferedNothing) {
    Fixture f;
    f.offer(f.archive());
    const Tree before = tree_of(f.prefix.path());
    TempDir other;
    testing::write_file(other.path() / "build/homvale-desktop", "p");
    testing::write_file(other.path() / "bin/homvale-other", "p");
    // The system package's file list naming the program: the .deb's copy.
    testing::write_file(other.path() / "homvale-desktop.list",
                        "/.\n/usr\n" + fs::canonical(f.program()).string() + "\n/usr/share/applications\n");
    testing::write_file(other.path() / "empty.list", "");
    struct Case {
        fs::path program;
        fs::path package_list;
        std::string_view reason;
        std::string updated_by;  // what the page is told
    };
    for (const Case& c : std::initializer_list<Case>{
             {f.program(), other.path() / "homvale-desktop.list", update::kSystemInstall, "package"},
             {other.path() / "build/homvale-desktop", other.path() / "empty.list", update::kNotAnInstall, "build"},
             {other.path() / "bin/homvale-other", other.path() / "empty.list", update::kNotAnInstall, "build"},
             {"/usr/bin/env", other.path() / "empty.list", update::kNotAnInstall, "build"}}) {
        SCOPED_TRACE(c.program.string());
        // A stray that only the updater of a user install may remove.
        testing::write_file(f.prefix.path() / ".homvale-update-keep", "x");
        LogToFile log;
        auto o = f.options(f.signer);
        o.program = c.program;
        o.package_list = c.package_list;
        Updater updater(o);
        auto got = updater.check();
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_FALSE(got->has_value());
        EXPECT_NE(log.text().find("aucune mise à jour proposée : " + std::string(c.reason)), std::string::npos)
            << log.text();
        // The page learns where its updates come from instead.
        auto told = UpdaterCommands(std::make_shared<const Updater>(o), "0.3.0").check();
        ASSERT_TRUE(told.ok()) << told.error().message();
        EXPECT_EQ(*told, nlohmann::json({{"updatedBy", c.updated_by}}));
        // Nothing is installed over it on request either, and its start leaves it alone.
        UpdateInfo info{"0.3.1", "", "", f.server.url() + "/releases/" + release_name("0.3.1"), ""};
        // The offer has no signature, yet the refusal is exactly the reason above.
        auto st = updater.download_and_install(info, {});
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message(), c.reason);
        updater.tidy_at_start();
        EXPECT_TRUE(fs::exists(f.prefix.path() / ".homvale-update-keep"));
        fs::remove(f.prefix.path() / ".homvale-update-keep");
    }
    EXPECT_TRUE(f.server.seen().empty()) << "an install the updater cannot replace does not even ask";
    EXPECT_EQ(tree_of(f.prefix.path()), before);
}

// `download` keeps the verified archive in the cache's mise-a-jour folder under its release name
// and replaces nothing. `install` replaces the files, then removes the kept archive. Calling
// install before a download, or with an unknown rid, fails.
TEST(UpdaterCommands, DownloadKeepsTheArchiveAndOnlyInstallReplaces) {
    Fixture f;
    const Tree before = tree_of(f.prefix.path());
    const std::string archive = f.archive();
    f.offer(archive);
    auto updater = std::make_shared<const Updater>(f.options(f.signer));
    UpdaterCommands commands(updater, "0.3.0");
    auto offer = commands.check();
    ASSERT_TRUE(offer.ok() && offer->is_object());
    EXPECT_EQ((*offer)["version"], "0.3.1");
    EXPECT_EQ((*offer)["currentVersion"], "0.3.0");
    const long long rid = (*offer)["rid"];

    // Nothing downloaded yet, or an offer never made.
    auto early = commands.install(rid);
    ASSERT_FALSE(early.ok());
    EXPECT_NE(early.error().message().find("téléchargez-la d'abord"), std::string::npos) << early.error().message();
    auto unknown = commands.install(rid + 100);
    ASSERT_FALSE(unknown.ok());
    EXPECT_NE(unknown.error().message().find("inconnue"), std::string::npos);

    std::optional<std::uint64_t> length;
    std::uint64_t sum = 0;
    int finished = 0;
    DownloadEvents ev{[&](std::optional<std::uint64_t> l) { length = l; }, [&](std::uint64_t n) { sum += n; },
                      [&] { ++finished; }};
    ASSERT_TRUE(commands.download(rid, ev).ok());
    EXPECT_EQ(length, archive.size());
    EXPECT_EQ(sum, archive.size());
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(tree_of(f.prefix.path()), before) << "a download replaces nothing";
    const fs::path kept = f.cache.path() / "mise-a-jour" / release_name("0.3.1");
    EXPECT_EQ(testing::read_file(kept), archive);
    // Exactly one file in the folder: the kept archive.
    EXPECT_EQ(std::distance(fs::directory_iterator(kept.parent_path()), fs::directory_iterator()), 1);

    ASSERT_TRUE(commands.install(rid).ok());
    EXPECT_EQ(f.installed(), "new program");
    EXPECT_EQ(f.files_in_prefix(), 3u);
    EXPECT_FALSE(fs::exists(kept)) << "removed once installed";
    auto again = commands.install(rid);
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().message().find("téléchargez-la d'abord"), std::string::npos);
}

// A kept archive that was altered in place or removed is refused as no longer the one verified,
// and the kept file is gone afterwards. A new download of the same offer then installs.
TEST(UpdaterCommands, AKeptArchiveThatChangedOrWentIsNotInstalled) {
    for (const char* change : {"altered", "removed"}) {
        SCOPED_TRACE(change);
        Fixture f;
        const Tree before = tree_of(f.prefix.path());
        f.offer(f.archive());
        auto updater = std::make_shared<const Updater>(f.options(f.signer));
        UpdaterCommands commands(updater, "0.3.0");
        auto offer = commands.check();
        ASSERT_TRUE(offer.ok() && offer->is_object());
        const long long rid = (*offer)["rid"];
        ASSERT_TRUE(commands.download(rid, {}).ok());
        const fs::path kept = f.cache.path() / "mise-a-jour" / release_name("0.3.1");
        if (std::string_view(change) == "altered") {
            // Same size, one byte of the program changed.
            std::string bytes = testing::read_file(kept);
            // One byte changed, size unchanged.
            bytes[bytes.find("new program")] = 'N';
            testing::write_file(kept, bytes);
        } else {
            fs::remove(kept);
        }
        auto st = commands.install(rid);
        ASSERT_FALSE(st.ok());
        EXPECT_NE(st.error().message().find("n'est plus celle qui a été vérifiée"), std::string::npos)
            << st.error().message();
        EXPECT_EQ(tree_of(f.prefix.path()), before);
        EXPECT_FALSE(fs::exists(kept));
        // A new download of the same offer installs.
        ASSERT_TRUE(commands.download(rid, {}).ok());
        ASSERT_TRUE(commands.install(rid).ok());
        EXPECT_EQ(f.installed(), "new program");
    }
}

// ---------------------------------------------------------------------------------------------
// Never back, the bytes checked, the folders checked, and what the start acts on

std::string version_archive(const std::string& version) {
    // A one-member archive whose program content names the version, so installed() shows which
    // version is in place.
    return testing::make_ustar({{"bin/homvale-desktop", "program " + version, 0755, '0'}});
}

// An offer of `version`, checked and kept in the cache as the page's "download" does.
std::pair<UpdateInfo, fs::path> kept_offer(Fixture& f, const Updater& updater, const std::string& version) {
    // Returns the offer with the kept file's path. It uses EXPECT rather than ASSERT because the
    // helper returns a value.
    f.offer(version_archive(version), version);
    auto offer = updater.check();
    EXPECT_TRUE(offer.ok() && offer->has_value());
    auto kept = updater.download(**offer, {});
    EXPECT_TRUE(kept.ok()) << kept.error().message();
    return {**offer, *kept};
}

// Once 0.3.2 is installed, 0.3.1 and 0.3.2 are refused by install and by download_and_install
// without any request, and are no longer offered; 0.3.3 still goes. In the second part another
// process installs 0.3.2, and the first updater learns of it from the prefix.
TEST(UpdaterInstall, NeverGoesBackBelowTheVersionLastInstalled) {
    const std::string refusal = "n'est pas plus récente que la version installée 0.3.2";
    {
        SCOPED_TRACE("one process");
        Fixture f;
        const Updater updater = f.updater();  // runs 0.3.0, not restarted after its install
        auto [older, older_kept] = kept_offer(f, updater, "0.3.1");
        auto [newer, newer_kept] = kept_offer(f, updater, "0.3.2");
        ASSERT_TRUE(updater.install(newer, newer_kept).ok());
        EXPECT_EQ(f.installed(), "program 0.3.2");
        const auto fetched = f.server.seen().size();
        for (const UpdateInfo* info : {&older, &newer}) {
            SCOPED_TRACE(info->version);
            // The same kept file serves both offers: the refusal names the offer's version and
            // does not depend on the file.
            auto kept = updater.install(*info, older_kept);
            ASSERT_FALSE(kept.ok());
            EXPECT_NE(kept.error().message().find(info->version + " " + refusal), std::string::npos) << kept.error().message();
            auto fetched_again = updater.download_and_install(*info, {});
            ASSERT_FALSE(fetched_again.ok());
            EXPECT_NE(fetched_again.error().message().find(refusal), std::string::npos) << fetched_again.error().message();
        }
        // No request after the installs, so every refusal came before any fetch.
        EXPECT_EQ(f.server.seen().size(), fetched) << "refused before anything is fetched";
        EXPECT_EQ(f.installed(), "program 0.3.2");
        // Nor is it offered again, nor anything below it.
        for (const char* v : {"0.3.1", "0.3.2"}) {
            SCOPED_TRACE(v);
            f.offer(version_archive(v), v);
            auto offered = updater.check();
            ASSERT_TRUE(offered.ok());
            EXPECT_FALSE(offered->has_value());
        }
        // A later version still goes.
        f.offer(version_archive("0.3.3"), "0.3.3");
        auto later = updater.check();
        ASSERT_TRUE(later.ok() && later->has_value());
        ASSERT_TRUE(updater.download_and_install(**later, {}).ok());
        EXPECT_EQ(f.installed(), "program 0.3.3");
    }
    {
        SCOPED_TRACE("two processes on one prefix");
        Fixture f;
        const Updater first = f.updater();
        auto [older, older_kept] = kept_offer(f, first, "0.3.1");
        auto [newer, newer_kept] = kept_offer(f, first, "0.3.2");
        // Another copy of the program, started from the same prefix, installs the newer one.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child is a separate process with its own Updater over the same prefix; _exit keeps
        // it from running the parent's destructors.
        if (pid == 0) {
            Updater second(f.options(f.signer));
            ::_exit(second.install(newer, newer_kept).ok() ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(f.installed(), "program 0.3.2");
        auto st = first.install(older, older_kept);
        ASSERT_FALSE(st.ok());
        EXPECT_NE(st.error().message().find(refusal), std::string::npos) << st.error().message();
        EXPECT_EQ(f.installed(), "program 0.3.2");
    }
}

// The archive file the install is about to read: the kept download, or the download beside
// the install.
fs::path archive_being_installed(const Fixture& f, const fs::path& kept) {
    // The kept download if there is one; otherwise the download file that download_and_install
    // made in the prefix, named with kDownloadPrefix.
    if (!kept.empty()) return kept;
    for (auto& e : fs::directory_iterator(f.prefix.path()))
        if (e.path().filename().string().rfind(update::kDownloadPrefix, 0) == 0) return e.path();
    return {};
}

// Once the archive is checked, another writer changes the program's bytes in the archive file in
// place. The install must still put in the bytes it checked, for a kept download and for
// download_and_install alike.
TEST(UpdaterInstall, InstallsTheBytesItCheckedWhateverIsWrittenInThePlaceOfTheFile) {
    for (bool from_kept : {true, false}) {
        SCOPED_TRACE(from_kept ? "install of a kept download" : "download_and_install");
        Fixture f;
        const std::string archive = f.archive();
        f.offer(archive);
        const Updater updater = f.updater();
        auto offer = updater.check();
        ASSERT_TRUE(offer.ok() && offer->has_value());
        fs::path kept;
        if (from_kept) {
            auto k = updater.download(**offer, {});
            ASSERT_TRUE(k.ok()) << k.error().message();
            kept = *k;
        }
        // Once the archive is checked, another process writes in place over the program's bytes.
        bool written = false;
        update::InstallSteps steps{{}, [&] {
                                       // Writes only once, whatever the number of steps.
                                       if (written) return;
                                       fs::path file = archive_being_installed(f, kept);
                                       ASSERT_FALSE(file.empty());
                                       int fd = ::open(file.c_str(), O_WRONLY);
                                       ASSERT_GE(fd, 0);
                                       // Eleven bytes, the length of "new program", so the file's
                                       // size does not change.
                                       const std::string evil = "EVILprogram";
                                       ASSERT_EQ(::pwrite(fd, evil.data(), evil.size(),
                                                          static_cast<off_t>(archive.find("new program"))),
                                                 static_cast<ssize_t>(evil.size()));
                                       ::close(fd);
                                       written = true;
                                   }};
        auto st = from_kept ? updater.install(**offer, kept, steps) : updater.download_and_install(**offer, {}, steps);
        ASSERT_TRUE(written);
        ASSERT_TRUE(st.ok()) << st.error().message();
        EXPECT_EQ(f.installed(), "new program");
    }
}

// At the first step the folder is moved aside and a link to an outside folder takes its place. The
// install fails naming the replaced folder and writes nothing outside. The old files end up back
// in the moved folder it had checked, and no journal is left.
TEST(UpdaterInstall, AFolderSwappedForALinkAfterItsCheckIsNotFollowed) {
    for (const char* folder : {"share/applications", "bin"}) {
        SCOPED_TRACE(folder);
        Fixture f;
        TempDir outside("homvale-outside");
        const fs::path swapped = f.prefix.path() / folder, moved = swapped.string() + "-moved";
        const Tree before = tree_of(swapped);
        bool swapped_once = false;
        update::InstallSteps steps{{}, [&] {
                                       if (swapped_once) return;
                                       fs::rename(swapped, moved);
                                       fs::create_directory_symlink(outside.path(), swapped);
                                       swapped_once = true;
                                   }};
        auto st = install_file(f, f.archive(), steps);
        ASSERT_TRUE(swapped_once);
        ASSERT_FALSE(st.ok());
        EXPECT_NE(st.error().message().find("a été remplacé pendant l'installation"), std::string::npos)
            << st.error().message();
        EXPECT_TRUE(fs::is_empty(outside.path())) << "nothing written through the link";
        EXPECT_EQ(tree_of(moved), before) << "the old files back in the folder that was checked";
        EXPECT_FALSE(fs::exists(f.prefix.path() / std::string(update::kJournalName)));
    }
}

// Members whose names end like the installer's new, old or journal files, or begin like its
// download file, are refused with "chemin refusé", files and folders alike, and nothing changes.
TEST(UpdaterInstall, MembersNamedLikeTheInstallersFilesAreRefused) {
    for (const testing::TarMember& odd : std::initializer_list<testing::TarMember>{
             {"bin/homvale-desktop.homvale-new", "other program", 0755, '0'},
             {"share/applications/com.homvale.desktop.desktop.homvale-old", "x", 0644, '0'},
             {"share/.homvale-install", "x", 0644, '0'},
             {"share/homvale/notes.homvale-install", "x", 0644, '0'},
             {"bin/.homvale-update-a1B2c3", "x", 0644, '0'},
             {"share/homvale.homvale-new", "", 0755, '5'},
             {"share/homvale.homvale-old/notes.txt", "x", 0644, '0'}}) {
        SCOPED_TRACE(odd.path);
        Fixture f;
        const Tree before = tree_of(f.prefix.path());
        auto st = install_file(f, testing::make_ustar({{"bin/homvale-desktop", "new program", 0755, '0'}, odd}), {});
        ASSERT_FALSE(st.ok());
        EXPECT_NE(st.error().message().find("chemin refusé"), std::string::npos) << st.error().message();
        EXPECT_EQ(tree_of(f.prefix.path()), before);
    }
}

// A journal the installer cannot have written is set aside under kSetAsideName, and nothing it
// names is moved. The usual strays beside the program and the entry are removed unless they are
// links, nothing outside changes, the log says so, and the next install goes through.
TEST(UpdaterStart, AJournalTheInstallerCannotHaveWrittenIsSetAsideNothingItNamesMovesAndTheStraysGo) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& prefix, const fs::path& outside)> arrange;
        std::string journal;  // after the header line
    };
    const std::string program_new = "bin/homvale-desktop.homvale-new";
    const std::string entry = "share/applications/com.homvale.desktop.desktop";
    // Each journal breaks one rule: a path outside bin/ and share/, a path climbing out, or one
    // through a link. Others: a backup planted before "ready" or beside a new file, a backup that
    // is a link, or a backup for an added file. The rest: the program not last, an unknown line,
    // contents of an unnamed file, an entry after the contents.
    const std::vector<Case> cases = {
        {"an added file outside bin/ and share/",
         [&](const fs::path& p, const fs::path&) {
             testing::write_file(p / "etc/settings", "mine");
             testing::write_file(p / program_new, "half");
         },
         "v 0.3.1\nn etc/settings\nr bin/homvale-desktop\nready\n"},
        {"a path that leaves the prefix",
         [&](const fs::path& p, const fs::path&) { testing::write_file(p / program_new, "half"); },
         "v 0.3.1\nn share/../../victim\nr bin/homvale-desktop\nready\n"},
        {"an added file through a link",
         [&](const fs::path& p, const fs::path& outside) {
             testing::write_file(outside / "victim.desktop", "mine");
             fs::create_directory_symlink(outside, p / "share/links");
             testing::write_file(p / program_new, "half");
         },
         "v 0.3.1\nn share/links/victim.desktop\nr bin/homvale-desktop\nready\n"},
        {"a planted backup before ready",
         [&](const fs::path& p, const fs::path&) { testing::write_file(p / (entry + ".homvale-old"), "planted"); },
         "v 0.3.1\nr " + entry + "\nr bin/homvale-desktop\n"},
        {"a planted backup beside a new file",
         [&](const fs::path& p, const fs::path&) {
             testing::write_file(p / (entry + ".homvale-old"), "planted");
             testing::write_file(p / (entry + ".homvale-new"), "new entry");
             testing::write_file(p / program_new, "half");
         },
         "v 0.3.1\nr " + entry + "\nr bin/homvale-desktop\nready\n"},
        {"a backup that is a link",
         [&](const fs::path& p, const fs::path& outside) {
             testing::write_file(outside / "elsewhere", "mine");
             fs::create_symlink(outside / "elsewhere", p / (entry + ".homvale-old"));
         },
         "v 0.3.1\nr " + entry + "\nr bin/homvale-desktop\nready\n"},
        {"a backup for an added file",
         [&](const fs::path& p, const fs::path&) {
             testing::write_file(p / "share/homvale/notes.txt.homvale-old", "planted");
         },
         "v 0.3.1\nn share/homvale/notes.txt\nr bin/homvale-desktop\nready\n"},
        {"a ready journal without the program last",
         [&](const fs::path& p, const fs::path&) { testing::write_file(p / (entry + ".homvale-new"), "x"); },
         "v 0.3.1\nr " + entry + "\nready\n"},
        {"an unknown line", [&](const fs::path&, const fs::path&) {}, "v 0.3.1\nx bin/homvale-desktop\n"},
        {"the content of a file it does not name",
         [&](const fs::path& p, const fs::path&) { testing::write_file(p / (entry + ".homvale-new"), "x"); },
         "v 0.3.1\nr bin/homvale-desktop\nf " + std::string(64, 'a') + " " + entry + "\n"},
        {"an entry after the contents",
         [&](const fs::path& p, const fs::path&) { testing::write_file(p / (entry + ".homvale-new"), "x"); },
         "v 0.3.1\nr " + entry + "\nf " + std::string(64, 'a') + " " + entry + "\nr bin/homvale-desktop\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        TempDir outside("homvale-outside");
        c.arrange(f.prefix.path(), outside.path());
        // Every journal starts with the same header line.
        testing::write_file(f.prefix.path() / std::string(update::kJournalName), "homvale-install 1\n" + c.journal);
        Tree expected = tree_of(f.prefix.path());
        const Tree outside_before = tree_of(outside.path());
        // The journal moves, content and all, to the set-aside name.
        expected[std::string(update::kSetAsideName)] = expected[std::string(update::kJournalName)];
        expected.erase(std::string(update::kJournalName));
        // The strays beside the program's files go at once, as after any stopped install; a link is
        // no stray.
        for (const std::string& stray : {program_new, entry + ".homvale-new", entry + ".homvale-old"})
            if (auto it = expected.find(stray); it != expected.end() && !it->second.starts_with("-> ")) expected.erase(it);
        LogToFile log;
        f.updater().tidy_at_start();
        EXPECT_EQ(tree_of(f.prefix.path()), expected) << "the journal moved aside, the strays gone, nothing else";
        EXPECT_EQ(tree_of(outside.path()), outside_before);
        EXPECT_NE(log.text().find("journal de mise à jour refusé"), std::string::npos) << log.text();
        // The next install is not held up by it.
        fs::remove_all(f.prefix.path() / "share/links");
        // The link folder and the half-written program are cleared first, so the next install is
        // judged on its own.
        fs::remove(f.prefix.path() / program_new);
        ASSERT_TRUE(install_file(f, f.archive(), {}).ok());
        EXPECT_EQ(f.installed(), "new program");
    }
}

// The start's tidy of the download cache. An archive that a running copy keeps stays. With no copy
// running, regular files go while folders and links stay. A cache folder that is a link is not
// followed, and a later download refuses to keep anything through it.
TEST(UpdaterStart, TheCacheTidyRemovesOnlyRegularFilesThatNoRunningCopyKeeps) {
    {
        SCOPED_TRACE("another copy keeps an archive");
        Fixture f;
        const Updater running = f.updater();
        auto [info, kept] = kept_offer(f, running, "0.3.1");
        // Another copy starts while `running` still keeps its archive.
        f.updater().tidy_at_start();  // a second copy starts
        EXPECT_TRUE(fs::exists(kept));
        ASSERT_TRUE(running.install(info, kept).ok());
        EXPECT_EQ(f.installed(), "program 0.3.1");
    }
    {
        SCOPED_TRACE("no copy runs");
        Fixture f;
        const fs::path folder = f.cache.path() / "mise-a-jour";
        {
            // Destroyed at the end of this block, so no running copy keeps the archive.
            const Updater gone = f.updater();
            kept_offer(f, gone, "0.3.1");
        }
        testing::write_file(folder / ".telechargement-a1B2c3", "cut short");
        TempDir outside("homvale-outside");
        testing::write_file(outside.path() / "mine", "mine");
        fs::create_directory(folder / "sub");
        testing::write_file(folder / "sub/inner", "x");
        fs::create_symlink(outside.path() / "mine", folder / "link");
        f.updater().tidy_at_start();
        // The kept archive and the cut-short download are gone; the folder, its file and the link
        // are untouched.
        EXPECT_EQ(tree_of(folder), (Tree{{"sub/", ""}, {"sub/inner", "x"}, {"link", "-> " + (outside.path() / "mine").string()}}));
        EXPECT_EQ(testing::read_file(outside.path() / "mine"), "mine");
    }
    {
        SCOPED_TRACE("a cache folder that is a link");
        Fixture f;
        TempDir outside("homvale-outside");
        testing::write_file(outside.path() / release_name("0.3.0"), "an earlier archive");
        fs::create_directory_symlink(outside.path(), f.cache.path() / "mise-a-jour");
        const Tree outside_before = tree_of(outside.path());
        f.updater().tidy_at_start();
        EXPECT_EQ(tree_of(outside.path()), outside_before) << "not followed";
        f.offer(f.archive());
        auto offer = f.updater().check();
        ASSERT_TRUE(offer.ok() && offer->has_value());
        auto kept = f.updater().download(**offer, {});
        ASSERT_FALSE(kept.ok());
        // The refusal names the link.
        EXPECT_NE(kept.error().message().find("est un lien"), std::string::npos) << kept.error().message();
        EXPECT_EQ(tree_of(outside.path()), outside_before) << "nothing kept through it";
    }
}

// Runs `call` on a thread; true when it returns within a second. A call held at one of the FIFOs
// is let go (each opened at both ends, then closed) so that a fault fails the test, not the run.
bool returns_within_a_second(const std::function<void()>& call, const std::vector<fs::path>& fifos) {
    // Runs call on a thread and waits one second for it. Then, every 50 ms until the call returns,
    // it opens each FIFO at both ends, which frees an open blocked on it. After 200 tries, about
    // ten seconds, the run aborts. Returns whether the call finished within the first second.
    std::promise<void> done;
    auto returned = done.get_future();
    std::thread t([&] {
        call();
        done.set_value();
    });
    const bool in_time = returned.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    ::signal(SIGPIPE, SIG_IGN);  // a writer let go writes to a FIFO nobody reads any more
    for (int tries = 0; returned.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++tries) {
        if (tries == 200) std::abort();
        for (const auto& p : fifos)
            if (int fd = ::open(p.c_str(), O_RDWR | O_NONBLOCK); fd >= 0) ::close(fd);
    }
    t.join();
    return in_time;
}

// The kind of the name itself: symlink_status does not follow a link.
bool fifo_at(const fs::path& p) {
    std::error_code ec;
    return fs::is_fifo(fs::symlink_status(p, ec));
}

// A FIFO at the journal's name, the record's, or the record's temporary name, met at start, check,
// download_and_install or install of a kept download. No call waits on it, the journal FIFO is set
// aside with a log line, and a record FIFO is ignored at check. An install still finishes and
// writes its record.
TEST(UpdaterStart, AFifoAtAnInstallerNameHoldsUpNothing) {
    const std::string journal(update::kJournalName), record(update::kVersionName),
        record_temp = record + std::string(update::kNewSuffix);
    for (const std::string& name : {journal, record, record_temp}) {
        for (const char* at : {"start", "check", "download_and_install", "install of a kept download"}) {
            SCOPED_TRACE(name + " at " + at);
            Fixture f;
            f.offer(f.archive());
            const Updater updater = f.updater();
            std::optional<std::pair<UpdateInfo, fs::path>> kept;
            if (std::string_view(at) == "install of a kept download") {
                auto offer = updater.check();
                ASSERT_TRUE(offer.ok() && offer->has_value());
                auto file = updater.download(**offer, {});
                ASSERT_TRUE(file.ok()) << file.error().message();
                kept.emplace(**offer, *file);
            }
            const fs::path fifo = f.prefix.path() / name;
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            LogToFile log;
            Status st;
            bool offered = false;
            // The set-aside name is released too, since the journal FIFO may be moved there.
            ASSERT_TRUE(returns_within_a_second(
                [&] {
                    const std::string_view what = at;
                    if (what == "start") {
                        updater.tidy_at_start();
                    } else if (what == "check") {
                        auto got = updater.check();
                        if (!got.ok()) st = got.error();
                        else offered = got->has_value();
                    } else if (kept) {
                        st = updater.install(kept->first, kept->second);
                    } else {
                        auto offer = updater.check();
                        if (!offer.ok()) st = offer.error();
                        else if (offer->has_value()) st = updater.download_and_install(**offer, {});
                    }
                },
                {fifo, f.prefix.path() / std::string(update::kSetAsideName)}));
            ASSERT_TRUE(st.ok()) << st.error().message();
            if (std::string_view(at) == "check") {
                EXPECT_TRUE(offered);
            }
            // At every point but a check, the journal FIFO ends up at the set-aside name.
            if (name == journal && std::string_view(at) != "check") {
                EXPECT_TRUE(fifo_at(f.prefix.path() / std::string(update::kSetAsideName))) << "set aside";
                EXPECT_NE(log.text().find("journal de mise à jour refusé (ce n'est pas un fichier lisible)"),
                          std::string::npos)
                    << log.text();
            }
            if (name == record && std::string_view(at) == "check") {
                EXPECT_NE(log.text().find("ignorée : ce n'est pas un fichier ordinaire lisible"), std::string::npos)
                    << log.text();
            }
            // Whatever the call, the install goes through and leaves its record.
            if (std::string_view(at) == "start" || std::string_view(at) == "check") {
                auto offer = updater.check();
                ASSERT_TRUE(offer.ok() && offer->has_value());
                ASSERT_TRUE(returns_within_a_second([&] { st = updater.download_and_install(**offer, {}); }, {fifo}));
                ASSERT_TRUE(st.ok()) << st.error().message();
            }
            EXPECT_EQ(f.installed(), "new program");
            EXPECT_EQ(update::installed_version(f.prefix.path()), "0.3.1");
            EXPECT_FALSE(fs::exists(f.prefix.path() / journal));
            EXPECT_FALSE(fs::exists(f.prefix.path() / record_temp));
        }
    }
}

// When the set-aside name is taken by a folder or a file, or two names are taken, the journal goes
// to the next free numbered name. The taken names are left untouched, and an install still goes
// through.
TEST(UpdaterStart, ATakenSetAsideNameIsLeftAsItIsAndHoldsUpNoInstall) {
    const std::string aside(update::kSetAsideName);
    struct Case {
        const char* name;
        Tree taken;  // what is at the set-aside names before the start
        std::string moved_to;  // where the journal goes
    };
    const std::vector<Case> cases = {
        {"a folder with a file in it", {{aside + "/", ""}, {aside + "/mine", "mine"}}, aside + ".2"},
        {"a file", {{aside, "an earlier journal set aside"}}, aside + ".2"},
        {"a file, and a file at the next name", {{aside, "first"}, {aside + ".2", "second"}}, aside + ".3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        for (const auto& [rel, content] : c.taken) {
            if (rel.back() == '/') fs::create_directories(f.prefix.path() / rel);
            else testing::write_file(f.prefix.path() / rel, content);
        }
        // A journal that the installer cannot have written.
        const fs::path journal = f.prefix.path() / std::string(update::kJournalName);
        ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
        LogToFile log;
        f.updater().tidy_at_start();
        EXPECT_TRUE(fifo_at(f.prefix.path() / c.moved_to)) << "set aside under a free name";
        EXPECT_FALSE(fs::exists(fs::symlink_status(journal)));
        EXPECT_NE(log.text().find("mis de côté sous " + (f.prefix.path() / c.moved_to).string()), std::string::npos)
            << log.text();
        for (const auto& [rel, content] : c.taken) {
            if (rel.back() == '/') {
                EXPECT_TRUE(fs::is_directory(f.prefix.path() / rel)) << rel;
            } else {
                EXPECT_EQ(testing::read_file(f.prefix.path() / rel), content) << "not replaced";
            }
        }
        f.offer(f.archive());
        auto offer = f.updater().check();
        ASSERT_TRUE(offer.ok() && offer->has_value());
        auto st = f.updater().download_and_install(**offer, {});
        ASSERT_TRUE(st.ok()) << st.error().message();
        EXPECT_EQ(f.installed(), "new program");
    }
}

// A FIFO in place of a kept download is refused at once, as no longer the verified archive, with
// no wait for a writer; a new download then installs.
TEST(UpdaterInstall, AFifoAtAKeptDownloadsPathIsAnsweredAtOnce) {
    Fixture f;
    const Tree before = tree_of(f.prefix.path());
    const Updater updater = f.updater();
    auto [info, kept] = kept_offer(f, updater, "0.3.1");
    fs::remove(kept);
    ASSERT_EQ(::mkfifo(kept.c_str(), 0600), 0);
    Status st;
    ASSERT_TRUE(returns_within_a_second([&] { st = updater.install(info, kept); }, {kept})) << "no wait for a writer";
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find("n'est plus celle qui a été vérifiée"), std::string::npos) << st.error().message();
    EXPECT_EQ(tree_of(f.prefix.path()), before);
    // Downloaded again, it installs.
    auto again = updater.download(info, {});
    ASSERT_TRUE(again.ok()) << again.error().message();
    ASSERT_TRUE(updater.install(info, *again).ok());
    EXPECT_EQ(f.installed(), "program 0.3.1");
}

// The names under `root` that only an unfinished install leaves.
std::vector<std::string> installer_leftovers(const fs::path& root) {
    // Collects journal, new, old and download files anywhere under the root.
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        const std::string name = e.path().filename().string();
        if (name == update::kJournalName || name.ends_with(update::kNewSuffix) || name.ends_with(update::kOldSuffix) ||
            name.starts_with(update::kDownloadPrefix))
            out.push_back(e.path().lexically_relative(root).string());
    }
    return out;
}

// A user's folder at the record's name or its temporary name is set aside under ".rejected",
// numbered when that name is taken too. The record is still written, no installer name is left,
// and later installs keep the record.
TEST(UpdaterInstall, ARecordThatCannotBeWrittenHoldsUpNothing) {
    const std::string record(update::kVersionName), record_temp = record + std::string(update::kNewSuffix);
    struct Case {
        const char* name;
        std::vector<std::string> folders;  // made in the prefix, each with a file of the user's in it
        std::optional<std::string> recorded;  // what the record says after the install
        std::vector<std::string> kept_at;  // where each folder is afterwards
    };
    // With the record's name and "record.rejected" both taken, the record's folder goes to
    // ".rejected.2" and the existing ".rejected" stays where it is.
    for (const Case& c : std::initializer_list<Case>{
             {"a folder at the record's name", {record}, "0.3.1", {record + ".rejected"}},
             {"a folder at its temporary name", {record_temp}, "0.3.1", {record_temp + ".rejected"}},
             {"a folder at the record's name and at its set-aside name", {record, record + ".rejected"}, "0.3.1",
              {record + ".rejected.2", record + ".rejected"}},
             {"a folder at its temporary name and at two set-aside names",
              {record_temp, record_temp + ".rejected", record_temp + ".rejected.2"},
              "0.3.1",
              {record_temp + ".rejected.3", record_temp + ".rejected", record_temp + ".rejected.2"}}}) {
        SCOPED_TRACE(c.name);
        Fixture f;
        for (const auto& folder : c.folders) testing::write_file(f.prefix.path() / folder / "inside/mine", folder);
        f.offer(f.archive());
        LogToFile log;
        auto offer = f.updater().check();
        ASSERT_TRUE(offer.ok() && offer->has_value());
        auto st = f.updater().download_and_install(**offer, {});
        ASSERT_TRUE(st.ok()) << st.error().message();
        EXPECT_EQ(f.installed(), "new program");
        EXPECT_EQ(installer_leftovers(f.prefix.path()), std::vector<std::string>{}) << "the install finished";
        f.updater().tidy_at_start();  // the next start
        EXPECT_EQ(installer_leftovers(f.prefix.path()), std::vector<std::string>{});
        EXPECT_EQ(log.text().find("nettoyage reporté"), std::string::npos) << log.text();
        EXPECT_EQ(update::installed_version(f.prefix.path()), c.recorded);
        // The user's files are kept, set aside or where they were.
        for (std::size_t i = 0; i < c.folders.size(); ++i)
            EXPECT_EQ(testing::read_file(f.prefix.path() / c.kept_at[i] / "inside/mine"), c.folders[i]);
        if (c.recorded) {
            EXPECT_NE(log.text().find("n'est pas un fichier ordinaire : mis de côté sous"), std::string::npos) << log.text();
        } else {
            EXPECT_NE(log.text().find("la version installée n'est pas notée"), std::string::npos) << log.text();
        }
        // A later install goes through.
        f.offer(version_archive("0.3.2"), "0.3.2");
        auto later = f.updater().check();
        ASSERT_TRUE(later.ok() && later->has_value());
        auto again = f.updater().download_and_install(**later, {});
        ASSERT_TRUE(again.ok()) << again.error().message();
        EXPECT_EQ(f.installed(), "program 0.3.2");
        EXPECT_EQ(installer_leftovers(f.prefix.path()), std::vector<std::string>{});
        EXPECT_EQ(update::installed_version(f.prefix.path()), c.recorded ? std::optional<std::string>("0.3.2") : std::nullopt);
    }
}

// The record of an installed version counts only for the program file it was written for. Once
// that file is replaced by hand, the record no longer holds 0.3.1 back. A bare record from an
// earlier build counts while the program is untouched since, but not once the program changed
// after it.
TEST(UpdaterCheck, TheRecordCountsOnlyForTheProgramItWasWrittenFor) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> after_install;  // after the updater installed 0.3.2
        bool offered;  // 0.3.1, above the running 0.3.0
    };
    const fs::path record = update::kVersionName;
    const std::vector<Case> cases = {
        {"the program the updater installed", [](Fixture&) {}, false},
        {"the program replaced by hand", [](Fixture& f) { testing::write_file(f.program(), "program 0.3.0 by hand"); },
         true},
        {"a record of an earlier build, the program untouched since",
         [&](Fixture& f) { testing::write_file(f.prefix.path() / record, "0.3.2\n"); }, false},
        {"a record of an earlier build, the program changed after it",
         [&](Fixture& f) {
             testing::write_file(f.prefix.path() / record, "0.3.2\n");
             // The record is made an hour older than the program, so the program looks changed
             // after it.
             fs::last_write_time(f.prefix.path() / record, fs::last_write_time(f.program()) - std::chrono::hours(1));
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.offer(version_archive("0.3.2"), "0.3.2");
        auto newer = f.updater().check();
        ASSERT_TRUE(newer.ok() && newer->has_value());
        ASSERT_TRUE(f.updater().download_and_install(**newer, {}).ok());
        c.after_install(f);
        f.offer(version_archive("0.3.1"), "0.3.1");
        LogToFile log;
        auto got = f.updater().check();
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(got->has_value(), c.offered);
        const std::string ignored = "version installée notée 0.3.2 ignorée : " +
                                    (fs::canonical(f.prefix.path()) / "bin/homvale-desktop").string() +
                                    " n'est plus le programme pour lequel elle a été notée";
        EXPECT_EQ(log.text().find(ignored) != std::string::npos, c.offered) << log.text();
        if (!c.offered) {
            EXPECT_NE(log.text().find("n'est pas plus récente que la version installée 0.3.2"), std::string::npos)
                << log.text();
        }
    }
}

// scripts/install-user in a tree whose set-up and build fail when called, build/ being the
// build here, as a user reinstalls the build after an update.
struct ReinstallByHand {
    // scripts/install-user is copied into a tree whose setup and build scripts fail if called,
    // with build/ a link to this build's folder. into() reinstalls that build over a prefix with
    // --no-build.
    TempDir tree{"homvale-tree"};
    ReinstallByHand() {
        fs::create_directories(tree.path() / "scripts");
        fs::copy_file(std::string(HOMVALE_TESTS_DIR) + "/../scripts/install-user", tree.path() / "scripts/install-user");
        for (const char* stub : {"setup", "build"}) {
            testing::write_file(tree.path() / "scripts" / stub, "#!/bin/sh\necho \"$0 must not run\" >&2\nexit 1\n");
            fs::permissions(tree.path() / "scripts" / stub, fs::perms(0755));
        }
        fs::create_directory_symlink(HOMVALE_BINARY_DIR, tree.path() / "build");
    }
    void into(const fs::path& prefix) const {
        const fs::path errors = tree.path() / "errors.txt";
        ASSERT_EQ(run({(tree.path() / "scripts/install-user").string(), "--no-build", "--prefix", prefix.string()}, errors), 0)
            << testing::read_file(errors);
    }
};

// After the updater installed 99.0.0, 98.0.0 is withheld. Reinstalling the build with install-user
// records the build's version, and 98.0.0, above it, is then offered and installs.
TEST(UpdaterCheck, AReinstallByScriptInstallUserLetsTheUpdatesAboveItThrough) {
    const ReinstallByHand reinstall;
    Fixture f;
    const std::string built = HOMVALE_VERSION;
    // The updater installed a version far above the build's, and recorded it.
    f.offer(version_archive("99.0.0"), "99.0.0");
    const Updater updater(f.options(f.signer, built));
    auto far = updater.check();
    ASSERT_TRUE(far.ok() && far->has_value());
    ASSERT_TRUE(updater.download_and_install(**far, {}).ok());
    f.offer(version_archive("98.0.0"), "98.0.0");
    auto below = updater.check();
    ASSERT_TRUE(below.ok());
    EXPECT_FALSE(below->has_value()) << "never below what the updater installed";

    ASSERT_NO_FATAL_FAILURE(reinstall.into(f.prefix.path()));
    EXPECT_EQ(update::installed_version(f.prefix.path()), built) << "the record names the reinstalled build";
    auto offered = updater.check();
    ASSERT_TRUE(offered.ok()) << offered.error().message();
    ASSERT_TRUE(offered->has_value()) << "a version above the installed one is offered";
    EXPECT_EQ((*offered)->version, "98.0.0");
    ASSERT_TRUE(updater.download_and_install(**offered, {}).ok());
    EXPECT_EQ(f.installed(), "program 98.0.0");
}

TEST(UpdaterCheck, UntilTheRestartNothingBelowTheInstalledVersionWhateverBecameOfTheProgramFile) {
    const ReinstallByHand reinstall;
    const std::string built = HOMVALE_VERSION;
    struct Case {
        const char* name;
        std::function<void(const Fixture&, const fs::path& scratch)> change;
    };
    const std::vector<Case> cases = {
        {"touched, as a restore that loses the times",
         [](const Fixture& f, const fs::path&) { ASSERT_EQ(run({"touch", f.program().string()}), 0); }},
        {"copied over with cp without -p",
         [](const Fixture& f, const fs::path& scratch) {
             ASSERT_EQ(run({"cp", f.program().string(), (scratch / "copy").string()}), 0);
             ASSERT_EQ(run({"cp", (scratch / "copy").string(), f.program().string()}), 0);
         }},
        {"round-tripped through tar, to whole seconds",
         [](const Fixture& f, const fs::path& scratch) {
             const std::string tar = (scratch / "prefix.tar").string();
             ASSERT_EQ(run({"tar", "-C", f.prefix.path().string(), "-cf", tar, "bin/homvale-desktop"}), 0);
             ASSERT_EQ(run({"tar", "-C", f.prefix.path().string(), "-xf", tar}), 0);
             struct stat st {};
             ASSERT_EQ(::stat(f.program().c_str(), &st), 0);
             // tar keeps whole seconds, so the nanoseconds come back as zero.
             EXPECT_EQ(st.st_mtim.tv_nsec, 0);
         }},
        {"one byte more, as strip changes it",
         [](const Fixture& f, const fs::path&) {
             std::ofstream(f.program(), std::ios::app | std::ios::binary) << '\n';
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        TempDir scratch("homvale-scratch");
        const Updater updater(f.options(f.signer, built));  // not restarted after its install
        auto [below, below_kept] = kept_offer(f, updater, "99.0.1");
        f.offer(version_archive("99.0.2"), "99.0.2");
        auto installed = updater.check();
        ASSERT_TRUE(installed.ok() && installed->has_value());
        ASSERT_TRUE(updater.download_and_install(**installed, {}).ok());
        ASSERT_NO_FATAL_FAILURE(c.change(f, scratch.path()));

        f.offer(version_archive("99.0.1"), "99.0.1");
        auto offered = updater.check();
        ASSERT_TRUE(offered.ok()) << offered.error().message();
        EXPECT_FALSE(offered->has_value()) << "nothing below the version in place is offered";
        auto st = updater.install(below, below_kept);
        ASSERT_FALSE(st.ok());
        EXPECT_NE(st.error().message().find("n'est pas plus récente que la version installée 99.0.2"), std::string::npos)
            << st.error().message();
        EXPECT_EQ(f.installed().rfind("program 99.0.2", 0), 0u) << f.installed();

        // A newer one still installs.
        f.offer(version_archive("99.0.3"), "99.0.3");
        auto above = updater.check();
        ASSERT_TRUE(above.ok() && above->has_value());
        ASSERT_TRUE(updater.download_and_install(**above, {}).ok());
        EXPECT_EQ(f.installed(), "program 99.0.3");

        // An older build reinstalled by hand gets the updates above it.
        ASSERT_NO_FATAL_FAILURE(reinstall.into(f.prefix.path()));
        f.offer(version_archive("99.0.1"), "99.0.1");
        auto after_reinstall = updater.check();
        ASSERT_TRUE(after_reinstall.ok() && after_reinstall->has_value());
        ASSERT_TRUE(updater.download_and_install(**after_reinstall, {}).ok());
        EXPECT_EQ(f.installed(), "program 99.0.1");
    }
}

// An install killed just before its finish leaves the new program and the journal. The start
// finishes it and records 99.0.0, unless the build was reinstalled by hand meanwhile; then the log
// says so and the record names the build.
TEST(UpdaterStart, AFinishAtStartRecordsTheVersionOnlyForTheProgramItsInstallWrote) {
    const ReinstallByHand reinstall;
    const std::string built = HOMVALE_VERSION;
    const std::string archive = version_archive("99.0.0");
    // The steps of one whole install: the program's rename is the last but the finish.
    int steps_total = 0;
    {
        Fixture f;
        ASSERT_TRUE(install_file(f, archive, {{}, [&] { ++steps_total; }}).ok());
    }
    for (bool reinstalled : {false, true}) {
        SCOPED_TRACE(reinstalled ? "reinstalled by hand before the start" : "nothing done before the start");
        Fixture f;
        // steps_total - 1 kills the install after the program's rename and before the finish.
        ASSERT_NO_FATAL_FAILURE(kill_install_after(f, archive, "99.0.0", steps_total - 1));
        ASSERT_EQ(f.installed(), "program 99.0.0");
        ASSERT_TRUE(fs::exists(f.prefix.path() / std::string(update::kJournalName)));
        if (reinstalled) {
            ASSERT_NO_FATAL_FAILURE(reinstall.into(f.prefix.path()));
        }
        // The start of a copy of the build.
        const Updater started(f.options(f.signer, built));
        {
            LogToFile log;
            started.tidy_at_start();
            EXPECT_EQ(log.text().find("le programme en place n'est pas celui que l'installation a écrit") !=
                          std::string::npos,
                      reinstalled)
                << log.text();
        }
        EXPECT_EQ(installer_leftovers(f.prefix.path()), std::vector<std::string>{});
        EXPECT_EQ(update::installed_version(f.prefix.path()), reinstalled ? built : "99.0.0");
        f.offer(version_archive("98.0.0"), "98.0.0");
        auto got = started.check();
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(got->has_value(), reinstalled) << "withheld only below the version the install put in place";
    }
}

}  // namespace
}  // namespace homvale::shell::plugins
