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
#include "support/forwarding_proxy.hpp"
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
using homvale::testing::ForwardingProxy;
using homvale::testing::PassRecorder;
using homvale::testing::read_file;
using homvale::testing::TempDir;
using homvale::testing::WebDavServer;
using homvale::testing::write_file;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// A drive file whose name is not UTF-8 (Latin-1 "café"): the listing gives it with U+FFFD in
// place of the byte, a name the drive does not know, so it is never asked for and is left every pass.
const std::string kLatin1Name = "caf\xE9.txt";
const std::string kListedKey = "/Z/caf\xEF\xBF\xBD.txt";
const std::string kUnreadable = "nom distant illisible (UTF-8 invalide)";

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
        std::istringstream in(dav.settled_access_log());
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
    EXPECT_EQ(third.error().message(), kListedKey + " : " + kUnreadable + " (3 passes de suite)");
    // The rest of the pass was carried out all the same.
    EXPECT_EQ(read_file(drive() / "neuf.txt"), "nouveau");
    EXPECT_EQ(counts_on_disk(), (std::map<std::string, std::int64_t>{{kListedKey, 3}}));
    // No pass asked for it, under any name, and nothing was written in its place.
    for (const auto& l : access_lines()) {
        EXPECT_THAT(l, Not(HasSubstr("caf"))) << l;
        EXPECT_THAT(l, Not(HasSubstr(" 404"))) << l;
    }
    for (const auto& e : fs::directory_iterator(root()))
        EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr("caf")));

    // The same message while nothing changes, however many passes in a row.
    auto fourth = sync_pass_core(ctx);
    ASSERT_FALSE(fourth.ok());
    EXPECT_EQ(fourth.error().message(), third.error().message());
    EXPECT_EQ(counts_on_disk(), (std::map<std::string, std::int64_t>{{kListedKey, 4}}));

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
    EXPECT_EQ(next.error().message(), kListedKey + " : " + kUnreadable + " (3 passes de suite)");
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


// Two things the plan holds off every pass, that no pass would ever name otherwise: a drive
// folder its parent lists but whose own listing answers 404, and a name that is a file on one
// side and a folder on the other. Each is left alone (its files neither fetched nor sent) and
// counted, named on the third pass in a row, and its count goes once it syncs.
TEST_P(sync_left_items, a_folder_that_never_lists_and_a_kind_clash_are_named_on_the_third_pass) {
    enum class Kind { Unlisted, KindClash };
    struct Case {
        const char* label;
        Kind kind;
        std::string named;
    };
    const std::vector<Case> cases = {
        {"unlisted", Kind::Unlisted, "/Z/d : introuvable sur le drive pendant le listage (3 passes de suite)"},
        {"kind_clash", Kind::KindClash, "/Z/k : fichier d'un côté, dossier de l'autre (3 passes de suite)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir case_dir;
        fs::remove_all(drive());
        fs::create_directories(drive());
        ForwardingProxy proxy(dav.port());
        std::string base;
        for (char ch : dav.base_path()) base += ch == ' ' ? std::string("%20") : std::string(1, ch);
        auto client = webdav::webdav_client_new(proxy.url() + base, WebDavServer::kUser, WebDavServer::kPassword);
        ASSERT_TRUE(client.ok());
        auto db = state::state_db_open(case_dir.path() / "state.db");
        ASSERT_TRUE(db.ok());
        PassContext cx = ctx;
        cx.client = *client;
        cx.root = case_dir.path() / "root";
        cx.owner.host = client->base_url;
        cx.db = *db;
        fs::create_directories(cx.root);

        put_remote("ok.txt", "bon");
        if (c.kind == Kind::Unlisted) {
            put_remote("d/f.txt", "du drive");
            write_file(cx.root / "d" / "local.txt", "d'ici");
            // Three passes find the folder gone when they list it; the fourth lists it.
            ForwardingProxy::Rule gone{"PROPFIND", "", 404};
            gone.times = 3;
            gone.when = [](const std::string& head) {
                const auto sp = head.find(' ');
                const std::string target = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
                return target.ends_with("/Z/d") || target.ends_with("/Z/d/");
            };
            proxy.add_rule(gone);
        } else {
            put_remote("k", "un fichier sur le drive");
            write_file(cx.root / "k" / "x.txt", "un dossier ici");
        }

        for (int i = 1; i <= 2; ++i) {
            auto s = sync_pass_core(cx);
            ASSERT_TRUE(s.ok()) << i << ": " << s.error().message();
        }
        EXPECT_EQ(read_file(cx.root / "ok.txt"), "bon");
        auto third = sync_pass_core(cx);
        ASSERT_FALSE(third.ok());
        EXPECT_EQ(third.error().message(), c.named);
        // Held off all along: nothing crossed at that name, either way.
        std::size_t gets = 0, puts = 0;
        for (const auto& h : proxy.heads()) {
            gets += h.starts_with("GET ");
            puts += h.starts_with("PUT ");
        }
        EXPECT_EQ(gets, 1u);  // ok.txt
        EXPECT_EQ(puts, 0u);
        if (c.kind == Kind::Unlisted) {
            EXPECT_EQ(proxy.answered(), 3);
            EXPECT_FALSE(fs::exists(cx.root / "d" / "f.txt"));
            EXPECT_FALSE(fs::exists(drive() / "d" / "local.txt"));
        } else {
            EXPECT_EQ(read_file(drive() / "k"), "un fichier sur le drive");
            EXPECT_EQ(read_file(cx.root / "k" / "x.txt"), "un dossier ici");
            fs::remove_all(cx.root / "k");
        }

        // Once it syncs, the pass is clean again and the count is gone.
        auto fourth = sync_pass_core(cx);
        ASSERT_TRUE(fourth.ok()) << fourth.error().message();
        state::LeftCounts left;
        ASSERT_TRUE(state::state_db_left_counts(cx.db, left).ok());
        EXPECT_TRUE(left.empty());
        if (c.kind == Kind::Unlisted) {
            EXPECT_EQ(read_file(cx.root / "d" / "f.txt"), "du drive");
            EXPECT_EQ(read_file(drive() / "d" / "local.txt"), "d'ici");
        } else {
            EXPECT_EQ(read_file(cx.root / "k"), "un fichier sur le drive");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(drives, sync_left_items, ::testing::Values(std::string(), std::string("/partage/mon drive")),
                         [](const auto& info) { return info.param.empty() ? "at_root" : "under_a_path"; });

}  // namespace
