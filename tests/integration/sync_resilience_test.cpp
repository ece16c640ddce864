// Passes cut short (a killed process), items the drive or the disk keeps refusing, a second copy
// of the program on the same folder, files that change under an upload: against the real Apache
// drive (through a forwarding proxy where the test needs a fault), a real state database and,
// where a pass must die or run beside another, a pass in a process of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "shell/plugins/log.hpp"
#include "state/state_db.hpp"
#include "support/forwarding_proxy.hpp"
#include "support/pass_child.hpp"
#include "support/file_tree.hpp"
#include "support/pass_recorder.hpp"
#include "support/renumbering_mount.hpp"
#include "support/temp_dir.hpp"
#include "support/webdav_server.hpp"
#include "sync/events.hpp"
#include "sync/owner.hpp"
#include "sync/pass.hpp"
#include "webdav/client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace homvale;
using namespace homvale::sync;
using homvale::testing::ForwardingProxy;
using homvale::testing::PassChild;
using homvale::testing::PassRecorder;
using homvale::testing::read_file;
using homvale::testing::RenumberingMount;
using homvale::testing::TempDir;
using homvale::testing::tree_of;
using homvale::testing::WebDavServer;
using homvale::testing::write_file;
using ::testing::HasSubstr;

// Names below `root` that no settled folder should hold.
std::vector<std::string> leftovers(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& [rel, _] : tree_of(root))
        if (rel.find("(conflit") != std::string::npos || rel.find(".homvale-part") != std::string::npos)
            out.push_back(rel);
    return out;
}

// Paths of the rows another connection sees: what a crash now would keep.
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

// Rewrites `file` with `bytes` (its length) and sets its times back, to the nanosecond, as an
// unpacker or a copy keeping dates does: only its inode (by rename) or its change time (in
// place) tell the save apart.
void save_keeping_stamp(const fs::path& file, const std::string& bytes, bool by_rename) {
    struct stat before{};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    ASSERT_EQ(static_cast<std::size_t>(before.st_size), bytes.size());
    const timespec times[2] = {before.st_atim, before.st_mtim};
    if (by_rename) {
        const fs::path temp = file.parent_path() / (".~" + file.filename().string());
        write_file(temp, bytes);
        ASSERT_EQ(::utimensat(AT_FDCWD, temp.c_str(), times, 0), 0);
        ASSERT_EQ(::rename(temp.c_str(), file.c_str()), 0);
    } else {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    struct stat after{};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// A change of a file's metadata that leaves its bytes, its size and its modification time as
// they are; false when the file system does not take it.
struct MetadataChange {
    std::string name;
    std::function<bool(const fs::path& file, const fs::path& links)> apply;
};

const MetadataChange kMetadataChanges[] = {
    {"chmod", [](const fs::path& f, const fs::path&) { return ::chmod(f.c_str(), 0600) == 0; }},
    {"atime",
     [](const fs::path& f, const fs::path&) {
         const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};  // touch -a
         return ::utimensat(AT_FDCWD, f.c_str(), times, 0) == 0;
     }},
    {"xattr", [](const fs::path& f, const fs::path&) { return ::setxattr(f.c_str(), "user.tag", "1", 1, 0) == 0; }},
    {"lien",
     [](const fs::path& f, const fs::path& links) {
         static int n = 0;
         return ::link(f.c_str(), (links / std::to_string(n++)).c_str()) == 0;
     }},
};

class sync_resilience : public ::testing::Test {
protected:
    void SetUp() override {
        log::LogSettings ls;
        ls.to_stdout = false;
        ls.directory = tmp.path() / "logs";
        ASSERT_TRUE(log::init(ls).ok());
        fs::create_directories(dav.root() / "Z");
        dav.fix_ownership();
        fs::create_directories(root());
        use(dav.url());
    }
    void TearDown() override { log::shutdown(); }

    // Every pass of the test, in this process or a child, goes through `url`: the folder's
    // marker names the drive's address.
    void use(const std::string& url) {
        url_ = url;
        auto db = state::state_db_open(db_file());
        ASSERT_TRUE(db.ok());
        auto client = webdav::webdav_client_new(url, WebDavServer::kUser, WebDavServer::kPassword);
        ASSERT_TRUE(client.ok());
        ctx.client = *client;
        ctx.root = root();
        ctx.zone = "/Z";
        ctx.device_name = "Poste";
        ctx.owner = Owner{WebDavServer::kUser, client->base_url, "/Z", short_sha256_hex(WebDavServer::kPassword)};
        ctx.db = *db;
        ctx.events = events;
    }

    fs::path root() const { return tmp.path() / "root"; }
    fs::path drive() const { return dav.root() / "Z"; }
    fs::path db_file() const { return tmp.path() / "state.db"; }
    std::string log_text() const {
        std::error_code ec;
        return fs::exists(tmp.path() / "logs" / "homvale.log", ec) ? read_file(tmp.path() / "logs" / "homvale.log") : "";
    }

    void put_remote(const std::string& rel, const std::string& content) {
        write_file(drive() / rel, content);
        dav.fix_ownership();
    }

    Result<SyncSummary> pass() {
        events->activities.clear();
        return sync_pass_core(ctx);
    }

    // Passes until one has nothing to do; every one must succeed and make no conflict copy.
    void settle() {
        for (int i = 0; i < 6; ++i) {
            auto s = pass();
            ASSERT_TRUE(s.ok()) << s.error().message();
            EXPECT_TRUE(s->conflicts.empty()) << s->conflicts.front();
            if (*s == SyncSummary{}) return;
        }
        FAIL() << "still moving after six passes";
    }

    std::string text_of(std::size_t n, std::size_t i) const {
        std::string s;
        while (s.size() < n) s += "contenu " + std::to_string(i) + " ";
        s.resize(n);
        return s;
    }

    WebDavServer dav;
    TempDir tmp;
    std::shared_ptr<PassRecorder> events = std::make_shared<PassRecorder>();
    PassContext ctx;
    std::string url_;
};

// Rows reach the disk while the pass still runs: whatever is transferred, a crash loses at most
// the last half second; killed at several points of a first sync, the folder settles with no
// conflict copy and no partial file.
TEST_F(sync_resilience, first_sync_killed_at_several_points_settles_without_copies) {
    for (int i = 0; i < 150; ++i) put_remote("d" + std::to_string(i % 10) + "/r" + std::to_string(i) + ".txt", text_of(100 + i, i));
    for (int i = 0; i < 60; ++i) write_file(root() / ("l" + std::to_string(i % 5)) / ("l" + std::to_string(i) + ".txt"), text_of(50 + i, i));

    for (int kill = 0; kill < 5; ++kill) {
        const auto before = committed_paths(db_file()).size();
        PassChild child(url_, root(), db_file());
        // Cut once rows are being written, so that some transfers of this run are not recorded.
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (child.running() && std::chrono::steady_clock::now() < end &&
               committed_paths(db_file()).size() < before + 20)
            std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(100 * kill));
        child.kill();
    }
    settle();
    EXPECT_TRUE(leftovers(root()).empty()) << ::testing::PrintToString(leftovers(root()));
    EXPECT_TRUE(leftovers(drive()).empty()) << ::testing::PrintToString(leftovers(drive()));
    EXPECT_EQ(tree_of(root()), tree_of(drive()));
    EXPECT_EQ(tree_of(root()).size(), 150u + 60u + 15u);
}

TEST_F(sync_resilience, large_download_killed_then_settled_or_gone_from_the_drive) {
    ForwardingProxy slow(dav.port());
    use(slow.url());
    const std::string big(6 * 1024 * 1024, 'b');
    put_remote("gros.bin", big);
    put_remote("petit.txt", "petit");
    slow.set_rate(2 * 1024 * 1024);
    const fs::path part = root() / "gros.bin.homvale-part";
    for (int kill = 0; kill < 3; ++kill) {
        PassChild child(url_, root(), db_file());
        const auto end = std::chrono::steady_clock::now() + 30s;
        std::error_code ec;
        while (child.running() && std::chrono::steady_clock::now() < end &&
               (!fs::exists(part, ec) || fs::file_size(part, ec) < static_cast<std::uintmax_t>(kill + 1) * 1024 * 1024))
            std::this_thread::sleep_for(10ms);
        child.kill();
        ASSERT_TRUE(fs::exists(part)) << "the download was not under way";
        EXPECT_FALSE(fs::exists(root() / "gros.bin"));
    }
    slow.set_rate(0);
    settle();
    EXPECT_TRUE(leftovers(root()).empty()) << ::testing::PrintToString(leftovers(root()));
    EXPECT_EQ(tree_of(root()), tree_of(drive()));

    // Cut again while a newer version comes down, and then the drive file goes: the partial
    // file does not stay behind for ever.
    put_remote("gros.bin", std::string(6 * 1024 * 1024 + 1, 'c'));
    slow.set_rate(2 * 1024 * 1024);
    {
        PassChild child(url_, root(), db_file());
        std::error_code ec;
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (child.running() && std::chrono::steady_clock::now() < end &&
               (!fs::exists(part, ec) || fs::file_size(part, ec) < 1024 * 1024))
            std::this_thread::sleep_for(10ms);
        child.kill();
    }
    ASSERT_TRUE(fs::exists(part));
    slow.set_rate(0);
    fs::remove(drive() / "gros.bin");
    auto s = pass();
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(tree_of(root()), (std::map<std::string, std::string>{{"petit.txt", "petit"}}));
    EXPECT_EQ(tree_of(drive()), tree_of(root()));
}

// A PUT the server stored but answered 500: the next pass finds the same bytes on both sides.
TEST_F(sync_resilience, put_stored_but_answered_500_is_agreed_on_the_next_pass) {
    ForwardingProxy proxy(dav.port());
    use(proxy.url());
    write_file(root() / "note.txt", "ma note");
    proxy.add_rule({"PUT", "/Z/note.txt", 500, true, 1});
    auto first = pass();
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().message(), "Le serveur a répondu 500.");
    EXPECT_EQ(read_file(drive() / "note.txt"), "ma note");

    auto next = pass();
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(*next, SyncSummary{});
    EXPECT_TRUE(events->activities.empty());
    EXPECT_EQ(committed_paths(db_file()), (std::set<std::string>{"/Z/note.txt"}));
    settle();
    EXPECT_EQ(tree_of(root()), (std::map<std::string, std::string>{{"note.txt", "ma note"}}));
    EXPECT_EQ(tree_of(drive()), tree_of(root()));
}

TEST_F(sync_resilience, changed_on_both_sides_to_the_same_bytes_makes_no_copy_but_different_bytes_do) {
    put_remote("a.txt", "v0");
    put_remote("b.txt", "v0");
    ASSERT_TRUE(pass().ok());
    put_remote("a.txt", "même contenu");
    write_file(root() / "a.txt", "même contenu");
    put_remote("b.txt", "drive");
    write_file(root() / "b.txt", "poste");
    auto s = pass();
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_EQ(s->conflicts.size(), 1u);
    EXPECT_THAT(s->conflicts[0], ::testing::StartsWith("b (conflit "));
    EXPECT_EQ(s->downloaded, 1u);
    EXPECT_EQ(read_file(root() / "a.txt"), "même contenu");
    EXPECT_EQ(read_file(root() / "b.txt"), "drive");
    settle();
    EXPECT_EQ(tree_of(root()), tree_of(drive()));
}

// One file the drive always refuses: the others go, the pass ends in error naming it, every pass.
TEST_F(sync_resilience, one_file_refused_with_413_while_ten_others_sync) {
    ForwardingProxy proxy(dav.port());
    use(proxy.url());
    for (int i = 0; i < 10; ++i) write_file(root() / ("f" + std::to_string(i) + ".txt"), "f" + std::to_string(i));
    write_file(root() / "énorme.bin", "trop gros");
    proxy.add_rule({"PUT", "/Z/%C3%A9norme.bin", 413, false, -1});
    for (int round = 0; round < 2; ++round) {
        auto s = pass();
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message(), "/Z/énorme.bin : Le serveur a répondu 413.");
    }
    EXPECT_EQ(proxy.answered(), 2);
    EXPECT_FALSE(fs::exists(drive() / "énorme.bin"));
    auto local = tree_of(root());
    local.erase("énorme.bin");
    EXPECT_EQ(tree_of(drive()), local);
    EXPECT_THAT(log_text(), HasSubstr("/Z/énorme.bin : Le serveur a répondu 413."));
}

// A local file the pass may not read, and a folder it may not write into, beside others: run as
// a user would (as root the pass drops its power to read and write past permission bits).
TEST_F(sync_resilience, local_items_refused_by_the_file_system_are_skipped) {
    for (int i = 0; i < 5; ++i) write_file(root() / ("f" + std::to_string(i) + ".txt"), "f" + std::to_string(i));
    write_file(root() / "secret.txt", "à moi");
    fs::permissions(root() / "secret.txt", fs::perms::none);
    fs::create_directories(root() / "fermé");
    fs::permissions(root() / "fermé", fs::perms::owner_read | fs::perms::owner_exec);
    put_remote("fermé/x.txt", "x");
    put_remote("y.txt", "y");
    std::string outs[2];
    for (auto& out : outs) {
        PassChild child(url_, root(), db_file(), true);
        out = child.wait();
    }
    fs::permissions(root() / "fermé", fs::perms::owner_all);
    fs::permissions(root() / "secret.txt", fs::perms::owner_all);
    for (const auto& out : outs)
        EXPECT_THAT(out, ::testing::AnyOf(::testing::StartsWith("error /Z/secret.txt : lecture de "),
                                          ::testing::StartsWith("error /Z/fermé/x.txt : écriture de ")));
    EXPECT_EQ(read_file(root() / "y.txt"), "y");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(read_file(drive() / ("f" + std::to_string(i) + ".txt")), "f" + std::to_string(i));
    EXPECT_FALSE(fs::exists(root() / "fermé" / "x.txt"));
    EXPECT_FALSE(fs::exists(drive() / "secret.txt"));
    // Nothing was deleted because of them: once readable, they travel.
    settle();
    EXPECT_EQ(tree_of(root()), tree_of(drive()));
}

// Two copies of the program on one folder, with the same state database or each with its own
// (two installs, two configuration folders): the second pass changes nothing.
TEST_F(sync_resilience, a_second_process_on_the_same_folder_changes_nothing) {
    for (int i = 0; i < 3; ++i) put_remote("r" + std::to_string(i) + ".txt", "r");
    write_file(root() / "local.txt", "l");
    ForwardingProxy proxy(dav.port());
    use(proxy.url());
    const fs::path other_db = tmp.path() / "autre" / "state.db";
    fs::create_directories(other_db.parent_path());
    struct Seen {
        std::string out;
        int requests_before = 0, requests_after = 0;
        std::set<std::string> rows_before, rows_after;
        std::map<std::string, std::string> local_before, local_after;
    };
    std::map<std::string, Seen> seen;  // by database
    events->on_progress = [&](const SyncProgress&) {
        if (!seen.empty()) return;
        for (const fs::path& db : {db_file(), other_db}) {
            Seen& s = seen[db.string()];
            ASSERT_TRUE(state::state_db_commit_pending(ctx.db).ok());
            s.rows_before = committed_paths(db_file());
            s.local_before = tree_of(root());
            s.requests_before = proxy.requests();
            PassChild child(url_, root(), db);
            s.out = child.wait();
            s.requests_after = proxy.requests();
            s.rows_after = committed_paths(db_file());
            s.local_after = tree_of(root());
        }
    };
    auto s = pass();
    events->on_progress = nullptr;
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& [db, v] : seen) {
        SCOPED_TRACE(db);
        EXPECT_EQ(v.out, "error Une autre copie de Homvale synchronise déjà ce dossier.");
        EXPECT_EQ(v.requests_after, v.requests_before);
        EXPECT_EQ(v.rows_after, v.rows_before);
        EXPECT_EQ(v.local_after, v.local_before);
    }
    EXPECT_TRUE(committed_paths(other_db).empty());
    // Once the first pass is over, the second copy may sync.
    PassChild later(url_, root(), db_file());
    EXPECT_EQ(later.wait(), "ok 0");
}

// A local folder the pass may not read is one item it cannot sync, named in the pass's error;
// it is never taken for an empty folder (nothing below it is deleted on the drive) and the rest
// of the tree syncs.
TEST_F(sync_resilience, an_unreadable_local_folder_is_an_item_failure_and_never_read_as_empty) {
    put_remote("fermé/un.txt", "un");
    put_remote("fermé/sous/deux.txt", "deux");
    put_remote("ouvert/trois.txt", "trois");
    settle();
    const auto rows_before = committed_paths(db_file());
    put_remote("ouvert/nouveau.txt", "du drive");
    put_remote("fermé/autre.txt", "pas encore");
    write_file(root() / "local.txt", "écrit ici");
    fs::remove(root() / "ouvert" / "trois.txt");  // deleted here: the deletion goes to the drive
    for (const auto perms : {fs::perms::none, fs::perms::owner_write | fs::perms::owner_exec,
                             fs::perms::owner_read | fs::perms::owner_write}) {
        SCOPED_TRACE(static_cast<int>(perms));
        fs::permissions(root() / "fermé", perms);
        PassChild child(url_, root(), db_file(), true);
        const std::string out = child.wait();
        fs::permissions(root() / "fermé", fs::perms::owner_all);
        EXPECT_THAT(out, ::testing::StartsWith("error /Z/fermé : lecture de " + (root() / "fermé").string()));
        EXPECT_EQ(read_file(drive() / "fermé" / "un.txt"), "un");
        EXPECT_EQ(read_file(drive() / "fermé" / "sous" / "deux.txt"), "deux");
        EXPECT_FALSE(fs::exists(root() / "fermé" / "autre.txt"));
        EXPECT_EQ(read_file(root() / "ouvert" / "nouveau.txt"), "du drive");
        EXPECT_EQ(read_file(drive() / "local.txt"), "écrit ici");
        EXPECT_FALSE(fs::exists(drive() / "ouvert" / "trois.txt"));
        for (const auto& k : {"/Z/fermé", "/Z/fermé/un.txt", "/Z/fermé/sous", "/Z/fermé/sous/deux.txt"})
            EXPECT_TRUE(committed_paths(db_file()).count(k)) << k;
    }
    EXPECT_TRUE(rows_before.count("/Z/ouvert/trois.txt"));
    // Readable again, it travels as usual.
    settle();
    EXPECT_EQ(tree_of(root()), tree_of(drive()));
    EXPECT_EQ(read_file(root() / "fermé" / "autre.txt"), "pas encore");
}

// A file that grows or shrinks while it is being sent ends that upload at once as the item's
// failure; the drive copy is never recorded as the local file's.
TEST_F(sync_resilience, a_file_that_changes_size_during_its_upload) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
    } cases[] = {
        {"grows", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "encore"; }},
        {"shrinks", [](const fs::path& p) { fs::resize_file(p, 1000); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string(c.name) + ".log";
        const fs::path file = root() / name;
        write_file(file, std::string(2 * 1024 * 1024, 'x'));
        bool changed = false;
        events->on_progress = [&](const SyncProgress& p) {
            if (changed || p.name != name || p.done < 64 * 1024) return;
            changed = true;
            c.change(file);
        };
        const auto start = std::chrono::steady_clock::now();
        auto s = pass();
        events->on_progress = nullptr;
        ASSERT_TRUE(changed);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
        ASSERT_FALSE(s.ok());
        EXPECT_THAT(s.error().message(), ::testing::StartsWith("/Z/" + name + " : envoi de "));
        EXPECT_THAT(s.error().message(), HasSubstr("a changé de taille pendant l'envoi"));
        EXPECT_EQ(committed_paths(db_file()).count("/Z/" + name), 0u);
        settle();
        EXPECT_EQ(read_file(drive() / name), read_file(file));
    }
}

// No transaction stays open across a long transfer: the rows of the items done before it are
// on disk while it runs.
TEST_F(sync_resilience, rows_are_committed_while_a_long_transfer_runs) {
    ForwardingProxy slow(dav.port());
    use(slow.url());
    for (int i = 0; i < 5; ++i) put_remote("p" + std::to_string(i) + ".txt", "p");
    // Under the size that commits before a transfer: only the half-second rule keeps its rows safe.
    put_remote("lent.bin", std::string(900 * 1024, 'l'));
    slow.set_rate(256 * 1024);
    std::set<std::string> seen_while_running;
    std::size_t done_before = 0;
    events->on_progress = [&](const SyncProgress& p) {
        if (p.name != "lent.bin" || !p.total || p.done < *p.total / 2 || done_before != 0) return;
        done_before = events->activities.size() + 1;
        seen_while_running = committed_paths(db_file());
    };
    auto s = pass();
    events->on_progress = nullptr;
    ASSERT_TRUE(s.ok()) << s.error().message();
    // Every file finished before the half-way mark has its row on disk.
    ASSERT_NE(done_before, 0u);
    EXPECT_EQ(seen_while_running.size(), done_before - 1);
}

// A save that keeps size and modification time to the nanosecond (an unpacker, a copy keeping
// dates, a build with fixed dates), made while the pass holds the drive's newer version of one
// file and before it deletes another that the drive deleted: neither save is replaced or
// unlinked, and the passes after it keep every version, the drive's newer one beside a conflict
// copy of the save, and the other save sent back to the drive.
TEST_F(sync_resilience, a_save_keeping_size_and_time_is_never_replaced_nor_deleted) {
    ForwardingProxy proxy(dav.port());
    use(proxy.url());
    const struct {
        std::string name;
        bool by_rename;
    } cases[] = {{"renomme", true}, {"sur-place", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string edited = "edit-" + c.name + ".txt", gone = "parti-" + c.name + ".txt";
        put_remote(edited, "brouillon 1");
        put_remote(gone, "notes 1");
        auto first = pass();
        ASSERT_TRUE(first.ok()) << first.error().message();
        ASSERT_EQ(first->downloaded, 2u);

        put_remote(edited, "version du drive");
        fs::remove(drive() / gone);
        // The drive's version is held until both files were saved. Downloads come before the
        // deletions of local files in a pass: the save of `gone` is between its walk and its unlink.
        bool saved = false;
        ForwardingProxy::Rule hold{"GET", "/Z/" + edited, 0, true, 1};
        hold.after = [&] {
            saved = true;
            save_keeping_stamp(root() / edited, "brouillon 2", c.by_rename);
            save_keeping_stamp(root() / gone, "notes 2", c.by_rename);
        };
        proxy.add_rule(std::move(hold));
        auto s = pass();
        ASSERT_TRUE(saved);
        ASSERT_TRUE(s.ok()) << s.error().message();
        EXPECT_EQ(s->downloaded, 0u);
        EXPECT_EQ(s->removed, 0u);
        EXPECT_EQ(read_file(root() / edited), "brouillon 2");
        EXPECT_EQ(read_file(root() / gone), "notes 2");
        EXPECT_FALSE(fs::exists(root() / (edited + ".homvale-part")));

        std::vector<std::string> copies;
        for (int i = 0; i < 6; ++i) {
            auto next = pass();
            ASSERT_TRUE(next.ok()) << next.error().message();
            copies.insert(copies.end(), next->conflicts.begin(), next->conflicts.end());
            if (*next == SyncSummary{}) break;
        }
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_THAT(copies[0], ::testing::StartsWith("edit-" + c.name + " (conflit "));
        EXPECT_EQ(read_file(root() / edited), "version du drive");
        EXPECT_EQ(read_file(root() / copies[0]), "brouillon 2");
        EXPECT_EQ(read_file(drive() / gone), "notes 2");
        EXPECT_EQ(tree_of(root()), tree_of(drive()));
    }
}

// The same check never holds back a file nobody touched, even one whose change time moved
// between passes (a mode change, a hard link made elsewhere): hundreds of files changed on the
// drive all come down over their local copies, then all go when the drive deletes them.
TEST_F(sync_resilience, every_untouched_file_is_replaced_and_deleted_past_the_last_check) {
    constexpr int kFiles = 300;
    auto rel = [](int i) { return "d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt"; };
    for (int i = 0; i < kFiles; ++i) write_file(drive() / rel(i), text_of(100 + i, i));
    dav.fix_ownership();
    settle();
    fs::create_directories(tmp.path() / "liens");
    for (int i = 0; i < kFiles; i += 3) {
        fs::permissions(root() / rel(i), fs::perms::owner_exec, fs::perm_options::add);
        fs::create_hard_link(root() / rel(i + 1), tmp.path() / "liens" / std::to_string(i));
    }
    auto idle = pass();
    ASSERT_TRUE(idle.ok()) << idle.error().message();
    EXPECT_EQ(*idle, SyncSummary{});

    for (int i = 0; i < kFiles; ++i) write_file(drive() / rel(i), text_of(200 + i, i + kFiles));
    dav.fix_ownership();
    auto down = pass();
    ASSERT_TRUE(down.ok()) << down.error().message();
    EXPECT_EQ(down->downloaded, static_cast<std::uint64_t>(kFiles));
    EXPECT_TRUE(down->conflicts.empty());
    EXPECT_EQ(tree_of(root()), tree_of(drive()));

    for (int i = 0; i < kFiles; ++i) fs::remove(drive() / rel(i));
    auto gone = pass();
    ASSERT_TRUE(gone.ok()) << gone.error().message();
    EXPECT_EQ(gone->removed, static_cast<std::uint64_t>(kFiles));
    EXPECT_EQ(tree_of(root()), tree_of(drive()));
    auto after = pass();
    ASSERT_TRUE(after.ok()) << after.error().message();
    EXPECT_EQ(*after, SyncSummary{});
}

// A change of metadata alone is no save. Made while the pass holds the drive's newer version
// of one file (so between the walk and the last checks of ten files the drive changed and one it
// deleted), and while it sends a new local file: every edit of the drive comes down, the delete
// stays, the new file goes up once, and no conflict copy is made.
TEST_F(sync_resilience, a_change_of_metadata_alone_is_never_taken_for_a_save) {
    ForwardingProxy proxy(dav.port());
    use(proxy.url());
    const fs::path links = tmp.path() / "liens";
    fs::create_directories(links);
    for (const auto& c : kMetadataChanges) {
        SCOPED_TRACE(c.name);
        const std::string dir = c.name + "/";
        constexpr int kEdited = 10;
        for (int i = 0; i < kEdited; ++i) put_remote(dir + "f" + std::to_string(i) + ".txt", "brouillon " + std::to_string(i));
        put_remote(dir + "parti.txt", "notes");
        auto first = pass();
        ASSERT_TRUE(first.ok()) << first.error().message();
        ASSERT_EQ(first->downloaded, kEdited + 1u);
        if (!c.apply(root() / dir / "parti.txt", links)) {
            std::cout << "[  SKIPPED ] " << c.name << ": refused by this file system (" << std::strerror(errno) << ")\n";
            continue;
        }

        for (int i = 0; i < kEdited; ++i) put_remote(dir + "f" + std::to_string(i) + ".txt", "version du drive " + std::to_string(i));
        fs::remove(drive() / dir / "parti.txt");
        write_file(root() / dir / "neuf.txt", "nouveau");
        bool changed = false, sent = false;
        // The first download of the pass is held: every check of the pass is still to come.
        ForwardingProxy::Rule hold{"GET", "", 0, true, 1};
        hold.when = [&](const std::string& head) { return head.starts_with("GET /Z/" + dir); };
        hold.after = [&] {
            changed = true;
            for (int i = 0; i < kEdited; ++i) EXPECT_TRUE(c.apply(root() / dir / ("f" + std::to_string(i) + ".txt"), links));
            EXPECT_TRUE(c.apply(root() / dir / "parti.txt", links));
        };
        proxy.add_rule(std::move(hold));
        ForwardingProxy::Rule put{"PUT", "/Z/" + dir + "neuf.txt", 0, true, 1};
        put.after = [&] {
            sent = true;
            EXPECT_TRUE(c.apply(root() / dir / "neuf.txt", links));
        };
        proxy.add_rule(std::move(put));
        auto s = pass();
        ASSERT_TRUE(changed && sent);
        ASSERT_TRUE(s.ok()) << s.error().message();
        EXPECT_EQ(s->downloaded, static_cast<std::uint64_t>(kEdited));
        EXPECT_EQ(s->removed, 1u);
        EXPECT_EQ(s->uploaded, 1u);
        EXPECT_TRUE(s->conflicts.empty());
        auto next = pass();
        ASSERT_TRUE(next.ok()) << next.error().message();
        EXPECT_EQ(*next, SyncSummary{});
        EXPECT_FALSE(fs::exists(drive() / dir / "parti.txt"));
        EXPECT_EQ(read_file(root() / dir / "f3.txt"), "version du drive 3");
        EXPECT_EQ(tree_of(root() / dir), tree_of(drive() / dir));
    }
}

// Names hard-linked to one file in the folder (a deduplicator's links, a snapshot kept inside
// it): the pass's own unlink or replacement of one name moves the change time of the other,
// which is no save of it. Both deleted on the drive, both go; both changed there, both come down.
TEST_F(sync_resilience, hard_linked_names_go_and_come_down_together) {
    for (const bool deleted : {true, false}) {
        SCOPED_TRACE(deleted ? "supprimés" : "modifiés");
        const std::string dir = deleted ? "supprimes/" : "modifies/";
        write_file(root() / dir / "a.txt", "commun");
        auto up = pass();
        ASSERT_TRUE(up.ok()) << up.error().message();
        fs::create_directories(root() / dir / "copie");
        fs::create_hard_link(root() / dir / "a.txt", root() / dir / "copie/a.txt");
        up = pass();
        ASSERT_TRUE(up.ok()) << up.error().message();
        ASSERT_EQ(up->uploaded, 1u);

        for (const char* rel : {"a.txt", "copie/a.txt"}) {
            if (deleted) fs::remove(drive() / dir / rel);
            else put_remote(dir + rel, std::string("du drive : ") + rel);
        }
        auto s = pass();
        ASSERT_TRUE(s.ok()) << s.error().message();
        EXPECT_EQ(s->removed, deleted ? 2u : 0u);
        EXPECT_EQ(s->downloaded, deleted ? 0u : 2u);
        EXPECT_TRUE(s->conflicts.empty());
        auto next = pass();
        ASSERT_TRUE(next.ok()) << next.error().message();
        EXPECT_EQ(*next, SyncSummary{});
        EXPECT_EQ(fs::exists(drive() / dir / "a.txt"), !deleted);
        EXPECT_EQ(tree_of(root() / dir), tree_of(drive() / dir));
    }
}

// A local folder whose inode numbers are not stable (a FUSE mount without use_ino, as sshfs
// is): the kernel forgets every node between the walk and the last checks, each pass, and every
// change of the drive still lands, with no conflict copy.
TEST_F(sync_resilience, a_folder_that_renumbers_its_inodes_takes_every_change_of_the_drive) {
    TempDir backing;
    RenumberingMount mount(backing.path(), root());
    if (!mount.mounted()) GTEST_SKIP() << "no renumbering FUSE folder: " << mount.why_not();
    if (!RenumberingMount::forget_nodes())
        GTEST_SKIP() << "the kernel's caches cannot be dropped here (root and a writable /proc/sys needed)";
    ForwardingProxy proxy(dav.port());
    use(proxy.url());
    constexpr int kFiles = 20;
    auto rel = [](int i) { return "d" + std::to_string(i % 2) + "/f" + std::to_string(i) + ".txt"; };
    for (int i = 0; i < kFiles; ++i) put_remote(rel(i), text_of(50 + i, i));
    put_remote("parti.txt", "notes");
    settle();
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < kFiles; ++i) put_remote(rel(i), text_of(50 + i + round * 10, i + round * kFiles));
        if (round == 1) fs::remove(drive() / "parti.txt");
        bool forgot = false;
        ForwardingProxy::Rule hold{"GET", "", 0, true, 1};
        hold.after = [&] { forgot = RenumberingMount::forget_nodes(); };
        proxy.add_rule(std::move(hold));
        auto s = pass();
        ASSERT_TRUE(forgot);
        ASSERT_TRUE(s.ok()) << s.error().message();
        EXPECT_EQ(s->downloaded, static_cast<std::uint64_t>(kFiles));
        EXPECT_EQ(s->removed, round == 1 ? 1u : 0u);
        EXPECT_TRUE(s->conflicts.empty());
        EXPECT_EQ(tree_of(root()), tree_of(drive()));
    }
    auto idle = pass();
    ASSERT_TRUE(idle.ok()) << idle.error().message();
    EXPECT_EQ(*idle, SyncSummary{});
}

// A database written before fingerprints were kept (its table of local times without their
// column) opens as it is: its rows stay agreed, a pass with nothing to do transfers nothing, a
// mode change during a pass is no save of a row without a fingerprint, and the rows the pass
// writes keep one.
TEST_F(sync_resilience, a_database_from_before_fingerprints_opens_and_syncs) {
    ForwardingProxy proxy(dav.port());
    use(proxy.url());
    for (int i = 0; i < 4; ++i) put_remote("f" + std::to_string(i) + ".txt", "brouillon " + std::to_string(i));
    put_remote("parti.txt", "notes");
    settle();
    ctx.db.reset();
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db_file().c_str(), &raw), SQLITE_OK);
        const char* old_schema =
            "CREATE TABLE old_times (path TEXT PRIMARY KEY, size INTEGER NOT NULL,\n"
            "             mtime INTEGER NOT NULL, nsec INTEGER NOT NULL) WITHOUT ROWID;"
            "INSERT INTO old_times SELECT path, size, mtime, nsec FROM local_times;"
            "DROP TABLE local_times; ALTER TABLE old_times RENAME TO local_times;";
        ASSERT_EQ(sqlite3_exec(raw, old_schema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
        sqlite3_close(raw);
    }
    auto db = state::state_db_open(db_file());
    ASSERT_TRUE(db.ok()) << db.error().message();
    ctx.db = *db;
    auto rows = state::state_db_rows(ctx.db);
    ASSERT_TRUE(rows.ok());
    for (const auto& r : *rows) EXPECT_FALSE(r.local_fingerprint) << r.path;
    const std::size_t before = proxy.heads().size();
    auto idle = pass();
    ASSERT_TRUE(idle.ok()) << idle.error().message();
    EXPECT_EQ(*idle, SyncSummary{});
    const auto heads = proxy.heads();
    for (std::size_t i = before; i < heads.size(); ++i)
        EXPECT_THAT(heads[i], ::testing::StartsWith("PROPFIND "));

    for (int i = 0; i < 4; ++i) put_remote("f" + std::to_string(i) + ".txt", "version du drive " + std::to_string(i));
    fs::remove(drive() / "parti.txt");
    bool changed = false;
    ForwardingProxy::Rule hold{"GET", "", 0, true, 1};
    hold.after = [&] {
        changed = true;
        for (int i = 0; i < 4; ++i) fs::permissions(root() / ("f" + std::to_string(i) + ".txt"), fs::perms::owner_exec, fs::perm_options::add);
        fs::permissions(root() / "parti.txt", fs::perms::owner_exec, fs::perm_options::add);
    };
    proxy.add_rule(std::move(hold));
    auto s = pass();
    ASSERT_TRUE(changed);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->downloaded, 4u);
    EXPECT_EQ(s->removed, 1u);
    EXPECT_TRUE(s->conflicts.empty());
    auto next = pass();
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(*next, SyncSummary{});
    EXPECT_EQ(tree_of(root()), tree_of(drive()));
    rows = state::state_db_rows(ctx.db);
    ASSERT_TRUE(rows.ok());
    for (const auto& r : *rows) EXPECT_EQ(r.local_fingerprint.has_value(), !r.is_dir) << r.path;
}

}  // namespace
