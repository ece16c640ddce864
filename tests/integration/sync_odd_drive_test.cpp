// Whole passes against drives that are not Apache: one that stores names differing only in case
// as one item, one without ETags, one whose downloads carry no length (and may come short), one
// that holds names too long for the local file system.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "state/state_db.hpp"
#include "support/odd_dav_server.hpp"
#include "support/pass_recorder.hpp"
#include "support/temp_dir.hpp"
#include "sync/events.hpp"
#include "sync/owner.hpp"
#include "sync/pass.hpp"
#include "webdav/client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace homvale;
using namespace homvale::sync;
using homvale::testing::OddDavServer;
using homvale::testing::PassRecorder;
using homvale::testing::read_file;
using homvale::testing::TempDir;
using homvale::testing::write_file;
using ::testing::Contains;
using ::testing::Not;

class odd_drive {
public:
    explicit odd_drive(OddDavServer::Habits habits) : dav(habits) {
        fs::create_directories(root());
        auto c = webdav::webdav_client_new(dav.url(), "marie", "jeton");
        EXPECT_TRUE(c.ok());
        client = *c;
        EXPECT_TRUE(webdav::webdav_mkcol(client, "/Z").ok());
        auto db = state::state_db_open(tmp.path() / "state.db");
        EXPECT_TRUE(db.ok());
        ctx.client = client;
        ctx.root = root();
        ctx.zone = "/Z";
        ctx.device_name = "Poste";
        ctx.owner = Owner{"marie", client.base_url, "/Z", short_sha256_hex("jeton")};
        ctx.db = *db;
        ctx.events = events;
    }

    fs::path root() const { return tmp.path() / "root"; }

    // Another client's write on the drive.
    void put_remote(const std::string& key, const std::string& content) {
        const fs::path f = tmp.path() / "upload";
        write_file(f, content);
        auto s = webdav::webdav_put_file(client, key, f);
        ASSERT_TRUE(s.ok()) << s.error().message();
    }
    std::optional<std::string> get_remote(const std::string& key) {
        std::string body;
        auto r = webdav::webdav_get(client, key, [&](std::string_view c) -> Status {
            body.append(c);
            return {};
        });
        if (!r.ok()) return std::nullopt;
        return body;
    }

    Result<SyncSummary> pass() {
        mark = dav.requests().size();
        return sync_pass_core(ctx);
    }
    std::vector<std::string> requests() const {
        auto all = dav.requests();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
    }
    std::set<std::string> row_keys() const {
        std::set<std::string> out;
        auto rows = state::state_db_rows(ctx.db);
        for (auto& r : *rows) out.insert(r.path);
        return out;
    }

    OddDavServer dav;
    TempDir tmp;
    webdav::WebDavClient client;
    std::shared_ptr<PassRecorder> events = std::make_shared<PassRecorder>();
    PassContext ctx;
    std::size_t mark = 0;
};

TEST(sync_odd_drive, two_local_names_one_drive_item_lose_nothing) {
    odd_drive d({.case_insensitive = true});
    write_file(d.root() / "Rapport.txt", "grand R");
    write_file(d.root() / "rapport.txt", "petit r");
    for (int round = 0; round < 3; ++round) {
        if (round == 2) {  // a restart: the count of passes that left it is in the file
            d.ctx.db.reset();
            d.ctx.db = *state::state_db_open(d.tmp.path() / "state.db");
        }
        auto s = d.pass();
        // Refused on every pass: the third in a row names it.
        if (round < 2) {
            ASSERT_TRUE(s.ok()) << s.error().message();
        } else {
            ASSERT_FALSE(s.ok());
            EXPECT_THAT(s.error().message(),
                        ::testing::MatchesRegex("/Z/[Rr]apport\\.txt : nom déjà pris sur le drive \\(peut-être sous "
                                                "une autre casse\\) \\(3 passes de suite\\)"));
        }
        EXPECT_THAT(d.requests(), Not(Contains(::testing::StartsWith("DELETE"))));
        EXPECT_EQ(read_file(d.root() / "Rapport.txt"), "grand R");
        EXPECT_EQ(read_file(d.root() / "rapport.txt"), "petit r");
        // One of the two was sent first; the other's upload is refused every pass.
        auto on_drive = d.get_remote("/Z/rapport.txt");
        ASSERT_TRUE(on_drive);
        EXPECT_TRUE(*on_drive == "grand R" || *on_drive == "petit r") << *on_drive;
        EXPECT_EQ(d.row_keys().size(), 1u);
        const auto reqs = d.requests();
        EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(),
                                [](const std::string& r) { return r.starts_with("PUT ") && r.ends_with(" 412"); }),
                  1);
    }
}

TEST(sync_odd_drive, without_etags_the_entry_is_read_again_before_a_write) {
    odd_drive d({.no_etag = true});
    write_file(d.root() / "f.txt", "v0");
    write_file(d.root() / "g.txt", "g0");
    ASSERT_TRUE(d.pass().ok());

    // Nobody else wrote: the writes go through after a fresh look.
    write_file(d.root() / "f.txt", "v1 local");
    fs::remove(d.root() / "g.txt");
    auto s = d.pass();
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->uploaded, 1u);
    EXPECT_EQ(s->pushed, 1u);
    EXPECT_EQ(d.get_remote("/Z/f.txt"), "v1 local");
    EXPECT_EQ(d.get_remote("/Z/g.txt"), std::nullopt);

    // Another client writes between the listing and our PUT: no PUT is sent.
    write_file(d.root() / "f.txt", "v2 local, longer");
    fs::create_directories(d.root() / "n");
    d.events->on_activity = [&](const SyncActivity& a) {
        if (a.path == "/Z/n") d.put_remote("/Z/f.txt", "v2 from another client");
    };
    s = d.pass();
    d.events->on_activity = nullptr;
    ASSERT_TRUE(s.ok()) << s.error().message();
    // The other client's PUT, then our fresh look, and no PUT of ours.
    EXPECT_THAT(d.requests(), ::testing::ElementsAre("PROPFIND /Z 207", "MKCOL /Z/n 201", "PUT /Z/f.txt 204",
                                                     "PROPFIND /Z/f.txt 207"));
    EXPECT_EQ(d.get_remote("/Z/f.txt"), "v2 from another client");
    auto next = d.pass();
    ASSERT_TRUE(next.ok()) << next.error().message();
    ASSERT_EQ(next->conflicts.size(), 1u);
    EXPECT_EQ(read_file(d.root() / "f.txt"), "v2 from another client");
    EXPECT_EQ(read_file(d.root() / next->conflicts[0]), "v2 local, longer");
}

TEST(sync_odd_drive, a_download_without_length_is_taken_only_when_it_is_whole) {
    {
        odd_drive d({.no_length = true});
        d.put_remote("/Z/entier.txt", "tout le contenu");
        auto s = d.pass();
        ASSERT_TRUE(s.ok()) << s.error().message();
        EXPECT_EQ(s->downloaded, 1u);
        EXPECT_EQ(read_file(d.root() / "entier.txt"), "tout le contenu");
    }
    odd_drive d({.no_length = true, .short_bodies = true});
    write_file(d.root() / "doc.txt", "version locale");
    ASSERT_TRUE(d.pass().ok());  // sent up; downloads are what come short
    const auto rows_before = *state::state_db_rows(d.ctx.db);
    d.put_remote("/Z/doc.txt", "version du drive, plus longue");
    d.put_remote("/Z/neuf.txt", "nouveau");
    for (int round = 0; round < 2; ++round) {
        auto s = d.pass();
        ASSERT_TRUE(s.ok()) << s.error().message();
        EXPECT_EQ(s->downloaded, 0u);
        EXPECT_EQ(read_file(d.root() / "doc.txt"), "version locale");
        EXPECT_FALSE(fs::exists(d.root() / "neuf.txt"));
        EXPECT_EQ(*state::state_db_rows(d.ctx.db), rows_before);
        for (const auto& e : fs::directory_iterator(d.root()))
            EXPECT_THAT(e.path().filename().string(), Not(::testing::EndsWith(".homvale-part")));
    }
}

TEST(sync_odd_drive, names_too_long_for_the_local_file_system_are_skipped) {
    odd_drive d({});
    const std::string fits(250, 'a');       // fits, but not with the partial-file suffix
    const std::string too_long(300, 'b');
    ASSERT_TRUE(webdav::webdav_mkcol(d.client, "/Z/" + too_long).ok());
    d.put_remote("/Z/" + fits, "long mais possible");
    d.put_remote("/Z/" + too_long + ".txt", "trop long");
    d.put_remote("/Z/" + too_long + "/dedans.txt", "sous un dossier trop long");
    d.put_remote("/Z/court.txt", "court");
    for (int round = 0; round < 2; ++round) {
        // The rest of the plan is carried out; the pass then ends naming the first refused name.
        auto s = d.pass();
        ASSERT_FALSE(s.ok());
        EXPECT_THAT(s.error().message(), ::testing::StartsWith("/Z/" + too_long));
        // The folder, the file below it and the file beside it.
        EXPECT_THAT(s.error().message(),
                    ::testing::EndsWith(" : nom refusé par le système de fichiers local (et 2 autres éléments en échec)"));
        EXPECT_THAT(d.requests(), Not(Contains(::testing::StartsWith("DELETE"))));
    }
    EXPECT_EQ(read_file(d.root() / fits), "long mais possible");
    EXPECT_EQ(read_file(d.root() / "court.txt"), "court");
    EXPECT_EQ(d.row_keys(), (std::set<std::string>{"/Z/" + fits, "/Z/court.txt"}));
    EXPECT_EQ(d.get_remote("/Z/" + too_long + ".txt"), "trop long");
    EXPECT_EQ(d.get_remote("/Z/" + too_long + "/dedans.txt"), "sous un dossier trop long");
}

}  // namespace
