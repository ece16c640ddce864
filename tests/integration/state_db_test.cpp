// The state database on a real SQLite file, read back both through the API and through a
// second, independent connection (what another process or the next start would see).
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "state/state_db.hpp"
#include "support/temp_dir.hpp"

using homvale::ErrorKind;
using namespace homvale::state;
namespace fs = std::filesystem;

namespace {

// A plain second connection on the same file.
class Raw {
public:
    // Opens the same file through SQLite directly, outside the code under test, so its reads show
    // only what has been committed. It throws if the open fails.
    explicit Raw(const fs::path& p) {
        if (sqlite3_open(p.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open");
    }
    ~Raw() { sqlite3_close(db_); }
    // Runs SQL and throws SQLite's message on failure. The message is freed with sqlite3_free, as
    // SQLite requires for strings it allocates.
    void exec(const std::string& sql) {
        char* msg = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
            std::string m = msg ? msg : "?";
            sqlite3_free(msg);
            throw std::runtime_error(m);
        }
    }
    // Returns every row as strings, with SQL NULL written as "NULL", so that results compare
    // directly with literal tables.
    std::vector<std::vector<std::string>> query(const std::string& sql) {
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error("prepare");
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                auto* t = sqlite3_column_text(st, i);
                row.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(st);
        return out;
    }
    // The set of paths in entries as this separate connection sees them, i.e. as committed.
    std::set<std::string> paths() {
        std::set<std::string> s;
        for (auto& r : query("SELECT path FROM entries")) s.insert(r[0]);
        return s;
    }

private:
    sqlite3* db_ = nullptr;
};

// A file row whose four numbers follow from n. For example, file_row("/Z/a.pdf", 10) gives remote
// size 10, remote mtime 11, local size 12 and local mtime 13.
StateRow file_row(std::string path, std::int64_t n) { return {std::move(path), false, n, n + 1, n + 2, n + 3}; }

// Reads the paths through the API. A failed read fails the test and yields an empty set.
std::set<std::string> paths_of(const StateDbHandle& db) {
    auto rows = state_db_rows(db);
    EXPECT_TRUE(rows.ok());
    std::set<std::string> s;
    if (rows.ok())
        for (auto& r : *rows) s.insert(r.path);
    return s;
}

class StateDbTest : public ::testing::Test {
protected:
    homvale::testing::TempDir dir{"state-db"};
    // Two levels of folders that do not exist yet, so opening the database has to create them.
    fs::path file = dir.path() / "data" / "spaces" / "state.db";

    // Returns a null handle when the open fails, after recording why, so that tests can stop with
    // ASSERT_TRUE(db).
    StateDbHandle open() {
        auto db = state_db_open(file);
        EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().message());
        return db.ok() ? *db : nullptr;
    }
};

TEST_F(StateDbTest, OpenCreatesFolderChainWithExactTableAndWriteAheadJournal) {
    auto db = open();
    ASSERT_TRUE(db);
    EXPECT_TRUE(fs::is_directory(file.parent_path()));
    Raw raw(file);
    // Lists every object attached to entries. IFNULL turns a missing statement into "NULL" so it
    // can be compared.
    auto schema = raw.query("SELECT type, name, IFNULL(sql, 'NULL') FROM sqlite_master WHERE tbl_name = 'entries'");
    // The primary key's own index is the table's only other object, and it has no statement of its own.
    ASSERT_EQ(schema.size(), 2u);
    // SQLite keeps the CREATE text as written, so the expected statement includes its exact line
    // breaks and indentation.
    const std::string stored =
        "CREATE TABLE entries (\n"
        "                path          TEXT PRIMARY KEY,\n"
        "                is_dir        INTEGER NOT NULL,\n"
        "                remote_size   INTEGER,\n"
        "                remote_mtime  INTEGER,\n"
        "                local_size    INTEGER,\n"
        "                local_mtime   INTEGER\n"
        "            )";
    EXPECT_EQ(schema[0], (std::vector<std::string>{"table", "entries", stored}));
    EXPECT_EQ(schema[1][0], "index");
    EXPECT_EQ(schema[1][2], "NULL");
    // WAL mode is recorded in the file itself, so a separate connection reports it.
    EXPECT_EQ(raw.query("PRAGMA journal_mode")[0][0], "wal");
}

TEST_F(StateDbTest, RowsSurviveReopenAndAnOldJournalIsSwitchedBack) {
    {
        auto db = open();
        ASSERT_TRUE(state_db_upsert(db, file_row("/Z/a.pdf", 10)).ok());
        // record_dir_row stores a folder row with no sizes or times, as the second expected row
        // shows.
        ASSERT_TRUE(record_dir_row(db, "/Z/dir").ok());
    }
    {
        Raw raw(file);
        // Switches the file back to the default journal through another connection. Reopening it
        // must turn WAL on again, as checked at the end.
        raw.exec("PRAGMA journal_mode=DELETE");
    }
    auto db = open();
    auto rows = state_db_rows(db);
    ASSERT_TRUE(rows.ok());
    // The API returns rows in no fixed order, so they are sorted by path before comparing.
    std::sort(rows->begin(), rows->end(), [](auto& a, auto& b) { return a.path < b.path; });
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0], file_row("/Z/a.pdf", 10));
    EXPECT_EQ((*rows)[1], (StateRow{"/Z/dir", true, {}, {}, {}, {}}));
    EXPECT_EQ(Raw(file).query("PRAGMA journal_mode")[0][0], "wal");
}

TEST_F(StateDbTest, ADatabaseOfTheEarlierVersionGainsTheLeftCountsAndKeepsItsRows) {
    // The file as the earlier version wrote it: `entries` alone, one row.
    fs::create_directories(file.parent_path());
    {
        Raw raw(file);
        // Uses the code's own statement, so the table is exactly the one it would create, without
        // the later tables.
        raw.exec(kCreateEntriesSql);
        raw.exec("PRAGMA journal_mode=WAL");
        raw.exec("INSERT INTO entries VALUES ('/Z/a.pdf', 0, 10, 11, 12, 13)");
    }
    {
        auto db = open();
        ASSERT_TRUE(db);
        EXPECT_EQ(paths_of(db), (std::set<std::string>{"/Z/a.pdf"}));
        // Filled in first to show that reading replaces the map's contents: with no counts stored,
        // the map ends up empty rather than keeping "stale".
        LeftCounts counts{{"stale", 9}};
        ASSERT_TRUE(state_db_left_counts(db, counts).ok());
        EXPECT_TRUE(counts.empty());
        ASSERT_TRUE(state_db_set_left_counts(db, {{"/Z/b.txt", 2}, {"/Z/c.txt", 1}}).ok());
        // Replaced whole, not merged.
        ASSERT_TRUE(state_db_set_left_counts(db, {{"/Z/b.txt", 3}}).ok());
    }
    // Committed: another connection reads them, and so does the next start.
    EXPECT_EQ(Raw(file).query("SELECT path, passes FROM left_items"),
              (std::vector<std::vector<std::string>>{{"/Z/b.txt", "3"}}));
    // A fresh open reads back only the last set written, and the rows of entries are untouched by
    // it.
    auto db = open();
    LeftCounts counts;
    ASSERT_TRUE(state_db_left_counts(db, counts).ok());
    EXPECT_EQ(counts, (LeftCounts{{"/Z/b.txt", 3}}));
    EXPECT_EQ(paths_of(db), (std::set<std::string>{"/Z/a.pdf"}));
    // Emptying the rows for another pair forgets them too.
    ASSERT_TRUE(state_db_clear(db).ok());
    ASSERT_TRUE(state_db_left_counts(db, counts).ok());
    EXPECT_TRUE(counts.empty());
    // Clearing also empties left_items for other connections, so it is committed at once.
    EXPECT_TRUE(Raw(file).query("SELECT path FROM left_items").empty());
}

// The nanoseconds of a row's local time live in a table of their own: a database of today's
// format opens as it is, keeps its rows (read without them), and gains the table.
TEST_F(StateDbTest, ADatabaseOfTodaysFormatKeepsItsRowsAndGainsTheLocalTimes) {
    fs::create_directories(file.parent_path());
    {
        // Builds every table of that format except local_times, which the open must add.
        Raw raw(file);
        raw.exec("PRAGMA journal_mode=WAL");
        raw.exec(kCreateEntriesSql);
        raw.exec(kCreatePairSql);
        raw.exec("CREATE TABLE IF NOT EXISTS left_items (path TEXT PRIMARY KEY, passes INTEGER NOT NULL)");
        raw.exec("INSERT INTO entries VALUES ('/Z/a.pdf', 0, 10, 11, 12, 13)");
        raw.exec("INSERT INTO entries VALUES ('/Z/d', 1, NULL, NULL, NULL, NULL)");
        raw.exec("INSERT INTO mirror_pair VALUES (1, 'http://127.0.0.1:1', '/Z', '/home/marie/Homvale')");
    }
    auto db = open();
    ASSERT_TRUE(db);
    auto rows = state_db_rows(db);
    ASSERT_TRUE(rows.ok());
    std::sort(rows->begin(), rows->end(), [](auto& a, auto& b) { return a.path < b.path; });
    // Rows read before any local times exist come back without nanoseconds.
    EXPECT_EQ(*rows, (std::vector<StateRow>{{"/Z/a.pdf", false, 10, 11, 12, 13}, {"/Z/d", true, {}, {}, {}, {}}}));
    // entries keeps its six columns. The nanoseconds are stored elsewhere, not added to it.
    EXPECT_EQ(Raw(file).query("SELECT * FROM entries WHERE path = '/Z/a.pdf'"),
              (std::vector<std::vector<std::string>>{{"/Z/a.pdf", "0", "10", "11", "12", "13"}}));

    // Written with its nanoseconds: read back with them, the row of `entries` as before.
    StateRow timed{"/Z/d/b.txt", false, 5, 6, 5, 7, 123456789};
    ASSERT_TRUE(state_db_upsert(db, timed).ok());
    ASSERT_TRUE(state_db_upsert(db, StateRow{"/Z/d/c.txt", false, 5, 6, 5, 7, 1}).ok());
    EXPECT_EQ(Raw(file).query("SELECT * FROM entries WHERE path = '/Z/d/b.txt'"),
              (std::vector<std::vector<std::string>>{{"/Z/d/b.txt", "0", "5", "6", "5", "7"}}));
    // Reads every row through the API and maps each path to the nanoseconds it comes back with.
    auto with_times = [&] {
        std::map<std::string, std::optional<std::int64_t>> out;
        auto all = state_db_rows(db);
        EXPECT_TRUE(all.ok());
        for (const auto& r : *all) out[r.path] = r.local_mtime_nsec;
        return out;
    };
    EXPECT_EQ(with_times()["/Z/d/b.txt"], 123456789);
    // A local side rewritten without them (by a version that kept none) drops them.
    Raw(file).exec("UPDATE entries SET local_mtime = 8 WHERE path = '/Z/d/b.txt'");
    // local_times keeps the local size and time it was written with. Once entries' local_mtime
    // (now 8) no longer matches the stored 7, the nanoseconds are no longer returned.
    EXPECT_EQ(with_times()["/Z/d/b.txt"], std::nullopt);
    // A row written without a local side keeps none.
    ASSERT_TRUE(state_db_upsert(db, StateRow{"/Z/d/c.txt", false, 5, 6, {}, {}, 1}).ok());
    // c.txt's entry left local_times when it was rewritten without a local side. b.txt's entry is
    // still stored, even though it is no longer returned.
    EXPECT_EQ(Raw(file).query("SELECT path FROM local_times"), (std::vector<std::vector<std::string>>{{"/Z/d/b.txt"}}));
    // Forgetting a folder forgets the times below it; emptying the rows empties them.
    ASSERT_TRUE(state_db_upsert(db, timed).ok());
    ASSERT_TRUE(state_db_upsert(db, StateRow{"/Z/e.txt", false, 5, 6, 5, 7, 2}).ok());
    ASSERT_TRUE(state_db_delete(db, "/Z/d").ok());
    // Deleting "/Z/d" removed the times of both rows below it. Only "/Z/e.txt" is left.
    EXPECT_EQ(Raw(file).query("SELECT path FROM local_times"), (std::vector<std::vector<std::string>>{{"/Z/e.txt"}}));
    ASSERT_TRUE(state_db_clear(db).ok());
    EXPECT_TRUE(Raw(file).query("SELECT path FROM local_times").empty());
}

// A database written before fingerprints were kept opens as it is: its table of local times
// gains their column, its rows keep their times and read without a fingerprint. A fingerprint
// counts only for the local side it was written with: a side changed since, or a time written
// again by a version that kept none, leaves none.
TEST_F(StateDbTest, ADatabaseWithoutFingerprintsGainsTheirColumnAndKeepsItsRows) {
    fs::create_directories(file.parent_path());
    {
        Raw raw(file);
        raw.exec("PRAGMA journal_mode=WAL");
        raw.exec(kCreateEntriesSql);
        raw.exec(kCreatePairSql);
        raw.exec("CREATE TABLE left_items (path TEXT PRIMARY KEY, passes INTEGER NOT NULL)");
        // local_times in its earlier shape, without the fingerprint column.
        raw.exec("CREATE TABLE local_times (path TEXT PRIMARY KEY, size INTEGER NOT NULL,\n"
                 "             mtime INTEGER NOT NULL, nsec INTEGER NOT NULL) WITHOUT ROWID");
        raw.exec("INSERT INTO entries VALUES ('/Z/a.pdf', 0, 10, 11, 12, 13)");
        raw.exec("INSERT INTO local_times VALUES ('/Z/a.pdf', 12, 13, 14)");
    }
    auto db = open();
    ASSERT_TRUE(db);
    auto rows = state_db_rows(db);
    ASSERT_TRUE(rows.ok());
    // The nanoseconds 14 come back because the stored size 12 and time 13 match the local side of
    // entries.
    EXPECT_EQ(*rows, (std::vector<StateRow>{{"/Z/a.pdf", false, 10, 11, 12, 13, 14}}));
    auto kept = state_db_local_fingerprint(db, "/Z/a.pdf");
    ASSERT_TRUE(kept.ok());
    // The read succeeds, but no fingerprint was ever recorded for this row.
    EXPECT_FALSE(*kept);

    // The whole 64 bits go through the signed column.
    const std::uint64_t print = 0xF00DCAFE12345678ull;
    ASSERT_TRUE(state_db_upsert(db, StateRow{"/Z/b.txt", false, 5, 6, 5, 7, 8, static_cast<std::int64_t>(print)}).ok());
    // Returns a fingerprint only when one is reported, and checks that it comes with the row's
    // local side of 5, 7 and 8.
    auto fingerprint_of = [&](const char* path) -> std::optional<std::uint64_t> {
        auto k = state_db_local_fingerprint(db, path);
        EXPECT_TRUE(k.ok());
        if (!k.ok() || !*k) return std::nullopt;
        EXPECT_EQ(std::make_tuple((*k)->size, (*k)->mtime, (*k)->mtime_nsec), std::make_tuple(5, 7, 8));
        return (*k)->fingerprint;
    };
    EXPECT_EQ(fingerprint_of("/Z/b.txt"), print);
    db.reset();
    db = open();  // opened again, the column is there already
    ASSERT_TRUE(db);
    EXPECT_EQ(fingerprint_of("/Z/b.txt"), print);
    // A local mtime of 9 no longer matches the 7 recorded with the fingerprint, so none is
    // reported.
    Raw(file).exec("UPDATE entries SET local_mtime = 9 WHERE path = '/Z/b.txt'");
    EXPECT_EQ(fingerprint_of("/Z/b.txt"), std::nullopt);
    Raw(file).exec("UPDATE entries SET local_mtime = 7 WHERE path = '/Z/b.txt'");
    // Back at 7 the fingerprint shows again: it was kept all along, only not reported.
    EXPECT_EQ(fingerprint_of("/Z/b.txt"), print);
    Raw(file).exec("INSERT OR REPLACE INTO local_times (path, size, mtime, nsec) VALUES ('/Z/b.txt', 5, 7, 8)");
    // INSERT OR REPLACE rewrites the whole row and leaves the fingerprint column empty, so none is
    // reported.
    EXPECT_EQ(fingerprint_of("/Z/b.txt"), std::nullopt);
}

TEST_F(StateDbTest, ClaimingAnotherPairForgetsTheLeftCounts) {
    auto db = open();
    const MirrorPair first{"http://127.0.0.1:1", "/Z", dir.path() / "a"};
    // With no pair recorded, the first claim takes it.
    ASSERT_EQ(*state_db_claim_pair(db, first), PairClaim::Taken);
    ASSERT_TRUE(state_db_set_left_counts(db, {{"/Z/b.txt", 2}}).ok());
    // Claiming the same pair again keeps the left counts.
    ASSERT_EQ(*state_db_claim_pair(db, first), PairClaim::Same);
    LeftCounts counts;
    ASSERT_TRUE(state_db_left_counts(db, counts).ok());
    EXPECT_EQ(counts, (LeftCounts{{"/Z/b.txt", 2}}));
    // A different zone empties the state, left counts included.
    ASSERT_EQ(*state_db_claim_pair(db, MirrorPair{first.drive, "/Y", first.folder}), PairClaim::Emptied);
    ASSERT_TRUE(state_db_left_counts(db, counts).ok());
    EXPECT_TRUE(counts.empty());
}

TEST_F(StateDbTest, LeftCountsInsideABatchCommitWithIt) {
    auto db = open();
    {
        StateDb::Batch batch(db);
        ASSERT_TRUE(state_db_upsert(db, file_row("/Z/a.pdf", 1)).ok());
        ASSERT_TRUE(state_db_set_left_counts(db, {{"/Z/b.txt", 1}}).ok());
        // Both writes made inside the batch reach the file together on commit, as the separate
        // connection shows below.
        ASSERT_TRUE(batch.commit().ok());
    }
    EXPECT_EQ(Raw(file).query("SELECT path, passes FROM left_items"),
              (std::vector<std::vector<std::string>>{{"/Z/b.txt", "1"}}));
    EXPECT_EQ(Raw(file).paths(), (std::set<std::string>{"/Z/a.pdf"}));
}

TEST_F(StateDbTest, UpsertReplacesEveryColumnNullsIncluded) {
    auto db = open();
    ASSERT_TRUE(state_db_upsert(db, file_row("/Z/f", 5)).ok());
    // Upserting the same path again must store the NULLs too, not keep the earlier values.
    StateRow half{"/Z/f", false, 7, std::nullopt, std::nullopt, std::nullopt};
    ASSERT_TRUE(state_db_upsert(db, half).ok());
    EXPECT_EQ(*state_db_rows(db), std::vector<StateRow>{half});
    // A folder row replaces the file row at the same path.
    ASSERT_TRUE(record_dir_row(db, "/Z/f").ok());
    EXPECT_EQ(*state_db_rows(db), (std::vector<StateRow>{{"/Z/f", true, {}, {}, {}, {}}}));
}

TEST_F(StateDbTest, DeleteRemovesExactlyThePathAndItsSubtree) {
    // Twins in letter case and names holding the old pattern's wildcards and escape.
    const std::vector<std::string> all = {
        "/Z/notes",    "/Z/notes/a",  "/Z/notes/a/b", "/Z/Notes",    "/Z/Notes/x",   "/Z/notesX/c",
        "/Z/notes0",   "/Z/notes.d",  "/Z/a_",        "/Z/a_/1",     "/Z/ab/x",      "/Z/100%",
        "/Z/100%/y",   "/Z/1000/y",   "/Z/b\\c",      "/Z/b\\c/z",   "/Z/b\\\\c/z",  "/Z/bc/z",
        "/Z/é",        "/Z/é/1",      "/Z/É/1",
    };
    struct Case {
        std::string remove;
        std::set<std::string> gone;
    };
    // Each case refills the table and deletes one path. "/Z/notes" removes only itself and what
    // lies below it after a "/". It leaves "/Z/notesX/c", "/Z/notes0", "/Z/notes.d" and
    // "/Z/Notes". "/Z/a%" removes nothing, although as a LIKE pattern it would take "/Z/a_".
    // "/Z/a_" leaves "/Z/ab/x". "/Z/é" leaves "/Z/É/1".
    const Case cases[] = {
        {"/Z/notes", {"/Z/notes", "/Z/notes/a", "/Z/notes/a/b"}},
        {"/Z/Notes", {"/Z/Notes", "/Z/Notes/x"}},
        {"/Z/notes/a", {"/Z/notes/a", "/Z/notes/a/b"}},
        {"/Z/a_", {"/Z/a_", "/Z/a_/1"}},
        {"/Z/a%", {}},
        {"/Z/100%", {"/Z/100%", "/Z/100%/y"}},
        {"/Z/b\\c", {"/Z/b\\c", "/Z/b\\c/z"}},
        {"/Z/é", {"/Z/é", "/Z/é/1"}},
        {"/Z/missing", {}},
    };
    auto db = open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remove);
        ASSERT_TRUE(state_db_clear(db).ok());
        for (const auto& p : all) ASSERT_TRUE(state_db_upsert(db, file_row(p, 1)).ok());
        ASSERT_TRUE(state_db_delete(db, c.remove).ok());
        std::set<std::string> expected(all.begin(), all.end());
        for (const auto& g : c.gone) expected.erase(g);
        EXPECT_EQ(paths_of(db), expected);
    }
}

TEST_F(StateDbTest, UnreadableRowFailsTheWholeReadWithStateKind) {
    // Each row breaks one column's expected type: text in is_dir, a real number in a size, text in
    // a time, a blob for the path, and a path cast from bytes to text.
    const std::string bad_rows[] = {
        "INSERT INTO entries VALUES ('/Z/t', 'yes', NULL, NULL, NULL, NULL)",
        "INSERT INTO entries VALUES ('/Z/r', 0, 1.5, NULL, NULL, NULL)",
        "INSERT INTO entries VALUES ('/Z/s', 0, NULL, NULL, NULL, 'x')",
        "INSERT INTO entries VALUES (X'2F5A2F62', 0, NULL, NULL, NULL, NULL)",
        "INSERT INTO entries VALUES (CAST(X'2F5AFF' AS TEXT), 0, NULL, NULL, NULL, NULL)",
    };
    auto db = open();
    for (const auto& sql : bad_rows) {
        SCOPED_TRACE(sql);
        ASSERT_TRUE(state_db_clear(db).ok());
        // A good row sits next to the bad one, so the test shows that one bad row fails the whole
        // read rather than being skipped.
        ASSERT_TRUE(state_db_upsert(db, file_row("/Z/good", 1)).ok());
        Raw(file).exec(sql);
        auto rows = state_db_rows(db);
        ASSERT_FALSE(rows.ok());
        EXPECT_EQ(rows.error().kind(), ErrorKind::State);
        // Only the prefix is fixed; the rest of the message depends on which column failed.
        EXPECT_TRUE(rows.error().message().starts_with("Base d'état locale : ")) << rows.error().message();
    }
    // A non-zero integer other than 1 still reads as a folder.
    ASSERT_TRUE(state_db_clear(db).ok());
    Raw(file).exec("INSERT INTO entries VALUES ('/Z/d', 7, NULL, NULL, NULL, NULL)");
    EXPECT_TRUE((*state_db_rows(db))[0].is_dir);
}

TEST_F(StateDbTest, OpenFailuresAreStateErrors) {
    // A plain file where a folder would have to be created.
    homvale::testing::write_file(dir.path() / "plain", "x");
    struct Case {
        fs::path path;
        std::string starts;
    };
    // The cases are: a parent folder that cannot be created under a plain file, so that folder is
    // named in the message; an existing folder given as the database; and a path holding a NUL
    // byte. The length 11 keeps the bytes after the NUL in the string.
    const Case cases[] = {
        {dir.path() / "plain" / "sub" / "state.db", "Base d'état locale : création de " + (dir.path() / "plain" / "sub").string() + " : "},
        {dir.path(), "Base d'état locale : "},
        {fs::path(std::string("/tmp/a\0b.db", 11)), "Base d'état locale : "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto db = state_db_open(c.path);
        ASSERT_FALSE(db.ok());
        EXPECT_EQ(db.error().kind(), ErrorKind::State);
        EXPECT_TRUE(db.error().message().starts_with(c.starts)) << db.error().message();
    }
}

TEST_F(StateDbTest, BatchDefersCommitUntilItEndsAndClearIsCommittedAtOnce) {
    auto db = open();
    ASSERT_TRUE(state_db_upsert(db, file_row("/Z/before", 1)).ok());
    Raw raw(file);
    {
        StateDb::Batch batch(db);
        // The inner batch's commit does not reach the file. The API still sees its own writes, as
        // the next two checks show.
        StateDb::Batch inner(db);  // joins the outer one
        ASSERT_TRUE(state_db_upsert(db, file_row("/Z/in", 1)).ok());
        ASSERT_TRUE(inner.commit().ok());
        EXPECT_EQ(paths_of(db), (std::set<std::string>{"/Z/before", "/Z/in"}));
        EXPECT_EQ(raw.paths(), (std::set<std::string>{"/Z/before"}));

        // Clearing commits at once, even inside a batch. The upsert that follows is held back
        // again until the outer batch ends.
        ASSERT_TRUE(state_db_clear(db).ok());
        EXPECT_EQ(raw.paths(), std::set<std::string>{});
        ASSERT_TRUE(state_db_upsert(db, file_row("/Z/after", 1)).ok());
        EXPECT_EQ(raw.paths(), std::set<std::string>{});
    }
    // The outer batch was never committed explicitly. It commits when it leaves the scope.
    EXPECT_EQ(raw.paths(), (std::set<std::string>{"/Z/after"}));
}

TEST_F(StateDbTest, LongBatchCommitsOnItsOwnOnceTheWindowHasPassed) {
    auto db = open();
    Raw raw(file);
    // The batch stays open for the whole test and is never committed explicitly.
    StateDb::Batch batch(db);
    // Taken before the write starts the window, so that a late wake of this thread never counts.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(state_db_upsert(db, file_row("/Z/1", 1)).ok());
    // Nothing else is written (the pass waits on a transfer): the row reaches the disk anyway.
    while (raw.paths().count("/Z/1") == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The row must not show before the batch window has passed, with a 50 ms allowance for timing.
    EXPECT_GE(std::chrono::steady_clock::now() - start, StateDb::kBatchWindow - std::chrono::milliseconds(50));
    EXPECT_EQ(raw.paths(), (std::set<std::string>{"/Z/1"}));
    ASSERT_TRUE(state_db_upsert(db, file_row("/Z/2", 1)).ok());
    // commit_pending writes the second row out while the batch is still open.
    ASSERT_TRUE(state_db_commit_pending(db).ok());
    EXPECT_EQ(raw.paths(), (std::set<std::string>{"/Z/1", "/Z/2"}));
}

TEST_F(StateDbTest, PassLockIsHeldByOneHolderAtATime) {
    auto db = open();
    // A second connection to the same file, so the lock has two separate holders.
    auto other = state_db_open(file);
    ASSERT_TRUE(other.ok());
    {
        auto first = try_lock_pass(*db);
        ASSERT_TRUE(first.ok());
        ASSERT_TRUE(first->has_value());
        // The pass lock uses a ".lock" file next to the database.
        EXPECT_TRUE(fs::exists(fs::path(file.string() + ".lock")));
        auto second = try_lock_pass(**other);
        ASSERT_TRUE(second.ok());
        // A lock that is already held is not an error: the result is ok but holds no lock.
        EXPECT_FALSE(second->has_value());
    }
    // The first lock was released when it left its scope, so the other connection can now take it.
    auto again = try_lock_pass(**other);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->has_value());
}

TEST_F(StateDbTest, ExceptionWhileLockedPoisonsTheConnection) {
    auto db = open();
    ASSERT_TRUE(state_db_upsert(db, file_row("/Z/a", 1)).ok());
    // The exception escapes from the callback while the connection's lock is held.
    EXPECT_THROW((void)state_db_for_each(*db, [](StateRow&&) { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    // From then on, each call throws logic_error instead of returning an error.
    try {
        (void)state_db_upsert(db, file_row("/Z/b", 1));
        FAIL() << "no throw";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "state db lock poisoned");
    }
    EXPECT_THROW((void)state_db_rows(db), std::logic_error);
}

TEST_F(StateDbTest, HandlesSharedAcrossThreadsInterleaveSafely) {
    auto db = open();
    std::vector<std::thread> threads;
    // Four threads share copies of the handle. Each writes 200 rows under its own folder, reads
    // everything every 50th row, then deletes its folder, so nothing should remain.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([db, t] {
            for (int i = 0; i < 200; ++i) {
                // An ASSERT inside a thread only leaves that thread's lambda; it does not end the
                // test.
                ASSERT_TRUE(state_db_upsert(db, file_row(fmt::format("/Z/{}/{}", t, i), i)).ok());
                if (i % 50 == 0) { ASSERT_TRUE(state_db_rows(db).ok()); }
            }
            ASSERT_TRUE(state_db_delete(db, fmt::format("/Z/{}", t)).ok());
        });
    for (auto& th : threads) th.join();
    EXPECT_TRUE(paths_of(db).empty());
}

}  // namespace

TEST_F(StateDbTest, RowsBelongToThePairTheyWereAgreedFor) {
    // A database of the version that kept no pair: its rows stay, and the first claim takes it.
    fs::create_directories(file.parent_path());
    {
        Raw raw(file);
        raw.exec(kCreateEntriesSql);
        raw.exec("INSERT INTO entries VALUES ('/Docs/a', 0, 1, 2, 1, 2)");
    }
    auto db = open();
    ASSERT_TRUE(db);
    // SQLite stores the statement without "IF NOT EXISTS", so the expected text is rewritten the
    // same way.
    std::string stored = kCreatePairSql;
    const std::string head = "CREATE TABLE IF NOT EXISTS ";
    ASSERT_EQ(stored.rfind(head, 0), 0u);
    stored.replace(0, head.size(), "CREATE TABLE ");
    EXPECT_EQ(Raw(file).query("SELECT sql FROM sqlite_master WHERE name = 'mirror_pair'"),
              (std::vector<std::vector<std::string>>{{stored}}))
        << "created on open";
    // The open created the table but recorded no pair.
    EXPECT_FALSE(state_db_pair(*db)->has_value());

    const MirrorPair pair{"http://127.0.0.1:9/dav", "/Docs", "/home/u/Coffre"};
    struct Step {
        const char* name;
        MirrorPair claimed;
        PairClaim outcome;
        std::size_t rows_after;
    };
    // A trailing slash, a doubled "/" or a "." step in the folder still count as the same folder.
    // A zone that differs only by a trailing "/" is another zone. Returning to the first pair
    // empties the rows again, because the recorded pair is the last one claimed.
    const Step steps[] = {
        {"no pair recorded: taken, rows kept", pair, PairClaim::Taken, 1},
        {"the same pair", pair, PairClaim::Same, 1},
        {"the same folder with a trailing and a doubled /", {pair.drive, pair.zone, "/home/u//Coffre/"}, PairClaim::Same, 1},
        {"the same folder with a . step", {pair.drive, pair.zone, "/home/u/./Coffre"}, PairClaim::Same, 1},
        {"another zone", {pair.drive, "/Docs/", pair.folder}, PairClaim::Emptied, 0},
        {"another drive", {"http://127.0.0.1:9/dav2", "/Docs/", pair.folder}, PairClaim::Emptied, 0},
        {"another folder", {"http://127.0.0.1:9/dav2", "/Docs/", "/home/u/Autre"}, PairClaim::Emptied, 0},
        {"back to the first", pair, PairClaim::Emptied, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Puts a row back whenever the rows are empty, so that each Emptied outcome has something
        // to remove.
        if (paths_of(db).empty()) {
            ASSERT_TRUE(state_db_upsert(db, file_row("/Docs/a", 1)).ok());
        }
        auto claim = state_db_claim_pair(db, step.claimed);
        ASSERT_TRUE(claim.ok()) << claim.error().message();
        EXPECT_EQ(*claim, step.outcome);
        // Each claim is committed at once, as the separate connection shows.
        EXPECT_EQ(Raw(file).paths().size(), step.rows_after) << "committed at once";
    }
    db.reset();
    db = open();
    // After reopening, the recorded pair is the first one, because it was the last claimed.
    auto recorded = state_db_pair(*db);
    ASSERT_TRUE(recorded.ok() && recorded->has_value());
    EXPECT_EQ((*recorded)->drive, pair.drive);
    EXPECT_EQ((*recorded)->zone, pair.zone);
    EXPECT_EQ((*recorded)->folder, pair.folder);

    // Taking a pair at opening never replaces a recorded one, nor empties anything.
    EXPECT_EQ(*state_db_take_pair(*db, {"http://ailleurs", "/Autre", "/ailleurs"}), PairClaim::Same);
    EXPECT_EQ((*state_db_pair(*db))->drive, pair.drive);

    // A pass whose pair changed meanwhile claims nothing; it stops at its next check.
    ASSERT_TRUE(state_db_upsert(db, file_row("/Docs/a", 1)).ok());
    std::atomic<std::uint64_t> generation{1};
    {
        // The fence expects generation 0 while the counter holds 1. A claim inside this scope then
        // changes nothing and reports Same.
        StateDb::FenceScope fence(db, WriteFence{&generation, 0});
        EXPECT_EQ(*state_db_claim_pair(db, {pair.drive, "/Autre", pair.folder}), PairClaim::Same);
    }
    EXPECT_EQ((*state_db_pair(*db))->zone, "/Docs");
    EXPECT_EQ(paths_of(db).size(), 1u);

    // Rows that cannot go keep the old pair too: the emptying and the new pair go together.
    Raw(file).exec("CREATE TRIGGER refuse BEFORE DELETE ON entries BEGIN SELECT RAISE(ABORT, 'non'); END");
    auto refused = state_db_claim_pair(db, {pair.drive, "/Autre", pair.folder});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::State);
    EXPECT_EQ((*state_db_pair(*db))->zone, "/Docs");
    EXPECT_EQ(paths_of(db).size(), 1u);
}
