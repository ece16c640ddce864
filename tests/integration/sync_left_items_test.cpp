// Items that a pass leaves for the next one, against the real Apache drive and a real state
// database file: counted across passes and restarts, named once they never go through.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "state/state_db.hpp"
#include "support/pass_recorder.hpp"
#include "support/temp_dir.hpp"
#include "support/webdav_server.hpp"
#include "sync/events.hpp"
#include "sync/owner.hpp"
#include "sync/pass.hpp"
#include "sync/stop.hpp"
#include "webdav/client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace homvale;
using namespace homvale::sync;
using homvale::testing::PassRecorder;
using homvale::testing::read_file;
using homvale::testing::TempDir;
using homvale::testing::WebDavServer;
using homvale::testing::write_file;
using ::testing::Contains;
using ::testing::HasSubstr;

// A drive file whose name is not UTF-8 (Latin-1 "café"): the listing gives it with U+FFFD in
// place of the byte, a name the drive does not know, so its download is answered 404 every pass.
const std::string kLatin1Name = "caf\xE9.txt";
const std::string kListedKey = "/Z/caf\xEF\xBF\xBD.txt";

class sync_left_items : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        fs::create_directories(dav.root() / "Z");
        dav.fix_ownership();
        fs::create_directories(root());
        open_db();
        auto client = webdav::webdav_client_new(dav.drive_url(), WebDavServer::kUser, WebDavServer::kPassword);
        ASSERT_TRUE(client.ok());
        ctx.client = *client;
        ctx.root = root();
        ctx.zone = "/Z";
        ctx.device_name = "Poste";
        ctx.owner = Owner{WebDavServer::kUser, client->base_url, "/Z", short_sha256_hex(WebDavServer::kPassword)};
        ctx.events = events;
    }
    void TearDown() override { clear_pass_stop(); }

    // As at start-up: a new connection to the same file, the old one closed.
    void open_db() {
        ctx.db.reset();
        auto db = state::state_db_open(db_file());
        ASSERT_TRUE(db.ok()) << db.error().message();
        ctx.db = *db;
    }

    fs::path root() const { return tmp.path() / "root"; }
    fs::path drive() const { return dav.root() / "Z"; }
    fs::path db_file() const { return tmp.path() / "state.db"; }

    void put_remote(const std::string& rel, const std::string& content) {
        write_file(drive() / rel, content);
        dav.fix_ownership();
    }

    // The counts as another reader of the file sees them (committed, so they survive a crash).
    std::map<std::string, std::int64_t> counts_on_disk() const {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(db_file().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        std::map<std::string, std::int64_t> out;
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT path, passes FROM left_items", -1, &st, nullptr), SQLITE_OK);
        while (sqlite3_step(st) == SQLITE_ROW)
            out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = sqlite3_column_int64(st, 1);
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }

    std::vector<std::string> access_lines() const {
        std::vector<std::string> out;
        std::istringstream in(read_file(dav.access_log()));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    WebDavServer dav{GetParam()};
    TempDir tmp;
    std::shared_ptr<PassRecorder> events = std::make_shared<PassRecorder>();
    PassContext ctx;
};

TEST_P(sync_left_items, a_drive_name_that_never_downloads_is_named_on_the_third_pass_across_restarts) {
    put_remote(kLatin1Name, "illisible ici");
    put_remote("ok.txt", "bon");

    // Passes 1 and 2: the rest syncs, the odd name is left without ending the pass.
    auto first = sync_pass_core(ctx);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(first->downloaded, 1u);
    EXPECT_EQ(read_file(root() / "ok.txt"), "bon");
    EXPECT_EQ(counts_on_disk(), (std::map<std::string, std::int64_t>{{kListedKey, 1}}));
    open_db();
    auto second = sync_pass_core(ctx);
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_EQ(counts_on_disk(), (std::map<std::string, std::int64_t>{{kListedKey, 2}}));

    // Pass 3, after another restart: the item is named with the reason, like an item failure.
    open_db();
    write_file(root() / "neuf.txt", "nouveau");
    auto third = sync_pass_core(ctx);
    ASSERT_FALSE(third.ok());
    EXPECT_EQ(third.error().message(), kListedKey + " : Introuvable. (3 passes de suite)");
    // The rest of the pass was carried out all the same.
    EXPECT_EQ(read_file(drive() / "neuf.txt"), "nouveau");
    EXPECT_EQ(counts_on_disk(), (std::map<std::string, std::int64_t>{{kListedKey, 3}}));
    // Every pass asked for it and nothing was written in its place.
    std::size_t gets = 0;
    for (const auto& l : access_lines()) gets += l.starts_with("GET ") && l.ends_with(" 404");
    EXPECT_EQ(gets, 3u);
    for (const auto& e : fs::directory_iterator(root()))
        EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr("caf")));

    auto fourth = sync_pass_core(ctx);
    ASSERT_FALSE(fourth.ok());
    EXPECT_THAT(fourth.error().message(), HasSubstr("(4 passes de suite)"));

    // Gone from the drive: no longer planned, its count goes and the pass is clean again.
    fs::remove(drive() / kLatin1Name);
    auto fifth = sync_pass_core(ctx);
    ASSERT_TRUE(fifth.ok()) << fifth.error().message();
    EXPECT_TRUE(counts_on_disk().empty());
}

TEST_P(sync_left_items, a_pass_that_gets_it_through_starts_the_count_again) {
    put_remote(kLatin1Name, "illisible ici");
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(sync_pass_core(ctx).ok());
    // The drive renames it to a name it can give: the old key is no longer planned.
    fs::rename(drive() / kLatin1Name, drive() / "cafe.txt");
    ASSERT_TRUE(sync_pass_core(ctx).ok());
    EXPECT_EQ(read_file(root() / "cafe.txt"), "illisible ici");
    EXPECT_TRUE(counts_on_disk().empty());
    // Back under its odd name: two more clean passes before it is named.
    fs::rename(drive() / "cafe.txt", drive() / kLatin1Name);
    fs::remove(root() / "cafe.txt");
    for (int i = 0; i < 2; ++i) {
        auto s = sync_pass_core(ctx);
        ASSERT_TRUE(s.ok()) << s.error().message();
    }
    EXPECT_FALSE(sync_pass_core(ctx).ok());
}

TEST_P(sync_left_items, a_pass_cut_short_before_the_item_keeps_its_count) {
    put_remote(kLatin1Name, "illisible ici");
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(sync_pass_core(ctx).ok());
    // The program ends during the next pass, once its folders are made: the file items are
    // never reached.
    put_remote("d/f.txt", "dans d");
    events->on_activity = [](const SyncActivity& a) {
        if (a.kind == ActivityKind::Folder) request_pass_stop();
    };
    auto cut = sync_pass_core(ctx);
    events->on_activity = nullptr;
    ASSERT_FALSE(cut.ok());
    EXPECT_TRUE(is_pass_stopped_error(cut.error()));
    EXPECT_FALSE(fs::exists(root() / "d" / "f.txt"));
    EXPECT_EQ(counts_on_disk(), (std::map<std::string, std::int64_t>{{kListedKey, 2}}));
    // Started again: the next pass that reaches it is its third.
    clear_pass_stop();
    open_db();
    auto next = sync_pass_core(ctx);
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error().message(), kListedKey + " : Introuvable. (3 passes de suite)");
    EXPECT_EQ(read_file(root() / "d" / "f.txt"), "dans d");
}

TEST_P(sync_left_items, emptying_the_rows_for_a_new_pair_forgets_the_counts) {
    put_remote(kLatin1Name, "illisible ici");
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(sync_pass_core(ctx).ok());
    ASSERT_TRUE(state::state_db_clear(ctx.db).ok());
    EXPECT_TRUE(counts_on_disk().empty());
    fs::remove_all(root());
    fs::create_directories(root());
    ASSERT_TRUE(sync_pass_core(ctx).ok());
    EXPECT_EQ(counts_on_disk(), (std::map<std::string, std::int64_t>{{kListedKey, 1}}));
}

INSTANTIATE_TEST_SUITE_P(drives, sync_left_items, ::testing::Values(std::string(), std::string("/partage/mon drive")),
                         [](const auto& info) { return info.param.empty() ? "at_root" : "under_a_path"; });

}  // namespace
