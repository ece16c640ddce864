// Whole passes against the real Apache drive and a real state database: both trees, the rows,
// the requests the server saw, the events and the summary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "state/state_db.hpp"
#include "support/file_tree.hpp"
#include "support/pass_recorder.hpp"
#include "support/temp_dir.hpp"
#include "support/webdav_server.hpp"
#include "sync/events.hpp"
#include "sync/owner.hpp"
#include "sync/pass.hpp"
#include "webdav/client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace homvale;
using namespace homvale::sync;
using homvale::testing::PassRecorder;
using homvale::testing::RcloneDavServer;
using homvale::testing::read_file;
using homvale::testing::TempDir;
using homvale::testing::tree_of;
using homvale::testing::WebDavServer;
using homvale::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

[[maybe_unused]] void set_mtime(const fs::path& p, std::int64_t secs) {
    timeval tv[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
    ASSERT_EQ(::lutimes(p.c_str(), tv), 0);
}

// Takes a WebDAV write lock on a drive file for the life of the test, as another client would.
long lock_remote(const std::string& url) {
    CURL* c = curl_easy_init();
    const std::string body =
        "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
        "<D:locktype><D:write/></D:locktype><D:owner>autre</D:owner></D:lockinfo>";
    curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/xml");
    h = curl_slist_append(h, "Timeout: Second-600");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "LOCK");
    curl_easy_setopt(c, CURLOPT_USERNAME, WebDavServer::kUser);
    curl_easy_setopt(c, CURLOPT_PASSWORD, WebDavServer::kPassword);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(h);
    curl_easy_cleanup(c);
    return status;
}

// Every scenario runs against a drive served at "/" and one served under a path of its own.
class sync_scenario : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        fs::create_directories(dav.root() / "Z");
        dav.fix_ownership();
        fs::create_directories(root());
        auto db = state::state_db_open(tmp.path() / "state.db");
        ASSERT_TRUE(db.ok());
        auto client = webdav::webdav_client_new(dav.drive_url(), WebDavServer::kUser, WebDavServer::kPassword);
        ASSERT_TRUE(client.ok());
        ctx.client = *client;
        ctx.root = root();
        ctx.zone = "/Z";
        ctx.device_name = "Poste: Ana";
        ctx.owner = Owner{WebDavServer::kUser, client->base_url, "/Z", short_sha256_hex(WebDavServer::kPassword)};
        ctx.db = *db;
        ctx.events = events;
    }

    fs::path root() const { return tmp.path() / "root"; }
    fs::path drive() const { return dav.root() / "Z"; }

    void put_remote(const std::string& rel, const std::string& content) {
        write_file(drive() / rel, content);
        dav.fix_ownership();
    }

    std::string settled_log() const { return dav.settled_access_log(); }

    Result<SyncSummary> pass() {
        log_mark_ = settled_log().size();
        events->activities.clear();
        events->progresses.clear();
        return sync_pass_core(ctx);
    }

    // The requests of the last pass, "METHOD /path status".
    std::vector<std::string> requests() const {
        std::string all = settled_log().substr(log_mark_);
        std::vector<std::string> out;
        std::istringstream in(all);
        const std::string base = dav.base_path();
        for (std::string line; std::getline(in, line);) {
            // "METHOD /base/Z/a 200" reads as "METHOD /Z/a 200".
            const auto sp = line.find(' ');
            if (!base.empty() && sp != std::string::npos && line.compare(sp + 1, base.size(), base) == 0)
                line.erase(sp + 1, base.size());
            out.push_back(line);
        }
        return out;
    }
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const auto& r : requests()) out.push_back(r.substr(0, r.find(' ')));
        return out;
    }

    std::map<std::string, state::StateRow> rows() const {
        auto all = state::state_db_rows(ctx.db);
        EXPECT_TRUE(all.ok());
        std::map<std::string, state::StateRow> out;
        for (auto& r : *all) out[r.path] = r;
        return out;
    }
    std::set<std::string> row_keys() const {
        std::set<std::string> out;
        for (const auto& [k, _] : rows()) out.insert(k);
        return out;
    }

    WebDavServer dav{GetParam()};
    TempDir tmp;
    std::shared_ptr<PassRecorder> events = std::make_shared<PassRecorder>();
    PassContext ctx;
    std::size_t log_mark_ = 0;
};

const std::string kCopy = "\\(conflit [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}h[0-9]{2} Poste- Ana";

TEST_P(sync_scenario, first_pass_then_a_pass_with_nothing_to_do) {
    put_remote("a.txt", "remote a");
    put_remote("sub/b.txt", "remote b");
    put_remote("both.txt", "remote both");
    write_file(root() / "c.txt", "local c");
    write_file(root() / "both.txt", "local both");
    write_file(root() / "new/d.txt", "local d");

    auto s = pass();
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->downloaded, 3u);  // a, b and the drive's both.txt
    EXPECT_EQ(s->uploaded, 2u);
    ASSERT_EQ(s->conflicts.size(), 1u);
    const std::string copy = s->conflicts[0];
    EXPECT_THAT(copy, MatchesRegex("both " + kCopy + "\\)\\.txt"));

    const std::map<std::string, std::string> want = {
        {"a.txt", "remote a"}, {"sub/", ""},           {"sub/b.txt", "remote b"}, {"both.txt", "remote both"},
        {copy, "local both"},  {"c.txt", "local c"},   {"new/", ""},              {"new/d.txt", "local d"}};
    EXPECT_EQ(tree_of(root()), want);
    EXPECT_EQ(tree_of(drive()), want);
    EXPECT_EQ(row_keys(), (std::set<std::string>{"/Z/a.txt", "/Z/sub", "/Z/sub/b.txt", "/Z/both.txt", "/Z/" + copy,
                                                 "/Z/c.txt", "/Z/new", "/Z/new/d.txt"}));
    const auto r = rows().at("/Z/c.txt");
    EXPECT_EQ(r.local_size, 7);
    EXPECT_EQ(r.remote_size, 7);
    EXPECT_TRUE(r.remote_mtime.has_value());
    struct stat st{};
    ASSERT_EQ(::stat((root() / "c.txt").c_str(), &st), 0);
    EXPECT_EQ(r.local_mtime, st.st_mtim.tv_sec);
    EXPECT_THAT(events->activities,
                UnorderedElementsAre("downloaded /Z/a.txt", "downloaded /Z/sub/b.txt", "conflict /Z/both.txt",
                                     "uploaded /Z/c.txt", "folder /Z/sub", "folder /Z/new", "uploaded /Z/new/d.txt"));
    EXPECT_TRUE(fs::exists(root() / ".homvale-owner"));
    EXPECT_FALSE(fs::exists(drive() / ".homvale-owner"));

    auto again = pass();
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(*again, SyncSummary{});
    EXPECT_THAT(methods(), ::testing::Each(std::string("PROPFIND")));
    EXPECT_EQ(methods().size(), 3u);  // the zone, sub and new
    EXPECT_TRUE(events->activities.empty());
}

TEST_P(sync_scenario, local_rename_into_a_new_folder_is_sent_as_a_move) {
    put_remote("a.txt", "contenu a");
    ASSERT_TRUE(pass().ok());
    fs::create_directories(root() / "rangé");
    fs::rename(root() / "a.txt", root() / "rangé" / "a.txt");

    auto s = pass();
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->moved, 1u);
    EXPECT_EQ(s->uploaded, 0u);
    EXPECT_EQ(s->pushed, 0u);
    EXPECT_THAT(methods(), ::testing::Contains("MOVE"));
    EXPECT_THAT(methods(), ::testing::Not(::testing::Contains("PUT")));
    EXPECT_EQ(tree_of(drive()), (std::map<std::string, std::string>{{"rangé/", ""}, {"rangé/a.txt", "contenu a"}}));
    EXPECT_EQ(row_keys(), (std::set<std::string>{"/Z/rangé", "/Z/rangé/a.txt"}));
    EXPECT_THAT(events->activities, UnorderedElementsAre("folder /Z/rangé", "moved /Z/rangé/a.txt"));

    ASSERT_TRUE(pass().ok());
    EXPECT_THAT(methods(), ::testing::Each(std::string("PROPFIND")));
}

TEST_P(sync_scenario, remote_rename_removes_the_old_name_and_fetches_the_new) {
    put_remote("x.txt", "xx");
    ASSERT_TRUE(pass().ok());
    fs::rename(drive() / "x.txt", drive() / "y.txt");
    auto s = pass();
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->removed, 1u);
    EXPECT_EQ(s->downloaded, 1u);
    EXPECT_EQ(tree_of(root()), (std::map<std::string, std::string>{{"y.txt", "xx"}}));
    EXPECT_EQ(row_keys(), (std::set<std::string>{"/Z/y.txt"}));
    EXPECT_THAT(events->activities, UnorderedElementsAre("removed /Z/x.txt", "downloaded /Z/y.txt"));
}

TEST_P(sync_scenario, two_conflicts_on_one_file_within_a_minute_keep_both_copies) {
    put_remote("f.txt", "v0");
    ASSERT_TRUE(pass().ok());
    std::vector<std::string> copies;
    for (int round = 1; round <= 2; ++round) {
        put_remote("f.txt", "drive v" + std::to_string(round) + std::string(static_cast<std::size_t>(round), '!'));
        write_file(root() / "f.txt", "local v" + std::to_string(round));
        auto s = pass();
        ASSERT_TRUE(s.ok()) << s.error().message();
        ASSERT_EQ(s->conflicts.size(), 1u);
        EXPECT_EQ(s->downloaded, 1u);
        EXPECT_EQ(s->uploaded, 0u);
        EXPECT_THAT(events->activities, ElementsAre("conflict /Z/f.txt"));
        copies.push_back(s->conflicts[0]);
    }
    ASSERT_NE(copies[0], copies[1]);
    // Same minute: the second copy carries a counter instead of replacing the first.
    if (copies[0].substr(0, 30) == copies[1].substr(0, 30)) {
        EXPECT_THAT(copies[1], HasSubstr("Poste- Ana 2)"));
    }
    const std::map<std::string, std::string> want = {
        {"f.txt", "drive v2!!"}, {copies[0], "local v1"}, {copies[1], "local v2"}};
    EXPECT_EQ(tree_of(root()), want);
    EXPECT_EQ(tree_of(drive()), want);
}

TEST_P(sync_scenario, folder_deleted_on_the_drive_with_a_local_change_below_is_sent_again) {
    put_remote("d/f1.txt", "one");
    put_remote("d/f2.txt", "two");
    ASSERT_TRUE(pass().ok());
    fs::remove_all(drive() / "d");
    write_file(root() / "d" / "f1.txt", "one, edited");

    auto s = pass();
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->uploaded, 1u);
    EXPECT_EQ(s->removed, 1u);
    EXPECT_EQ(tree_of(root()), (std::map<std::string, std::string>{{"d/", ""}, {"d/f1.txt", "one, edited"}}));
    EXPECT_EQ(tree_of(drive()), tree_of(root()));
    EXPECT_EQ(row_keys(), (std::set<std::string>{"/Z/d", "/Z/d/f1.txt"}));
    const auto reqs = requests();
    auto at = [&](const std::string& prefix) {
        return std::find_if(reqs.begin(), reqs.end(), [&](const std::string& r) { return r.rfind(prefix, 0) == 0; }) -
               reqs.begin();
    };
    EXPECT_LT(at("MKCOL /Z/d "), at("PUT /Z/d/f1.txt "));
}

TEST_P(sync_scenario, a_file_the_drive_has_locked_is_left_for_the_next_pass) {
    put_remote("l.txt", "l0");
    put_remote("m.txt", "m0");
    ASSERT_TRUE(pass().ok());
    const auto before = rows().at("/Z/l.txt");
    ASSERT_EQ(lock_remote(dav.drive_url() + "/Z/l.txt"), 200);
    write_file(root() / "l.txt", "l1 local");
    write_file(root() / "m.txt", "m1 local");

    auto s = pass();
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->analysing, 1u);
    EXPECT_EQ(s->uploaded, 1u);
    EXPECT_THAT(requests(), ::testing::Contains("PUT /Z/l.txt 423"));
    EXPECT_EQ(read_file(drive() / "l.txt"), "l0");
    EXPECT_EQ(read_file(drive() / "m.txt"), "m1 local");
    EXPECT_EQ(rows().at("/Z/l.txt"), before);
    EXPECT_THAT(events->activities, ElementsAre("uploaded /Z/m.txt"));
}

TEST_P(sync_scenario, names_that_need_encoding_travel_both_ways) {
    put_remote("dossier à/é t#%?;&[].txt", "distant");
    write_file(root() / "x+y #2 100%.txt", "local");
    auto s = pass();
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->downloaded, 1u);
    EXPECT_EQ(s->uploaded, 1u);
    EXPECT_EQ(tree_of(root()), tree_of(drive()));
    EXPECT_EQ(read_file(root() / "dossier à" / "é t#%?;&[].txt"), "distant");
    EXPECT_EQ(read_file(drive() / "x+y #2 100%.txt"), "local");
    ASSERT_TRUE(pass().ok());
    EXPECT_THAT(methods(), ::testing::Each(std::string("PROPFIND")));
}

TEST_P(sync_scenario, ignored_names_stay_where_they_are) {
    write_file(root() / ".DS_Store", "l");
    write_file(root() / "~$rapport.docx", "l");
    write_file(root() / "avis.pdf.homvale-part", "l");
    put_remote("Thumbs.db", "r");
    put_remote("._meta/inside.txt", "r");
    put_remote(".homvale-x", "r");
    auto s = pass();
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(*s, SyncSummary{});
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(tree_of(drive()).size(), 4u);
    // A partial file is never sent; under the pass's lock it can only be a leftover, and goes.
    EXPECT_EQ(tree_of(root()), (std::map<std::string, std::string>{{".DS_Store", "l"}, {"~$rapport.docx", "l"}}));
    EXPECT_EQ(methods().size(), 1u);  // the drive folder "._meta" is not listed
}

TEST_P(sync_scenario, links_inside_the_folder_are_never_followed) {
    const fs::path outside = tmp.path() / "outside";
    write_file(outside / "secret.txt", "à moi");
    fs::create_symlink(outside, root() / "vers-dehors");
    fs::create_symlink(outside / "secret.txt", root() / "lien.txt");
    put_remote("vers-dehors/piege.txt", "r");
    put_remote("lien.txt", "r");

    auto s = pass();
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(*s, SyncSummary{});
    EXPECT_EQ(tree_of(outside), (std::map<std::string, std::string>{{"secret.txt", "à moi"}}));
    EXPECT_EQ(tree_of(drive()),
              (std::map<std::string, std::string>{{"vers-dehors/", ""}, {"vers-dehors/piege.txt", "r"}, {"lien.txt", "r"}}));
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(fs::is_symlink(root() / "lien.txt"));
}

TEST_P(sync_scenario, a_file_changed_after_the_walk_is_not_replaced) {
    put_remote("g.txt", "g0");
    ASSERT_TRUE(pass().ok());
    put_remote("g.txt", "g1 from the drive");
    put_remote("n/nouveau.txt", "n");
    // Folder steps run before file items: the user edits g.txt while the pass is under way.
    events->on_activity = [&](const SyncActivity& a) {
        if (a.path == "/Z/n") write_file(root() / "g.txt", "edited meanwhile");
    };
    auto s = pass();
    events->on_activity = nullptr;
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(read_file(root() / "g.txt"), "edited meanwhile");
    EXPECT_EQ(s->downloaded, 1u);  // n/nouveau.txt only
    EXPECT_THAT(requests(), ::testing::Not(::testing::Contains("GET /Z/g.txt 200")));

    auto next = pass();
    ASSERT_TRUE(next.ok());
    ASSERT_EQ(next->conflicts.size(), 1u);
    EXPECT_EQ(read_file(root() / next->conflicts[0]), "edited meanwhile");
    EXPECT_EQ(read_file(root() / "g.txt"), "g1 from the drive");
}

TEST_P(sync_scenario, a_zone_gone_from_the_drive_pauses_the_pass) {
    put_remote("a.txt", "a");
    ASSERT_TRUE(pass().ok());
    fs::remove_all(drive());
    const auto local_before = tree_of(root());
    const auto rows_before = row_keys();
    auto s = pass();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(),
              "Zone distante introuvable : /Z. La synchronisation est en pause tant qu'elle n'est pas de retour.");
    EXPECT_EQ(tree_of(root()), local_before);
    EXPECT_EQ(row_keys(), rows_before);
    EXPECT_THAT(methods(), ElementsAre("PROPFIND"));
}

TEST_P(sync_scenario, an_emptied_local_folder_pauses_the_pass) {
    put_remote("a.txt", "a");
    ASSERT_TRUE(pass().ok());
    fs::remove_all(root());
    fs::create_directories(root());  // an empty mount point
    auto s = pass();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "Dossier local introuvable : " + root().string() +
                                    ". La synchronisation est en pause tant qu'il n'est pas de retour.");
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(fs::is_empty(root()));
    EXPECT_EQ(read_file(drive() / "a.txt"), "a");
}

TEST_P(sync_scenario, old_files_and_kind_clashes_settle_after_one_pass) {
    write_file(root() / "ancien.txt", "1969");
    set_mtime(root() / "ancien.txt", -86400 * 200);
    write_file(root() / "k", "a file here");
    put_remote("k/child.txt", "a folder there");
    auto s = pass();
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->uploaded, 1u);
    EXPECT_EQ(read_file(root() / "k"), "a file here");
    EXPECT_EQ(read_file(drive() / "ancien.txt"), "1969");
    auto again = pass();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, SyncSummary{});
    EXPECT_THAT(methods(), ::testing::Each(std::string("PROPFIND")));
}

TEST_P(sync_scenario, a_refused_move_is_sent_in_full_but_never_over_another_clients_file) {
    put_remote("a.txt", "contenu a");
    ASSERT_TRUE(pass().ok());
    fs::create_directories(root() / "neuf");
    fs::rename(root() / "a.txt", root() / "neuf" / "b.txt");
    // Another client puts a file at the target once the folder exists: the MOVE (no overwrite)
    // is refused, and the full upload must not replace that file either.
    events->on_activity = [&](const SyncActivity& a) {
        if (a.path == "/Z/neuf") put_remote("neuf/b.txt", "autre");
    };
    auto s = pass();
    events->on_activity = nullptr;
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->moved, 0u);
    EXPECT_THAT(requests(), ::testing::IsSupersetOf({"MOVE /Z/a.txt 412", "PUT /Z/neuf/b.txt 412"}));
    EXPECT_THAT(requests(), ::testing::Not(::testing::Contains("DELETE /Z/a.txt 204")));
    EXPECT_EQ(read_file(drive() / "neuf" / "b.txt"), "autre");
    EXPECT_EQ(read_file(drive() / "a.txt"), "contenu a");
    EXPECT_TRUE(rows().count("/Z/a.txt"));

    // The next pass sees two files at one name: the local one is set aside, nothing is lost.
    auto next = pass();
    ASSERT_TRUE(next.ok()) << next.error().message();
    ASSERT_EQ(next->conflicts.size(), 1u);
    EXPECT_EQ(read_file(root() / "neuf" / "b.txt"), "autre");
    EXPECT_EQ(read_file(root() / "neuf" / next->conflicts[0]), "contenu a");
    EXPECT_EQ(read_file(drive() / "neuf" / next->conflicts[0]), "contenu a");
}

TEST_P(sync_scenario, a_refused_move_is_sent_in_full) {
    put_remote("a.txt", "contenu a");
    ASSERT_TRUE(pass().ok());
    fs::create_directories(root() / "neuf");
    fs::rename(root() / "a.txt", root() / "neuf" / "b.txt");
    // A lock on the source makes the drive refuse the MOVE; the target is free.
    ASSERT_EQ(lock_remote(dav.drive_url() + "/Z/a.txt"), 200);
    auto s = pass();
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->moved, 0u);
    EXPECT_THAT(requests(), ::testing::Contains("MOVE /Z/a.txt 423"));
    EXPECT_THAT(requests(), ::testing::Contains("PUT /Z/neuf/b.txt 201"));
    EXPECT_EQ(read_file(drive() / "neuf" / "b.txt"), "contenu a");
    EXPECT_THAT(events->activities, UnorderedElementsAre("folder /Z/neuf", "uploaded /Z/neuf/b.txt"));
}

TEST_P(sync_scenario, a_refused_move_between_letter_cases_is_left_as_it_is) {
    put_remote("note.txt", "contenu");
    ASSERT_TRUE(pass().ok());
    fs::create_directories(root() / "n");
    fs::rename(root() / "note.txt", root() / "Note.txt");
    events->on_activity = [&](const SyncActivity& a) {
        if (a.path == "/Z/n") put_remote("Note.txt", "autre");
    };
    auto s = pass();
    events->on_activity = nullptr;
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_THAT(requests(), ::testing::Contains("MOVE /Z/note.txt 412"));
    for (const auto& m : methods()) EXPECT_TRUE(m != "PUT" && m != "DELETE") << m;
    EXPECT_EQ(read_file(drive() / "note.txt"), "contenu");
    EXPECT_EQ(read_file(drive() / "Note.txt"), "autre");
    EXPECT_EQ(read_file(root() / "Note.txt"), "contenu");
}

// Another client writes on the drive between our listing and our request (once the pass has
// created the folder n, before any file item): its content is never replaced or deleted unseen.
TEST_P(sync_scenario, writes_are_refused_when_another_client_changed_the_drive_since_the_listing) {
    put_remote("edit.txt", "v0");
    put_remote("gone.txt", "g0");
    ASSERT_TRUE(pass().ok());
    const auto rows_before = rows();
    write_file(root() / "edit.txt", "local edit");
    fs::remove(root() / "gone.txt");
    write_file(root() / "new.txt", "local new");
    fs::create_directories(root() / "n");
    events->on_activity = [&](const SyncActivity& a) {
        if (a.path != "/Z/n") return;
        put_remote("edit.txt", "other edit");
        put_remote("gone.txt", "other g1");
        put_remote("new.txt", "other new");
    };
    auto s = pass();
    events->on_activity = nullptr;
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->uploaded, 0u);
    EXPECT_EQ(s->pushed, 0u);
    // A write of a listed file is refused by its tag (412), or not sent at all once a look at the
    // file shows it moved on (a tag still weak is checked that way); a new name is refused.
    EXPECT_THAT(requests(), ::testing::Contains("PUT /Z/new.txt 412"));
    for (const auto& r : requests())
        if (r.rfind("PUT ", 0) == 0 || r.rfind("DELETE ", 0) == 0) {
            EXPECT_TRUE(r.ends_with(" 412")) << r;
        }
    EXPECT_EQ(read_file(drive() / "edit.txt"), "other edit");
    EXPECT_EQ(read_file(drive() / "gone.txt"), "other g1");
    EXPECT_EQ(read_file(drive() / "new.txt"), "other new");
    EXPECT_EQ(rows().at("/Z/edit.txt"), rows_before.at("/Z/edit.txt"));
    EXPECT_EQ(rows().at("/Z/gone.txt"), rows_before.at("/Z/gone.txt"));
    EXPECT_FALSE(rows().count("/Z/new.txt"));
    EXPECT_THAT(events->activities, ElementsAre("folder /Z/n"));

    // The next pass sees the drive's new state: conflict copies for the two local versions, the
    // drive's version of the deleted file comes back.
    auto next = pass();
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(next->conflicts.size(), 2u);
    EXPECT_EQ(read_file(root() / "edit.txt"), "other edit");
    EXPECT_EQ(read_file(root() / "gone.txt"), "other g1");
    EXPECT_EQ(read_file(root() / "new.txt"), "other new");
    std::set<std::string> copies;
    for (const auto& c : next->conflicts) copies.insert(read_file(drive() / c));
    EXPECT_EQ(copies, (std::set<std::string>{"local edit", "local new"}));
    EXPECT_EQ(tree_of(root()), tree_of(drive()));
}

TEST_P(sync_scenario, conditional_writes_go_through_when_nobody_else_wrote) {
    put_remote("edit.txt", "v0");
    put_remote("gone.txt", "g0");
    ASSERT_TRUE(pass().ok());
    // Listed within a second of their writing, the drive gives weak tags; the writes wait for
    // the strong ones instead of failing.
    write_file(root() / "edit.txt", "local edit");
    fs::remove(root() / "gone.txt");
    auto s = pass();
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->uploaded, 1u);
    EXPECT_EQ(s->pushed, 1u);
    EXPECT_THAT(requests(), ::testing::IsSupersetOf({"PUT /Z/edit.txt 204", "DELETE /Z/gone.txt 204"}));
    EXPECT_EQ(tree_of(drive()), (std::map<std::string, std::string>{{"edit.txt", "local edit"}}));
}

TEST_P(sync_scenario, a_file_created_again_before_its_drive_delete_keeps_its_drive_copy) {
    put_remote("doc.txt", "d0");
    ASSERT_TRUE(pass().ok());
    fs::remove(root() / "doc.txt");
    fs::create_directories(root() / "n");
    // An editor saving by delete-then-create, while the pass runs.
    events->on_activity = [&](const SyncActivity& a) {
        if (a.path == "/Z/n") write_file(root() / "doc.txt", "saved again");
    };
    auto s = pass();
    events->on_activity = nullptr;
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->pushed, 0u);
    EXPECT_THAT(methods(), ::testing::Not(::testing::Contains("DELETE")));
    EXPECT_EQ(read_file(drive() / "doc.txt"), "d0");
    ASSERT_TRUE(pass().ok());
    EXPECT_EQ(read_file(drive() / "doc.txt"), "saved again");
}

TEST_P(sync_scenario, a_drive_folder_is_deleted_only_when_nothing_unexpected_came_into_it) {
    put_remote("keep/x.txt", "x");
    put_remote("drop/y.txt", "y");
    ASSERT_TRUE(pass().ok());
    put_remote("drop/.DS_Store", "junk");  // ignored names do not hold a folder back
    fs::remove_all(root() / "keep");
    fs::remove_all(root() / "drop");
    // Another client adds a file to keep/ once its listed file is deleted.
    events->on_activity = [&](const SyncActivity& a) {
        if (a.path == "/Z/keep/x.txt") put_remote("keep/nouveau.txt", "from elsewhere");
    };
    auto s = pass();
    events->on_activity = nullptr;
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_THAT(requests(), ::testing::Contains("DELETE /Z/drop 204"));
    EXPECT_THAT(requests(), ::testing::Not(::testing::Contains(::testing::StartsWith("DELETE /Z/keep "))));
    EXPECT_EQ(tree_of(drive()), (std::map<std::string, std::string>{{"keep/", ""}, {"keep/nouveau.txt", "from elsewhere"}}));
    EXPECT_TRUE(rows().count("/Z/keep"));
    EXPECT_FALSE(rows().count("/Z/drop"));

    ASSERT_TRUE(pass().ok());
    EXPECT_EQ(read_file(root() / "keep" / "nouveau.txt"), "from elsewhere");
    ASSERT_TRUE(pass().ok());
    EXPECT_EQ(tree_of(root()), tree_of(drive()));
}

// A copy of `from` at `to` (merged into what is there) with every time kept, as cp -a and
// rsync -a make it: contents first, then each folder's time, deepest first.
void copy_keeping_times(const fs::path& from, const fs::path& to) {
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    std::vector<fs::path> rels{fs::path(".")};
    for (const auto& e : fs::recursive_directory_iterator(from)) rels.push_back(fs::relative(e.path(), from));
    std::sort(rels.begin(), rels.end(), [](const fs::path& a, const fs::path& b) { return a.native() > b.native(); });
    for (const auto& r : rels) {
        struct stat st{};
        ASSERT_EQ(::lstat((from / r).c_str(), &st), 0);
        set_mtime(to / r, st.st_mtim.tv_sec);
    }
}

// Every folder of a tree at one date, deepest first, as a script making it within one second
// leaves it.
void one_date(const fs::path& top, std::int64_t at) {
    std::vector<fs::path> all{top};
    for (const auto& e : fs::recursive_directory_iterator(top)) all.push_back(e.path());
    std::sort(all.begin(), all.end(), [](const fs::path& a, const fs::path& b) { return a.native() > b.native(); });
    for (const auto& p : all) set_mtime(p, at);
}

// A folder of the zone that heads a chain of like listings, and one below it that lists as it does.
struct Chain {
    std::string top;
    std::string lower;
};

// Trees whose listings repeat down a chain, made in `zone` (the drive's folder for the zone):
// chains of 3, 5 and 12 like folders; a template copied into itself with cp -a five times; an
// archive of four levels unpacked with one date; a folder backed up into itself with rsync -a
// five times (a nightly backup into the folder itself); a page kept as old/ beside an empty
// old/old. Each folder's time is one date, as a script making them within one second leaves it.
std::vector<Chain> make_chains_of_copies(const fs::path& zone) {
    std::vector<Chain> out;
    const std::string content = "même contenu";
    // "d" in "d", each with f.txt, the last one empty.
    for (int n : {3, 5, 12}) {
        const std::string top = "chaine-" + std::to_string(n);
        std::string at = top;
        for (int i = 0; i < n; ++i, at += "/d") write_file(zone / at / "f.txt", content);
        fs::create_directories(zone / at);
        one_date(zone / top, 1'700'000'000);
        out.push_back({top, top + "/d"});
    }
    // cp -a modele modele-copie && rm -r modele/d && mv modele-copie modele/d, five times.
    write_file(zone / "modele/f.txt", content);
    fs::create_directories(zone / "modele/d");
    one_date(zone / "modele", 1'700'000'100);
    for (int i = 0; i < 5; ++i) {
        copy_keeping_times(zone / "modele", zone / "modele-copie");
        fs::remove_all(zone / "modele/d");
        fs::rename(zone / "modele-copie", zone / "modele/d");
        set_mtime(zone / "modele", 1'700'000'100);
    }
    out.push_back({"modele", "modele/d/d/d"});
    // An archive unpacked: four levels of {f.txt, d/}, one date for all.
    for (const char* at : {"archive/a", "archive/a/d", "archive/a/d/d", "archive/a/d/d/d"})
        write_file(zone / at / "f.txt", content);
    fs::create_directories(zone / "archive/a/d/d/d/d");
    one_date(zone / "archive", 1'700'000'200);
    out.push_back({"archive/a", "archive/a/d/d"});
    // rsync -a Docs/ Docs/Sauvegarde/, five nights.
    write_file(zone / "Docs/f.txt", content);
    one_date(zone / "Docs", 1'700'000'300);
    for (int i = 0; i < 5; ++i) {
        TempDir snapshot;
        copy_keeping_times(zone / "Docs", snapshot.path() / "Docs");
        copy_keeping_times(snapshot.path() / "Docs", zone / "Docs/Sauvegarde");
        one_date(zone / "Docs", 1'700'000'300);
    }
    out.push_back({"Docs", "Docs/Sauvegarde/Sauvegarde/Sauvegarde"});
    // A page kept as old/ with cp -p, beside an empty old/old.
    write_file(zone / "Site/index.html", content);
    write_file(zone / "Site/old/index.html", content);
    fs::create_directories(zone / "Site/old/old");
    one_date(zone / "Site", 1'700'000'400);
    out.push_back({"Site", "Site/old"});
    return out;
}

// What the drive lists in a folder, whatever the order: names, sizes, times and tags.
std::set<std::string> listing_of(const webdav::WebDavClient& client, const std::string& folder) {
    auto list = webdav::webdav_list_children(client, folder);
    EXPECT_TRUE(list.ok()) << folder;
    std::set<std::string> out;
    if (!list.ok()) return out;
    for (const auto& e : *list)
        out.insert(e.name + (e.is_dir ? "/" : "") + std::to_string(e.size.value_or(0)) + "@" +
                   std::to_string(e.last_modified.value_or(0)) + " " + e.etag.value_or("-"));
    return out;
}

// The chains' files and folders; the precondition that the drive lists each chain alike, with tags.
std::pair<std::size_t, std::size_t> check_chains(const webdav::WebDavClient& client, const fs::path& zone,
                                                 const std::vector<Chain>& chains) {
    for (const auto& c : chains) {
        SCOPED_TRACE(c.top);
        const auto upper = listing_of(client, "/Z/" + c.top);
        EXPECT_EQ(upper, listing_of(client, "/Z/" + c.lower));
        EXPECT_TRUE(std::any_of(upper.begin(), upper.end(), [](const std::string& e) { return !e.ends_with(" -"); }));
    }
    std::size_t files = 0, folders = 0;
    for (const auto& [rel, _] : tree_of(zone)) (rel.ends_with("/") ? folders : files)++;
    EXPECT_GE(files, 30u);
    return {files, folders};
}

// Trees whose listings repeat down a chain (see make_chains_of_copies), on a drive whose tags
// are made of size and time only, as this Apache's are: all sync, and nothing is left to do.
TEST_P(sync_scenario, trees_that_repeat_a_listing_down_a_chain_sync) {
    const auto chains = make_chains_of_copies(drive());
    dav.fix_ownership();
    const auto [files, folders] = check_chains(ctx.client, drive(), chains);
    ASSERT_FALSE(HasFailure());

    auto s = pass();
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->downloaded, files);
    EXPECT_EQ(tree_of(root()), tree_of(drive()));
    EXPECT_EQ(row_keys().size(), files + folders);

    auto again = pass();
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(*again, SyncSummary{});
    EXPECT_THAT(methods(), ::testing::Each(std::string("PROPFIND")));
}

// A chain of 20 copies of a template ({f.txt, d/}, one date for all) is left aside, naming
// where it begins; two-level copies of the same template elsewhere in the zone list as the
// chain's folders do, and sync whole. Each folder holds a chain and a copy, their names swapped
// in the second, so that a copy is walked after a chain whatever order the drive lists them in.
TEST_P(sync_scenario, a_chain_left_aside_leaves_a_copy_of_its_template_elsewhere_synced) {
    const std::string content = "même contenu";
    auto copies = [&](const std::string& top, int levels) {
        std::string at = top;
        for (int i = 0; i < levels; ++i, at += "/d") write_file(drive() / at / "f.txt", content);
        fs::create_directories(drive() / at);
        one_date(drive() / top, 1'700'000'000);
    };
    for (const char* name : {"a", "b"}) fs::create_directories(drive() / "un" / name);
    for (const char* name : {"a", "b"}) fs::create_directories(drive() / "deux" / name);
    copies("un/a", 20);
    copies("un/b", 2);
    copies("deux/a", 2);
    copies("deux/b", 20);
    dav.fix_ownership();
    // The precondition: each copy lists as its own d/ and as the chains' folders do.
    check_chains(ctx.client, drive(), {{"un/a", "un/a/d"}, {"un/b", "un/b/d"}, {"deux/a", "deux/a/d"}});
    EXPECT_EQ(listing_of(ctx.client, "/Z/un/b/d"), listing_of(ctx.client, "/Z/deux/b/d/d/d"));
    ASSERT_FALSE(HasFailure());

    auto walk = walk_drive(ctx);
    ASSERT_TRUE(walk.ok()) << walk.error().message();
    std::set<std::string> looping;
    for (const auto& [k, _] : walk->looping) looping.insert(k);
    EXPECT_EQ(looping, (std::set<std::string>{"/Z/un/a/d", "/Z/deux/b/d"}));

    auto s = pass();
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().message(), ::testing::StartsWith("« /Z/"));
    EXPECT_THAT(s.error().message(), ::testing::EndsWith("(et 1 autre élément en échec)"));
    std::map<std::string, std::string> want;
    for (const auto& [rel, body] : tree_of(drive()))
        if (!rel.starts_with("un/a/d/") && !rel.starts_with("deux/b/d/")) want[rel] = body;
    EXPECT_EQ(tree_of(root()), want);
    for (const char* copy : {"un/b/d/d/", "deux/a/d/d/", "un/b/d/f.txt", "deux/a/d/f.txt"})
        EXPECT_TRUE(want.contains(copy)) << copy;
    EXPECT_EQ(row_keys().size(), want.size());
}

// A pass of zone /Z on rclone's drive, its state and local folder ("root") under `dir`.
PassContext rclone_pass(const RcloneDavServer& dav, const fs::path& dir) {
    auto db = state::state_db_open(dir / "state.db");
    auto client = webdav::webdav_client_new(dav.url(), WebDavServer::kUser, WebDavServer::kPassword);
    if (!db.ok() || !client.ok()) throw std::runtime_error("no state database or client for the rclone drive");
    PassContext ctx;
    ctx.client = *client;
    ctx.root = dir / "root";
    ctx.zone = "/Z";
    ctx.device_name = "Poste";
    ctx.owner = Owner{WebDavServer::kUser, client->base_url, "/Z", short_sha256_hex(WebDavServer::kPassword)};
    ctx.db = *db;
    ctx.events = std::make_shared<PassRecorder>();
    return ctx;
}

// The same trees on rclone's drive, whose tags are its times in nanoseconds and sizes.
TEST(sync_scenario_rclone, trees_that_repeat_a_listing_down_a_chain_sync) {
    RcloneDavServer dav;
    TempDir tmp;
    const fs::path zone = dav.root() / "Z";
    const auto chains = make_chains_of_copies(zone);
    PassContext ctx = rclone_pass(dav, tmp.path());
    fs::create_directories(ctx.root);
    const auto [files, folders] = check_chains(ctx.client, zone, chains);
    ASSERT_FALSE(HasFailure());

    auto s = sync_pass_core(ctx);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->downloaded, files);
    EXPECT_EQ(tree_of(ctx.root), tree_of(zone));
    auto rows = state::state_db_rows(ctx.db);
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows->size(), files + folders);
    auto again = sync_pass_core(ctx);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(*again, SyncSummary{});
}

// A drive folder that is a link back up, on rclone serving what links point to (as folders of
// their own, up to the system's 40 links in a path): that folder is left aside and named, with
// what to do; everything else in the zone syncs, on the first pass and on every pass after,
// local edits included. Nothing at or below it is made or deleted on either side. rclone keeps a
// listing a while: on the second pass the loop's first turns list as before the first pass's
// upload, unlike the zone.
TEST(sync_scenario_rclone, a_link_back_up_on_the_drive_is_left_aside_and_the_rest_syncs) {
    RcloneDavServer dav(true);
    TempDir tmp;
    const fs::path zone = dav.root() / "Z";
    write_file(zone / "a.txt", "du drive");
    write_file(zone / "Docs/f.txt", "doc");
    write_file(zone / "Autre/b.txt", "b");
    fs::create_directory_symlink("..", zone / "Docs" / "boucle");
    PassContext ctx = rclone_pass(dav, tmp.path());
    write_file(ctx.root / "local.txt", "à envoyer");
    // What an earlier pass left here, before the link came: kept as it is.
    write_file(ctx.root / "Docs" / "boucle" / "ancien.txt", "ancien");
    const std::string why =
        "« /Z/Docs/boucle » liste le même contenu que « /Z », au-dessus de lui : un lien du drive qui y ramène, ou des "
        "copies rangées les unes dans les autres. Laissé de côté, rien n'y est synchronisé. Supprimez ce lien sur le "
        "drive, ou rangez ces copies côte à côte, ou choisissez une zone qui ne le contient pas.";
    auto row_keys = [&] {
        std::set<std::string> out;
        auto rows = state::state_db_rows(ctx.db);
        EXPECT_TRUE(rows.ok());
        if (rows.ok())
            for (const auto& r : *rows) out.insert(r.path);
        return out;
    };

    auto s = sync_pass_core(ctx);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), why);
    EXPECT_EQ(tree_of(ctx.root), (std::map<std::string, std::string>{{"a.txt", "du drive"},
                                                                     {"Autre/", ""},
                                                                     {"Autre/b.txt", "b"},
                                                                     {"Docs/", ""},
                                                                     {"Docs/f.txt", "doc"},
                                                                     {"Docs/boucle/", ""},
                                                                     {"Docs/boucle/ancien.txt", "ancien"},
                                                                     {"local.txt", "à envoyer"}}));
    EXPECT_EQ(read_file(zone / "local.txt"), "à envoyer");
    EXPECT_FALSE(fs::exists(zone / "ancien.txt"));
    EXPECT_EQ(row_keys(), (std::set<std::string>{"/Z/a.txt", "/Z/Autre", "/Z/Autre/b.txt", "/Z/Docs", "/Z/Docs/f.txt",
                                                 "/Z/local.txt"}));

    // A local edit is sent, the loop named again.
    write_file(ctx.root / "a.txt", "modifié ici");
    auto again = sync_pass_core(ctx);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), why);
    EXPECT_EQ(read_file(zone / "a.txt"), "modifié ici");
    EXPECT_EQ(read_file(ctx.root / "Docs" / "boucle" / "ancien.txt"), "ancien");
    EXPECT_FALSE(fs::exists(zone / "ancien.txt"));
    EXPECT_FALSE(fs::exists(ctx.root / "Docs" / "boucle" / "a.txt"));
}

TEST_P(sync_scenario, a_linked_marker_is_never_written_through) {
    const fs::path target = tmp.path() / "ailleurs.txt";
    write_file(target, "précieux");
    fs::create_symlink(target, root() / ".homvale-owner");
    auto s = pass();
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().text(), ::testing::StartsWith("écriture de " + (root() / ".homvale-owner").string() + " : "));
    EXPECT_EQ(read_file(target), "précieux");
    EXPECT_TRUE(requests().empty());
}

INSTANTIATE_TEST_SUITE_P(drive, sync_scenario, ::testing::Values(std::string(), std::string("/partage/mon drive")),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                             return p.param.empty() ? std::string("at_root") : std::string("under_a_path");
                         });

}  // namespace
