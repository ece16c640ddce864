// The local side of a pass when the folder changes under it: a folder moved out of the sync folder
// between two items or during a transfer, the mirrored pair changed mid-pass, and the order in
// which files, folders and rows reach the disk. Against the real Apache drive (at "/" and under a
// path) and a real state database; the moves happen from the pass's own events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "state/state_db.hpp"
#include "support/fsync_watch.hpp"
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
using homvale::testing::read_file;
using homvale::testing::TempDir;
using homvale::testing::tree_of;
using homvale::testing::WebDavServer;
using homvale::testing::write_file;
using ::testing::HasSubstr;

std::vector<std::string> partial_files(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& [rel, _] : tree_of(root))
        if (rel.find(".homvale-part") != std::string::npos) out.push_back(rel);
    return out;
}

// Paths of the rows another connection sees: what a power cut now would keep.
std::set<std::string> committed_paths(const fs::path& db_file) {
    sqlite3* db = nullptr;
    std::set<std::string> out;
    if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT path FROM entries", -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW) out.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

// A reader of the state database that tells whether another connection committed since it last
// asked: SQLite's data version, which moves at every commit of another connection.
class CommitCounter {
public:
    explicit CommitCounter(const fs::path& db_file) {
        if (sqlite3_open_v2(db_file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) ADD_FAILURE() << db_file;
    }
    ~CommitCounter() { sqlite3_close(db_); }
    CommitCounter(const CommitCounter&) = delete;
    CommitCounter& operator=(const CommitCounter&) = delete;
    std::int64_t version() {
        sqlite3_stmt* st = nullptr;
        std::int64_t out = -1;
        if (sqlite3_prepare_v2(db_, "PRAGMA data_version", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            out = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return out;
    }

private:
    sqlite3* db_ = nullptr;
};

// Other processes writing to the disk while it lives, each flushing every block it writes, as a
// busy machine's disk is: the pass's commits come as that disk lets them.
class DiskLoad {
public:
    DiskLoad(const fs::path& dir, int writers) {
        fs::create_directories(dir);
        for (int i = 0; i < writers; ++i) {
            const std::string file = (dir / ("charge-" + std::to_string(i))).string();
            const pid_t pid = ::fork();
            if (pid == 0) {
                // Only system calls here: the parent's other threads may hold any lock.
                static char block[1 << 16];
                const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                for (unsigned n = 0;; ++n) {
                    if (n % 64 == 0) ::lseek(fd, 0, SEEK_SET);
                    if (fd < 0 || ::write(fd, block, sizeof block) < 0) ::_exit(1);
                    ::syscall(SYS_fsync, fd);
                }
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~DiskLoad() {
        for (pid_t p : pids_) ::kill(p, SIGKILL);
        for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
    }
    DiskLoad(const DiskLoad&) = delete;
    DiskLoad& operator=(const DiskLoad&) = delete;

private:
    std::vector<pid_t> pids_;
};

class sync_local_side : public ::testing::TestWithParam<std::string> {
protected:
    // A fresh zone, local folder and database named `name`, so that cases of one test share nothing.
    void begin(const std::string& name) {
        events->on_activity = nullptr;
        events->on_progress = nullptr;
        zone_ = "/" + name;
        base_ = tmp.path() / name;
        fs::create_directories(drive());
        dav.fix_ownership();
        fs::create_directories(root());
        auto db = state::state_db_open(db_file());
        ASSERT_TRUE(db.ok());
        auto client = webdav::webdav_client_new(dav.drive_url(), WebDavServer::kUser, WebDavServer::kPassword);
        ASSERT_TRUE(client.ok());
        ctx = PassContext{};
        ctx.client = *client;
        ctx.root = root();
        ctx.zone = zone_;
        ctx.device_name = "Poste";
        ctx.owner = Owner{WebDavServer::kUser, client->base_url, zone_, short_sha256_hex(WebDavServer::kPassword)};
        ctx.db = *db;
        ctx.events = events;
    }

    fs::path root() const { return base_ / "root"; }
    fs::path archives() const { return base_ / "Archives"; }
    fs::path db_file() const { return base_ / "state.db"; }
    fs::path drive() const { return dav.root() / zone_.substr(1); }
    std::string key(const std::string& rel) const { return zone_ + "/" + rel; }

    void put_remote(const std::string& rel, const std::string& content) {
        write_file(drive() / rel, content);
        dav.fix_ownership();
    }

    Result<SyncSummary> pass() {
        events->activities.clear();
        return sync_pass_core(ctx);
    }

    std::set<std::string> row_keys() const {
        auto all = state::state_db_rows(ctx.db);
        EXPECT_TRUE(all.ok());
        std::set<std::string> out;
        for (auto& r : *all) out.insert(r.path);
        return out;
    }

    std::size_t count_of(const std::string& kind) const {
        std::size_t n = 0;
        for (const auto& a : events->activities)
            if (a.starts_with(kind + " ")) ++n;
        return n;
    }

    // Moves `rel` out of the sync folder, as `mv ~/Coffre/a ~/Archives/a` does.
    void move_out(const std::string& rel) {
        fs::create_directories(archives());
        fs::rename(root() / rel, archives() / rel);
    }

    WebDavServer dav{GetParam()};
    TempDir tmp;
    std::shared_ptr<PassRecorder> events = std::make_shared<PassRecorder>();
    PassContext ctx;
    std::string zone_;
    fs::path base_;
};

// A folder the user moves away between two items of one pass, or while one of its files is on
// the way: nothing more is deleted, written or set aside in it; its items wait for the next pass.
TEST_P(sync_local_side, a_folder_moved_out_during_a_pass_is_never_written_through) {
    enum class Kind { Deletes, Downloads, Conflicts, DownloadUnderWay };
    struct Case {
        const char* name;
        Kind kind;
    };
    for (const Case& c : {Case{"suppressions", Kind::Deletes}, Case{"telechargements", Kind::Downloads},
                          Case{"conflits", Kind::Conflicts}, Case{"en_route", Kind::DownloadUnderWay}}) {
        SCOPED_TRACE(c.name);
        begin(c.name);
        const std::string names[] = {"f1.txt", "f2.txt", "f3.txt", "f4.txt", "f5.txt", "f6.txt"};
        put_remote("a/garde.txt", "gardé");
        if (c.kind == Kind::Deletes)
            for (const auto& n : names) put_remote("a/" + n, "du drive " + n);
        auto first = pass();
        ASSERT_TRUE(first.ok()) << first.error().message();

        std::string trigger;
        switch (c.kind) {
            case Kind::Deletes:  // deleted on the drive by another device
                for (const auto& n : names) fs::remove(drive() / "a" / n);
                trigger = "removed";
                break;
            case Kind::Downloads:  // new files of another device
                for (const auto& n : names) put_remote("a/" + n, "nouveau " + n);
                trigger = "downloaded";
                break;
            case Kind::Conflicts:  // changed on both sides
                for (const auto& n : names) {
                    put_remote("a/" + n, "du drive " + n);
                    write_file(root() / "a" / n, "local " + n);
                }
                trigger = "conflict";
                break;
            case Kind::DownloadUnderWay:
                put_remote("a/gros.bin", std::string(300'000, 'g'));
                break;
        }
        const auto before = tree_of(root() / "a");
        bool moved = false;
        if (c.kind == Kind::DownloadUnderWay) {
            events->on_progress = [&](const SyncProgress&) {
                if (!moved) move_out("a");
                moved = true;
            };
        } else {
            events->on_activity = [&](const SyncActivity& a) {
                const std::string line = homvale::testing::activity_line(a);
                if (!moved && line.starts_with(trigger + " " + key("a/"))) move_out("a");
                moved = moved || line.starts_with(trigger + " ");
            };
        }
        auto s = pass();
        events->on_activity = nullptr;
        events->on_progress = nullptr;
        ASSERT_TRUE(moved);
        ASSERT_TRUE(s.ok()) << s.error().message();

        // Nothing of the pass reached the moved folder after the move, and nothing was made in
        // the sync folder at its old name.
        const auto moved_tree = tree_of(archives() / "a");
        EXPECT_FALSE(fs::exists(root() / "a"));
        EXPECT_TRUE(partial_files(archives()).empty());
        std::size_t changed = 0;
        for (const auto& [rel, content] : before) {
            auto it = moved_tree.find(rel);
            if (it == moved_tree.end() || it->second != content) ++changed;
        }
        switch (c.kind) {
            case Kind::Deletes:
                EXPECT_EQ(count_of("removed"), 1u);
                EXPECT_EQ(before.size(), 7u);
                EXPECT_EQ(moved_tree.size(), 6u);  // one of six deleted before the move, five kept
                break;
            case Kind::Downloads:
                EXPECT_EQ(count_of("downloaded"), 1u);
                EXPECT_EQ(moved_tree.size(), 2u);  // gardé.txt and the one that came before the move
                for (const auto& n : names) EXPECT_TRUE(fs::exists(drive() / "a" / n)) << n;
                break;
            case Kind::Conflicts: {
                EXPECT_EQ(count_of("conflict"), 1u);
                EXPECT_EQ(changed, 1u);  // the one settled before the move
                EXPECT_EQ(moved_tree.size(), 8u);  // gardé.txt, six files, one copy
                std::size_t copies = 0;
                for (const auto& [rel, _] : moved_tree) copies += rel.find("(conflit") != std::string::npos;
                EXPECT_EQ(copies, 1u);
                break;
            }
            case Kind::DownloadUnderWay:
                EXPECT_EQ(count_of("downloaded"), 0u);
                EXPECT_EQ(moved_tree, before);
                EXPECT_FALSE(row_keys().count(key("a/gros.bin")));
                break;
        }

        if (c.kind == Kind::Downloads) {
            // What the user moved away is gone from the mirror; another device's new files are
            // not: they come back at their place.
            auto next = pass();
            ASSERT_TRUE(next.ok()) << next.error().message();
            std::size_t on_drive = 0;
            for (const auto& n : names) on_drive += fs::exists(drive() / "a" / n);
            EXPECT_EQ(on_drive, 5u);
            for (const auto& n : names) {
                if (fs::exists(drive() / "a" / n)) {
                    EXPECT_EQ(read_file(root() / "a" / n), "nouveau " + n);
                }
            }
        }
    }
}

// The sync folder itself moved away mid-pass (between two items, or while a file is on its
// way): the pass ends with the pause text, the partial file goes, and nothing more is written or
// deleted in the moved folder; nothing is made at the old path either.
TEST_P(sync_local_side, the_sync_folder_moved_during_a_pass_pauses_it) {
    enum class Kind { BetweenItems, DownloadUnderWay };
    for (Kind kind : {Kind::BetweenItems, Kind::DownloadUnderWay}) {
        const bool between = kind == Kind::BetweenItems;
        SCOPED_TRACE(between ? "between_items" : "download_under_way");
        begin(between ? "racine_entre" : "racine_en_route");
        const std::string names[] = {"f1.txt", "f2.txt", "f3.txt", "f4.txt"};
        for (const auto& n : names) put_remote("vieux/" + n, "ancien " + n);
        ASSERT_TRUE(pass().ok());
        // Another device deletes the old files and adds new ones.
        for (const auto& n : names) {
            fs::remove(drive() / "vieux" / n);
            put_remote(between ? "neuf/" + n : "neuf/gros-" + n, between ? "nouveau " + n : std::string(300'000, 'g'));
        }
        const auto before = tree_of(root());
        const fs::path moved = base_ / "Deplace";
        bool done = false;
        std::size_t done_before_move = 0;
        auto move_root = [&] {
            if (done) return;
            done_before_move = events->activities.size();
            fs::rename(root(), moved);
            done = true;
        };
        if (between) {
            events->on_activity = [&](const SyncActivity& a) {
                if (a.kind == ActivityKind::Downloaded || a.kind == ActivityKind::Removed) move_root();
            };
        } else {
            events->on_progress = [&](const SyncProgress&) { move_root(); };
        }
        auto s = pass();
        events->on_activity = nullptr;
        events->on_progress = nullptr;
        ASSERT_TRUE(done);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message(), "Dossier local introuvable : " + root().string() +
                                           ". La synchronisation est en pause tant qu'il n'est pas de retour.");
        EXPECT_FALSE(fs::exists(root()));
        EXPECT_TRUE(partial_files(moved).empty());
        // Only what came before the move changed the folder: the new folder "neuf", and the
        // item the move came after.
        EXPECT_EQ(events->activities.size(), done_before_move);
        const auto after = tree_of(moved);
        std::size_t changed = 0;
        for (const auto& [rel, content] : before) {
            auto it = after.find(rel);
            changed += it == after.end() || it->second != content;
        }
        for (const auto& [rel, _] : after) changed += !before.count(rel);
        EXPECT_EQ(changed, between ? 2u : 1u);
        EXPECT_EQ(done_before_move, between ? 2u : 1u);
        // Nothing left the drive because of the moved folder.
        for (const auto& n : names) EXPECT_TRUE(fs::exists(drive() / "neuf" / (between ? n : "gros-" + n))) << n;
    }
}

// Once the folder, the zone or the drive address changes, the old pass makes no more folders on
// either side and no file of it reaches its real name; the partial file goes.
TEST_P(sync_local_side, the_write_fence_holds_at_every_step_and_before_every_landing) {
    enum class Kind { Folders, Download, Conflict };
    struct Case {
        const char* name;
        Kind kind;
    };
    for (const Case& c :
         {Case{"dossiers", Kind::Folders}, Case{"telechargement", Kind::Download}, Case{"conflit", Kind::Conflict}}) {
        SCOPED_TRACE(c.name);
        begin(c.name);
        std::atomic<std::uint64_t> generation{7};
        ctx.fence = state::WriteFence{&generation, 7};
        switch (c.kind) {
            case Kind::Folders:
                for (const char* d : {"d1", "d2", "d3"}) fs::create_directories(drive() / d);
                dav.fix_ownership();
                for (const char* d : {"l1", "l2"}) fs::create_directories(root() / d);
                events->on_activity = [&](const SyncActivity& a) {
                    if (homvale::testing::activity_line(a).starts_with("folder ")) ++generation;
                };
                break;
            case Kind::Download:
                put_remote("doc.bin", std::string(200'000, 'd'));
                events->on_progress = [&](const SyncProgress&) { ++generation; };
                break;
            case Kind::Conflict:
                put_remote("doc.txt", std::string(200'000, 'r'));
                write_file(root() / "doc.txt", "la mienne");
                events->on_progress = [&](const SyncProgress&) { ++generation; };
                break;
        }
        auto s = pass();
        events->on_activity = nullptr;
        events->on_progress = nullptr;
        ASSERT_FALSE(s.ok());
        EXPECT_THAT(s.error().message(), HasSubstr("passe arrêtée"));
        EXPECT_TRUE(partial_files(root()).empty());
        switch (c.kind) {
            case Kind::Folders: {
                EXPECT_EQ(count_of("folder"), 1u);
                std::size_t made = 0;
                for (const char* d : {"d1", "d2", "d3"}) made += fs::exists(root() / d);
                EXPECT_EQ(made, 1u);
                EXPECT_FALSE(fs::exists(drive() / "l1"));
                EXPECT_FALSE(fs::exists(drive() / "l2"));
                break;
            }
            case Kind::Download:
                EXPECT_FALSE(fs::exists(root() / "doc.bin"));
                break;
            case Kind::Conflict:
                EXPECT_EQ(tree_of(root()), (std::map<std::string, std::string>{{"doc.txt", "la mienne"}}));
                EXPECT_EQ(tree_of(drive()), (std::map<std::string, std::string>{{"doc.txt", std::string(200'000, 'r')}}));
                break;
        }
        EXPECT_TRUE(row_keys().empty());
    }
}

// A row reaches the disk only after the folder holding its file was flushed: before each commit
// of rows, every folder a download or a conflict copy landed in since the last one is synced,
// once, not once per file.
TEST_P(sync_local_side, folders_reach_the_disk_before_the_rows_that_name_their_files) {
    begin("durable");
    const int kFolders = 3, kFiles = 20;
    for (int d = 0; d < kFolders; ++d)
        for (int f = 0; f < kFiles; ++f)
            put_remote("d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt", "contenu " + std::to_string(f));
    put_remote("both.txt", "du drive");
    write_file(root() / "both.txt", "local");

    struct Flush {
        std::string folder;               // relative to the root ("" for the root itself)
        std::set<std::string> names;      // what the folder held then
        std::set<std::string> committed;  // rows another connection saw then
        std::int64_t commits = 0;         // the database's data version then
    };
    std::mutex mutex;
    std::vector<Flush> flushes;
    CommitCounter counter(db_file());
    const std::int64_t before = counter.version();
    const std::string root_text = fs::canonical(root()).string();
    homvale::testing::watch_fsync([&](int fd) {
        struct stat st{};
        if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return;
        std::error_code ec;
        const fs::path at = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
        if (ec || !(at.string() + "/").starts_with(root_text + "/")) return;
        Flush f;
        f.folder = at.string() == root_text ? "" : fs::relative(at, root_text).string();
        for (const auto& e : fs::directory_iterator(at)) f.names.insert(e.path().filename().string());
        f.committed = committed_paths(db_file());
        std::lock_guard lock(mutex);
        f.commits = counter.version();
        flushes.push_back(std::move(f));
    });
    Result<SyncSummary> s = AppError::other("");
    {
        // However many commits the disk's speed makes of the pass, what follows holds.
        DiskLoad load(tmp.path() / "charge", 3);
        s = pass();
    }
    homvale::testing::watch_fsync(nullptr);
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_EQ(s->conflicts.size(), 1u);
    EXPECT_EQ(s->downloaded, static_cast<std::uint64_t>(kFolders * kFiles + 1));

    std::vector<std::pair<std::string, std::string>> landed;  // folder, name
    for (int d = 0; d < kFolders; ++d)
        for (int f = 0; f < kFiles; ++f) landed.emplace_back("d" + std::to_string(d), "f" + std::to_string(f) + ".txt");
    landed.emplace_back("", "both.txt");
    landed.emplace_back("", s->conflicts.front());
    const auto committed = committed_paths(db_file());
    for (const auto& [folder, name] : landed) {
        SCOPED_TRACE(folder + "/" + name);
        const std::string k = key(folder.empty() ? name : folder + "/" + name);
        EXPECT_TRUE(committed.count(k));
        // Some flush of its folder saw the file in place and its row not yet committed.
        const bool flushed_first = std::any_of(flushes.begin(), flushes.end(), [&](const Flush& f) {
            return f.folder == folder && f.names.count(name) && !f.committed.count(k);
        });
        EXPECT_TRUE(flushed_first);
    }
    // Folders are flushed per commit, not per file: never twice between two commits.
    std::set<std::pair<std::string, std::int64_t>> flushed;
    for (const auto& f : flushes) EXPECT_TRUE(flushed.emplace(f.folder, f.commits).second) << f.folder << " @" << f.commits;
    std::set<std::int64_t> commits;
    for (const auto& f : flushes) commits.insert(f.commits);
    EXPECT_NE(counter.version(), before);  // the versions do move with the pass's commits
    std::printf("[ flushes ] %zu folder flushes over %zu commits\n", flushes.size(), commits.size());
}

// A file changed on both sides whose name leaves no room for the conflict-copy words: the copy's
// stem is shortened to fit (the whole name when a dot comes early), both versions are kept, and
// the next pass has nothing to do.
TEST_P(sync_local_side, a_conflict_on_a_long_name_keeps_both_versions) {
    struct Case {
        const char* label;
        std::string name;  // 236 bytes
        std::string copy_end;
    };
    const std::vector<Case> cases = {
        {"stem", std::string(118, 'n') + "\xC3\xA9" + std::string(112, 'n') + ".txt", " Poste).txt"},
        {"early_dot", "v1." + std::string(233, 'v'), " Poste)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        begin(std::string("long_") + c.label);
        ASSERT_EQ(c.name.size(), 236u);
        put_remote(c.name, "du drive");
        write_file(root() / c.name, "la mienne");
        auto s = pass();
        ASSERT_TRUE(s.ok()) << s.error().message();
        ASSERT_EQ(s->conflicts.size(), 1u);
        const std::string copy = s->conflicts.front();
        EXPECT_LE(copy.size(), 255u);
        EXPECT_THAT(copy, ::testing::EndsWith(c.copy_end));
        const std::map<std::string, std::string> want = {{c.name, "du drive"}, {copy, "la mienne"}};
        EXPECT_EQ(tree_of(root()), want);
        EXPECT_EQ(tree_of(drive()), want);
        auto again = pass();
        ASSERT_TRUE(again.ok()) << again.error().message();
        EXPECT_EQ(*again, SyncSummary{});
    }
}

INSTANTIATE_TEST_SUITE_P(drive, sync_local_side, ::testing::Values(std::string(), std::string("/partage/mon drive")),
                         [](const auto& info) { return info.param.empty() ? std::string("at_root") : std::string("under_a_path"); });

}  // namespace
