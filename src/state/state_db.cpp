/*
 * Keeps the sync state in an SQLite file: a row per mirrored path, a side table of nanosecond
 * times and fingerprints joined on the entry's local size and time, the one recorded drive, zone
 * and folder pair, and per-path counts of items left for the next pass. The public free functions
 * take `StateDb::Lock` and then call `Access`, which reaches the connection, the cached
 * statements, the fence, the commit hook and the batch state. Inside a `Batch`, writes share one
 * transaction opened by the first write and committed once `kBatchWindow` has passed, by a later
 * write or by the flusher thread, or when the outermost batch ends. While a fence is set and no
 * longer holds, writes are skipped and reported as done.
 */
#include "state/state_db.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <sqlite3.h>

#include "shell/plugins/log.hpp"

namespace homvale::state {

// Each side's size and time are nullable, so a row can record one side, both, or neither (as for a
// directory).
const char* const kCreateEntriesSql =
    "CREATE TABLE IF NOT EXISTS entries (\n"
    "                path          TEXT PRIMARY KEY,\n"
    "                is_dir        INTEGER NOT NULL,\n"
    "                remote_size   INTEGER,\n"
    "                remote_mtime  INTEGER,\n"
    "                local_size    INTEGER,\n"
    "                local_mtime   INTEGER\n"
    "            )";

// Keyed on path: writing a path again replaces all five other columns, including nulls bound for
// absent values.
const char* const kUpsertSql =
    "INSERT INTO entries (path, is_dir, remote_size, remote_mtime, local_size, local_mtime)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "             ON CONFLICT(path) DO UPDATE SET\n"
    "                is_dir       = excluded.is_dir,\n"
    "                remote_size  = excluded.remote_size,\n"
    "                remote_mtime = excluded.remote_mtime,\n"
    "                local_size   = excluded.local_size,\n"
    "                local_mtime  = excluded.local_mtime";

// The CHECK on `id = 1` allows at most one row: the single recorded pair.
const char* const kCreatePairSql =
    "CREATE TABLE IF NOT EXISTS mirror_pair (\n"
    "                id      INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "                drive   TEXT NOT NULL,\n"
    "                zone    TEXT NOT NULL,\n"
    "                folder  TEXT NOT NULL\n"
    "            )";

namespace {

constexpr const char* kSelectPairSql = "SELECT drive, zone, folder FROM mirror_pair WHERE id = 1";
// Always writes row 1, so recording a pair replaces the one before.
constexpr const char* kRecordPairSql =
    "INSERT INTO mirror_pair (id, drive, zone, folder) VALUES (1, ?1, ?2, ?3)\n"
    "             ON CONFLICT(id) DO UPDATE SET drive = excluded.drive, zone = excluded.zone, folder = excluded.folder";

// The folder as compared: "." and empty steps dropped, so "/a//b/" is "/a/b".
std::string folder_key(const std::filesystem::path& folder) {
    // Example: "/a//b/" yields the parts "/", "a", "b" and an empty last part; the empty one is
    // skipped, giving "/a/b".
    std::string out;
    bool first = true;
    for (const auto& part : folder) {
        const std::string& t = part.native();
        // A leading "." of a relative path is kept, so "./x" stays "./x"; any later "." is
        // dropped, so "a/./b" gives "a/b".
        if (t.empty() || (t == "." && !(first && folder.is_relative()))) {
            first = false;
            continue;
        }
        // A separator is added only when `out` does not already end in one, so the root "/"
        // followed by "a" gives "/a", not "//a".
        if (!out.empty() && out.back() != '/') out += '/';
        out += t;
        first = false;
    }
    return out;
}

// A kept time counts only for the local side it was written with.
constexpr const char* kSelectSql =
    "SELECT e.path, e.is_dir, e.remote_size, e.remote_mtime, e.local_size, e.local_mtime, t.nsec, t.fingerprint\n"
    "             FROM entries AS e LEFT JOIN local_times AS t\n"
    "             ON t.path = e.path AND t.size = e.local_size AND t.mtime = e.local_mtime";
// Shared by `remove` for the row of the path itself; rows below it go through `kDeleteBelowSql`.
constexpr const char* kDeleteExactSql = "DELETE FROM entries WHERE path = ?1";
// The rows below a path are those in ["<path>/", "<path>0"): '0' is the byte after '/'. A range
// on the primary key compares bytes exactly (no folding of letter case, no wildcard) and walks
// the key's index instead of the whole table.
constexpr const char* kDeleteBelowSql = "DELETE FROM entries WHERE path >= ?1 AND path < ?2";
constexpr const char* kClearSql = "DELETE FROM entries";
// Only a file row loses its local side; a directory row is left as it is.
constexpr const char* kForgetLocalSideSql =
    "UPDATE entries SET local_size = NULL, local_mtime = NULL WHERE path = ?1 AND is_dir = 0";

// The nanoseconds of each row's local time, and the fingerprint of the bytes agreed with it.
// Its own table, so that the rows of `entries` keep their format and a database of an earlier
// version only gains it; one written before fingerprints were kept gains their column (null in
// every row it holds). An earlier version writing a time there leaves its fingerprint null.
constexpr const char* kCreateLocalTimesSql =
    "CREATE TABLE IF NOT EXISTS local_times (path TEXT PRIMARY KEY, size INTEGER NOT NULL,\n"
    "             mtime INTEGER NOT NULL, nsec INTEGER NOT NULL, fingerprint INTEGER) WITHOUT ROWID";
// Lists the columns `local_times` has, so that opening can tell whether `fingerprint` is already
// there.
constexpr const char* kLocalTimesColumnsSql = "SELECT name FROM pragma_table_info('local_times')";
constexpr const char* kAddFingerprintSql = "ALTER TABLE local_times ADD COLUMN fingerprint INTEGER";
// Keyed on path: the newest kept time for a path replaces the one before, whatever its size and
// time.
constexpr const char* kUpsertTimeSql =
    "INSERT OR REPLACE INTO local_times (path, size, mtime, nsec, fingerprint) VALUES (?1, ?2, ?3, ?4, ?5)";
// Gives a fingerprint only for a file row whose kept time was written with the entry's current
// local size and time and holds a fingerprint.
constexpr const char* kSelectFingerprintSql =
    "SELECT t.size, t.mtime, t.nsec, t.fingerprint FROM entries AS e JOIN local_times AS t\n"
    "             ON t.path = e.path AND t.size = e.local_size AND t.mtime = e.local_mtime\n"
    "             WHERE e.path = ?1 AND e.is_dir = 0 AND t.fingerprint IS NOT NULL";
constexpr const char* kDeleteTimeExactSql = "DELETE FROM local_times WHERE path = ?1";
constexpr const char* kDeleteTimesBelowSql = "DELETE FROM local_times WHERE path >= ?1 AND path < ?2";
// Emptied together with `entries` when the pair changes, since kept times belong to the old rows.
constexpr const char* kClearTimesSql = "DELETE FROM local_times";

// Items left for the next pass. Its own table, so that a database of an earlier version only
// gains it: nothing of `entries` changes.
constexpr const char* kCreateLeftItemsSql =
    "CREATE TABLE IF NOT EXISTS left_items (path TEXT PRIMARY KEY, passes INTEGER NOT NULL)";
constexpr const char* kSelectLeftSql = "SELECT path, passes FROM left_items";
constexpr const char* kClearLeftSql = "DELETE FROM left_items";
// Only run after `kClearLeftSql` in the same step, so a path never meets an earlier row of its
// own.
constexpr const char* kInsertLeftSql = "INSERT INTO left_items (path, passes) VALUES (?1, ?2)";

// In the order of `kSelectSql`'s columns; used only to name a column in a type error, so an index
// must stay within 0 to 7.
constexpr const char* kColumnNames[] = {"path", "is_dir", "remote_size", "remote_mtime", "local_size",
                                        "local_mtime", "local_mtime_nsec", "local_fingerprint"};

// Takes the connection's last message when there is a connection; with none, passes null.
AppError db_error(sqlite3* db, int rc) { return error::database_error(rc, db ? sqlite3_errmsg(db) : nullptr); }

Status exec_sql(sqlite3* db, const char* sql) {
    char* msg = nullptr;
    // `sqlite3_exec` allocates the message on failure; it is freed once the error has been built
    // from it.
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
    if (rc == SQLITE_OK) return {};
    AppError e = error::database_error(rc, msg);
    sqlite3_free(msg);
    return e;
}

// Names the storage class of a value for error messages; any other code reads as "Null".
const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

AppError column_type_error(int index, int type) {
    return error::database_error(
        fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), index, kColumnNames[index]));
}

// Accepts only well-formed UTF-8: overlong forms, surrogates, code points above U+10FFFF and
// sequences cut by the end are rejected.
bool valid_utf8(const unsigned char* s, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) { ++i; continue; }
        std::size_t len;
        std::uint32_t cp;
        // The lead byte gives the sequence's length and its first bits; each continuation byte
        // (10xxxxxx) then adds six bits.
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        else return false;
        // A sequence cut by the end of the buffer fails instead of reading past it.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Example: E2 82 AC decodes to 0x20AC with length 3, above 0x800, and is accepted; C0 80
        // decodes to 0 with length 2, below 0x80, and is rejected as overlong.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// Puts a reused statement back to its start and drops its bindings, whatever the way out.
struct Reset {
    sqlite3_stmt* stmt;
    ~Reset() {
        sqlite3_reset(stmt);
        // The bindings use `SQLITE_STATIC`, so they point into the caller's strings; clearing them
        // means no cached statement keeps such a pointer once the call is over.
        sqlite3_clear_bindings(stmt);
    }
};

// Chains bindings: once `rc` holds an error, later calls do nothing, so the first failure is the
// one reported. An empty optional binds SQL NULL.
void bind_optional(sqlite3_stmt* stmt, int index, const std::optional<std::int64_t>& v, int& rc) {
    if (rc != SQLITE_OK) return;
    rc = v ? sqlite3_bind_int64(stmt, index, *v) : sqlite3_bind_null(stmt, index);
}

}  // namespace

// The internals the free functions reach under the lock.
struct Access {
    // Prepares a statement once and caches it in the given member slot, with the persistent flag
    // since it is reused; later calls return the cached one. The check on the parameter count
    // catches a mismatch between the SQL and what the caller binds; on any failure the statement
    // is finalized and the slot stays null, so the next call tries again. The destructor finalizes
    // the cached statements.
    static Result<sqlite3_stmt*> statement(StateDb& db, sqlite3_stmt*& slot, const char* sql, int params) {
        if (slot != nullptr) return slot;
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v3(db.db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(stmt);
            return db_error(db.db_, rc);
        }
        if (sqlite3_bind_parameter_count(stmt) != params) {
            sqlite3_finalize(stmt);
            return error::database_error(
                fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", params,
                            sqlite3_bind_parameter_count(stmt)));
        }
        slot = stmt;
        return slot;
    }

    static Status exec(StateDb& db, const char* sql) { return exec_sql(db.db_, sql); }

    // With no fence set, every write goes through; with one, writes stop as soon as it no longer
    // holds.
    static bool fenced_out(const StateDb& db) { return db.fence_ && !db.fence_->holds(); }

    // Hands back the fence it replaced, so a scope can put it back at its end and scopes can nest.
    static std::optional<WriteFence> swap_fence(StateDb& db, std::optional<WriteFence> fence) {
        std::swap(db.fence_, fence);
        return fence;
    }

    static std::function<Status()> swap_before_commit(StateDb& db, std::function<Status()> fn) {
        std::swap(db.before_commit_, fn);
        return fn;
    }

    // Autocommit off means a BEGIN is open on this connection.
    static bool in_transaction(StateDb& db) { return sqlite3_get_autocommit(db.db_) == 0; }

    // Commits the open transaction; a commit that fails is rolled back so that no transaction is
    // left hanging over every later write.
    static Status commit(StateDb& db) {
        if (!in_transaction(db)) return {};
        // The hook can refuse the commit: its failure rolls back every write gathered since BEGIN
        // and is returned in place of the commit's status.
        if (db.before_commit_) {
            Status ready = db.before_commit_();
            if (!ready.ok()) {
                (void)exec(db, "ROLLBACK");
                return ready;
            }
        }
        Status st = exec(db, "COMMIT");
        // Rolls back only while still in a transaction, since a failed COMMIT may already have
        // ended it.
        if (!st.ok() && in_transaction(db)) (void)exec(db, "ROLLBACK");
        return st;
    }

    // Commits the open transaction and marks nothing pending.
    static Status flush(StateDb& db) {
        // The pending mark is cleared before committing, so the flusher stops waiting on this
        // transaction even when the commit fails and is rolled back.
        db.pending_since_.reset();
        return commit(db);
    }

    // Before a write inside a batch: the transaction is opened by its first write, which starts
    // the flusher's clock.
    static Status before_write(StateDb& db) {
        // Outside a batch, each statement commits by itself. Inside one, only a write with no open
        // transaction opens it; the flusher, which may be waiting with no deadline, is woken to
        // start timing.
        if (db.batch_depth_ == 0 || in_transaction(db)) return {};
        HV_TRY(exec(db, "BEGIN"));
        db.pending_since_ = std::chrono::steady_clock::now();
        db.pending_cv_.notify_all();
        return {};
    }

    // After a write inside a batch: commit what has gathered once the window has passed.
    static Status after_write(StateDb& db) {
        if (db.batch_depth_ == 0 || !db.pending_since_) return {};
        // Writes keep gathering until one lands `kBatchWindow` after the first; if no further
        // write comes, the flusher commits them instead.
        if (std::chrono::steady_clock::now() - *db.pending_since_ < StateDb::kBatchWindow) return {};
        return flush(db);
    }

    // Accepts SQLITE_ROW as well as SQLITE_DONE; any other code becomes an error carrying the
    // connection's message.
    static Status step_done(StateDb& db, sqlite3_stmt* stmt) {
        int rc = sqlite3_step(stmt);
        if (rc != SQLITE_DONE && rc != SQLITE_ROW) return db_error(db.db_, rc);
        return {};
    }

    static Status upsert(StateDb& db, const StateRow& row) {
        auto stmt = statement(db, db.upsert_, kUpsertSql, 6);
        if (!stmt.ok()) return std::move(stmt).error();
        HV_TRY(before_write(db));
        // Declared after the statement is fetched, so the reset and the unbinding happen on every
        // return below, error or not.
        Reset reset{*stmt};
        int rc = sqlite3_bind_text(*stmt, 1, row.path.data(), static_cast<int>(row.path.size()), SQLITE_STATIC);
        if (rc == SQLITE_OK) rc = sqlite3_bind_int(*stmt, 2, row.is_dir ? 1 : 0);
        bind_optional(*stmt, 3, row.remote_size, rc);
        bind_optional(*stmt, 4, row.remote_mtime, rc);
        bind_optional(*stmt, 5, row.local_size, rc);
        bind_optional(*stmt, 6, row.local_mtime, rc);
        if (rc != SQLITE_OK) return db_error(db.db_, rc);
        HV_TRY(step_done(db, *stmt));
        // The side table follows each upsert of an entry, keeping or dropping its nanoseconds in
        // the same transaction when inside a batch.
        HV_TRY(upsert_time(db, row));
        return after_write(db);
    }

    // The row's kept nanoseconds, or none kept when it has no full local side.
    static Status upsert_time(StateDb& db, const StateRow& row) {
        // A time is kept only when the size, the time and the nanoseconds are all present;
        // otherwise any time kept for the path is deleted. The fingerprint may still be null in a
        // kept row.
        const bool keep = row.local_size && row.local_mtime && row.local_mtime_nsec;
        auto stmt = keep ? statement(db, db.times_upsert_, kUpsertTimeSql, 5)
                         : statement(db, db.times_delete_exact_, kDeleteTimeExactSql, 1);
        if (!stmt.ok()) return std::move(stmt).error();
        Reset reset{*stmt};
        int rc = sqlite3_bind_text(*stmt, 1, row.path.data(), static_cast<int>(row.path.size()), SQLITE_STATIC);
        if (keep) {
            bind_optional(*stmt, 2, row.local_size, rc);
            bind_optional(*stmt, 3, row.local_mtime, rc);
            bind_optional(*stmt, 4, row.local_mtime_nsec, rc);
            bind_optional(*stmt, 5, row.local_fingerprint, rc);
        }
        if (rc != SQLITE_OK) return db_error(db.db_, rc);
        return step_done(db, *stmt);
    }

    // Streams every row to `fn` while the caller holds the lock. The first row of a wrong type or
    // with invalid UTF-8 in its path ends the walk with an error, after the earlier rows have
    // already reached `fn`.
    static Status for_each(StateDb& db, const std::function<void(StateRow&&)>& fn) {
        auto stmt = statement(db, db.select_, kSelectSql, 0);
        if (!stmt.ok()) return std::move(stmt).error();
        Reset reset{*stmt};
        for (;;) {
            int rc = sqlite3_step(*stmt);
            if (rc == SQLITE_DONE) return {};
            if (rc != SQLITE_ROW) return db_error(db.db_, rc);
            StateRow row;
            int t = sqlite3_column_type(*stmt, 0);
            if (t != SQLITE_TEXT) return column_type_error(0, t);
            auto* text = sqlite3_column_text(*stmt, 0);
            auto n = static_cast<std::size_t>(sqlite3_column_bytes(*stmt, 0));
            if (!valid_utf8(text, n)) return error::database_error("invalid UTF-8 in column 0 (path)");
            row.path.assign(reinterpret_cast<const char*>(text), n);
            t = sqlite3_column_type(*stmt, 1);
            if (t != SQLITE_INTEGER) return column_type_error(1, t);
            row.is_dir = sqlite3_column_int64(*stmt, 1) != 0;
            // Columns 2 to 7 fill these six in order; the last two are null whenever the join
            // found no time kept for the entry's current local side.
            std::optional<std::int64_t>* opts[] = {&row.remote_size, &row.remote_mtime, &row.local_size,
                                                   &row.local_mtime, &row.local_mtime_nsec, &row.local_fingerprint};
            for (int i = 0; i < 6; ++i) {
                t = sqlite3_column_type(*stmt, i + 2);
                if (t == SQLITE_INTEGER) *opts[i] = sqlite3_column_int64(*stmt, i + 2);
                else if (t != SQLITE_NULL) return column_type_error(i + 2, t);
            }
            fn(std::move(row));
        }
    }

    // Deletes the path and every path below it, from `entries` and from `local_times`, inside the
    // batch's transaction if one is open.
    static Status remove(StateDb& db, std::string_view path) {
        HV_TRY(before_write(db));
        // Example: for "a/b", the range is from "a/b/" up to "a/b0": "a/b/c" falls in it, while
        // "a/bc" (after "a/b0") and "a/b-x" (before "a/b/") do not.
        const std::string low = std::string(path) + "/";
        const std::string high = std::string(path) + "0";
        auto exact = [&](sqlite3_stmt*& slot, const char* sql) -> Status {
            auto stmt = statement(db, slot, sql, 1);
            if (!stmt.ok()) return std::move(stmt).error();
            Reset reset{*stmt};
            int rc = sqlite3_bind_text(*stmt, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
            if (rc != SQLITE_OK) return db_error(db.db_, rc);
            return step_done(db, *stmt);
        };
        auto below = [&](sqlite3_stmt*& slot, const char* sql) -> Status {
            auto stmt = statement(db, slot, sql, 2);
            if (!stmt.ok()) return std::move(stmt).error();
            Reset reset{*stmt};
            int rc = sqlite3_bind_text(*stmt, 1, low.data(), static_cast<int>(low.size()), SQLITE_STATIC);
            if (rc == SQLITE_OK)
                rc = sqlite3_bind_text(*stmt, 2, high.data(), static_cast<int>(high.size()), SQLITE_STATIC);
            if (rc != SQLITE_OK) return db_error(db.db_, rc);
            return step_done(db, *stmt);
        };
        HV_TRY(exact(db.delete_exact_, kDeleteExactSql));
        HV_TRY(below(db.delete_below_, kDeleteBelowSql));
        HV_TRY(exact(db.times_delete_exact_, kDeleteTimeExactSql));
        HV_TRY(below(db.times_delete_below_, kDeleteTimesBelowSql));
        return after_write(db);
    }

    // Rare (a file whose metadata moved under the pass): prepared each time.
    static Result<std::optional<LocalFingerprint>> local_fingerprint(StateDb& db, std::string_view path) {
        sqlite3_stmt* raw = nullptr;
        int rc = sqlite3_prepare_v2(db.db_, kSelectFingerprintSql, -1, &raw, nullptr);
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(raw, sqlite3_finalize);
        if (rc != SQLITE_OK) return db_error(db.db_, rc);
        rc = sqlite3_bind_text(raw, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
        if (rc != SQLITE_OK) return db_error(db.db_, rc);
        rc = sqlite3_step(raw);
        if (rc == SQLITE_DONE) return std::optional<LocalFingerprint>();
        if (rc != SQLITE_ROW) return db_error(db.db_, rc);
        for (int i = 0; i < 4; ++i)
            if (sqlite3_column_type(raw, i) != SQLITE_INTEGER) return std::optional<LocalFingerprint>();
        return std::optional(LocalFingerprint{sqlite3_column_int64(raw, 0), sqlite3_column_int64(raw, 1),
                                              sqlite3_column_int64(raw, 2),
                                              static_cast<std::uint64_t>(sqlite3_column_int64(raw, 3))});
    }

    // A database written before fingerprints were kept gains their column, its rows kept as
    // they are.
    static Status add_fingerprint_column(sqlite3* db) {
        // Walks the column list and stops at the first named `fingerprint`; a stepping failure is
        // an error, not a "no".
        auto has_column = [db]() -> Result<bool> {
            sqlite3_stmt* raw = nullptr;
            int rc = sqlite3_prepare_v2(db, kLocalTimesColumnsSql, -1, &raw, nullptr);
            std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(raw, sqlite3_finalize);
            if (rc != SQLITE_OK) return db_error(db, rc);
            while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
                const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
                if (name && std::strcmp(name, "fingerprint") == 0) return true;
            }
            if (rc != SQLITE_DONE) return db_error(db, rc);
            return false;
        };
        auto has = has_column();
        if (!has) return std::move(has).error();
        if (*has) return {};
        Status added = exec_sql(db, kAddFingerprintSql);
        if (added.ok()) return {};
        // Another process opening the same file may have added it first.
        has = has_column();
        // The ALTER's error is returned only when the column is still missing after it.
        if (has && *has) return {};
        return added;
    }

    // Rare (a file changed under the pass): prepared each time.
    static Status forget_local_side(StateDb& db, std::string_view path) {
        HV_TRY(before_write(db));
        sqlite3_stmt* raw = nullptr;
        int rc = sqlite3_prepare_v2(db.db_, kForgetLocalSideSql, -1, &raw, nullptr);
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(raw, sqlite3_finalize);
        if (rc != SQLITE_OK) return db_error(db.db_, rc);
        rc = sqlite3_bind_text(raw, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
        if (rc != SQLITE_OK) return db_error(db.db_, rc);
        HV_TRY(step_done(db, raw));
        auto times = statement(db, db.times_delete_exact_, kDeleteTimeExactSql, 1);
        if (!times.ok()) return std::move(times).error();
        Reset reset{*times};
        rc = sqlite3_bind_text(*times, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
        if (rc != SQLITE_OK) return db_error(db.db_, rc);
        HV_TRY(step_done(db, *times));
        return after_write(db);
    }

    // Emptying the table guards against mixing two folders or zones: it must survive a power
    // cut, so it is committed on its own with the journal synced, even inside a batch.
    static Status clear(StateDb& db) {
        // Commits whatever a batch gathered first, so that the emptying runs as its own statement,
        // outside any transaction.
        HV_TRY(flush(db));
        auto stmt = statement(db, db.clear_, kClearSql, 0);
        if (!stmt.ok()) return std::move(stmt).error();
        HV_TRY(exec(db, "PRAGMA synchronous = FULL"));
        Status st = [&]() -> Status {
            Reset reset{*stmt};
            return step_done(db, *stmt);
        }();
        // Put back whether or not the delete succeeded, so that a failure does not leave the
        // connection syncing fully.
        Status back = exec(db, "PRAGMA synchronous = NORMAL");
        if (!st.ok()) return st;
        if (!back.ok()) return back;
        // The kept times and what was left belonged to the old pair.
        HV_TRY(exec(db, kClearTimesSql));
        return exec(db, kClearLeftSql);
    }

    // `out` is emptied only once the query is prepared; on a type error, it holds the rows read
    // before it.
    static Status left_counts(StateDb& db, LeftCounts& out) {
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v2(db.db_, kSelectLeftSql, -1, &stmt, nullptr);
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
        if (rc != SQLITE_OK) return db_error(db.db_, rc);
        out.clear();
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT || sqlite3_column_type(stmt, 1) != SQLITE_INTEGER)
                return error::database_error("left_items: invalid column type");
            auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            out.emplace(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0))),
                        sqlite3_column_int64(stmt, 1));
        }
        if (rc != SQLITE_DONE) return db_error(db.db_, rc);
        return {};
    }

    // Replaces the whole table with `counts`. Inside a batch, `before_write` has opened the
    // transaction, so `own` is false and the replacement commits with the batch; otherwise it
    // opens its own so the emptying and the inserts land together or not at all.
    static Status set_left_counts(StateDb& db, const LeftCounts& counts) {
        HV_TRY(before_write(db));
        const bool own = !in_transaction(db);
        if (own) HV_TRY(exec(db, "BEGIN"));
        Status st = [&]() -> Status {
            HV_TRY(exec(db, kClearLeftSql));
            sqlite3_stmt* stmt = nullptr;
            int rc = sqlite3_prepare_v2(db.db_, kInsertLeftSql, -1, &stmt, nullptr);
            std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
            if (rc != SQLITE_OK) return db_error(db.db_, rc);
            for (const auto& [path, passes] : counts) {
                // Resets the one statement before each row so it can be stepped again; binding
                // anew replaces the previous row's values.
                sqlite3_reset(stmt);
                rc = sqlite3_bind_text(stmt, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
                if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 2, passes);
                if (rc != SQLITE_OK) return db_error(db.db_, rc);
                HV_TRY(step_done(db, stmt));
            }
            return {};
        }();
        if (own) {
            if (st.ok()) st = commit(db);
            else if (in_transaction(db)) (void)exec(db, "ROLLBACK");
        }
        if (!st.ok()) return st;
        return after_write(db);
    }

    // A null text column reads as an empty string.
    static Result<std::optional<MirrorPair>> pair(StateDb& db) {
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v2(db.db_, kSelectPairSql, -1, &stmt, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(stmt);
            return db_error(db.db_, rc);
        }
        rc = sqlite3_step(stmt);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            AppError err = db_error(db.db_, rc);
            sqlite3_finalize(stmt);
            return err;
        }
        std::optional<MirrorPair> found;
        if (rc == SQLITE_ROW) {
            auto text = [&](int i) {
                const auto* t = sqlite3_column_text(stmt, i);
                return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)))
                         : std::string();
            };
            found = MirrorPair{text(0), text(1), std::filesystem::path(text(2))};
        }
        sqlite3_finalize(stmt);
        return found;
    }

    static Status record_pair(StateDb& db, const MirrorPair& p, const std::string& folder) {
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v2(db.db_, kRecordPairSql, -1, &stmt, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_bind_text(stmt, 1, p.drive.data(), static_cast<int>(p.drive.size()), SQLITE_STATIC);
        if (rc == SQLITE_OK) rc = sqlite3_bind_text(stmt, 2, p.zone.data(), static_cast<int>(p.zone.size()), SQLITE_STATIC);
        if (rc == SQLITE_OK) rc = sqlite3_bind_text(stmt, 3, folder.data(), static_cast<int>(folder.size()), SQLITE_STATIC);
        // A step that ends with anything but SQLITE_DONE takes the connection's current error
        // code.
        if (rc == SQLITE_OK) rc = sqlite3_step(stmt) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db.db_);
        Status st = rc == SQLITE_OK ? Status{} : Status(db_error(db.db_, rc));
        sqlite3_finalize(stmt);
        return st;
    }

    // The emptying and the new pair go together or not at all, synced like `clear`.
    static Result<PairClaim> claim_pair(StateDb& db, const MirrorPair& p, bool only_if_none) {
        if (fenced_out(db)) return PairClaim::Same;
        auto recorded = pair(db);
        if (!recorded) return std::move(recorded).error();
        const std::string folder = folder_key(p.folder);
        if (*recorded && (only_if_none || ((*recorded)->drive == p.drive && (*recorded)->zone == p.zone &&
                                           folder_key((*recorded)->folder) == folder)))
            return PairClaim::Same;
        // Rows are emptied only when a pair was recorded; a first claim keeps whatever rows exist.
        const bool empty_rows = recorded->has_value();
        HV_TRY(flush(db));
        HV_TRY(exec(db, "PRAGMA synchronous = FULL"));
        Status st = [&]() -> Status {
            // IMMEDIATE takes the write lock at BEGIN, so no other connection writes between the
            // emptying and the new pair.
            HV_TRY(exec(db, "BEGIN IMMEDIATE"));
            Status inner = [&]() -> Status {
                if (empty_rows) {
                    HV_TRY(exec(db, kClearSql));
                    HV_TRY(exec(db, kClearTimesSql));
                    HV_TRY(exec(db, kClearLeftSql));
                }
                return record_pair(db, p, folder);
            }();
            if (inner.ok()) inner = exec(db, "COMMIT");
            if (!inner.ok() && in_transaction(db)) (void)exec(db, "ROLLBACK");
            return inner;
        }();
        Status back = exec(db, "PRAGMA synchronous = NORMAL");
        if (!st.ok()) return std::move(st).error();
        if (!back.ok()) return std::move(back).error();
        return empty_rows ? PairClaim::Emptied : PairClaim::Taken;
    }

    // `batch_depth_` counts nested batches. The flusher thread is started by the first batch and
    // runs until the destructor joins it.
    static void batch_enter(StateDb& db) {
        ++db.batch_depth_;
        if (!db.flusher_.joinable()) db.flusher_ = std::thread([&db] { db.flusher_loop(); });
    }

    static Status batch_leave(StateDb& db) {
        if (db.batch_depth_ == 0) return {};
        // Only the outermost batch commits; a leave at depth 0 does nothing.
        if (--db.batch_depth_ > 0) return {};
        return flush(db);
    }
};

// Remembers how many exceptions were in flight on entry. A poisoned connection refuses every later
// lock by throwing `std::logic_error`.
StateDb::Lock::Lock(StateDb& db) : db_(db), lock_(db.mutex_), exceptions_(std::uncaught_exceptions()) {
    if (db_.poisoned_) throw std::logic_error("state db lock poisoned");
}

StateDb::Lock::~Lock() {
    // An exception that left while the lock was held poisons the connection, so each later `Lock`
    // throws.
    if (std::uncaught_exceptions() > exceptions_) db_.poisoned_ = true;
}

// Commits a batch's writes once the oldest is `kBatchWindow` old, so that a pass waiting on the
// network never keeps them uncommitted.
void StateDb::flusher_loop() {
    // Holds `mutex_` except while waiting, so a flush never runs alongside a locked operation.
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!pending_since_) {
            // Nothing pending: waits with no deadline, until `before_write` or the destructor
            // wakes it.
            pending_cv_.wait(lock);
            continue;
        }
        const auto due = *pending_since_ + kBatchWindow;
        if (std::chrono::steady_clock::now() < due) {
            pending_cv_.wait_until(lock, due);
            continue;
        }
        // On a poisoned connection, the pending mark is dropped without committing.
        if (poisoned_) {
            pending_since_.reset();
            continue;
        }
        Status st = Access::flush(*this);
        if (!st.ok()) log::logf(log::Level::Warn, log::kSync, "enregistrement des lignes d'état : {}", st.error().message());
    }
}

StateDb::~StateDb() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    pending_cv_.notify_all();
    if (flusher_.joinable()) flusher_.join();
    // The flusher is joined first, so this last commit cannot run alongside it; a poisoned
    // connection gets none.
    if (!poisoned_) (void)Access::flush(*this);
    // Statement slots never prepared are still null, and finalizing a null statement does nothing.
    for (sqlite3_stmt* s : {select_, upsert_, delete_exact_, delete_below_, clear_, times_upsert_, times_delete_exact_,
                            times_delete_below_})
        sqlite3_finalize(s);
    sqlite3_close_v2(db_);
}

StateDb::Batch::Batch(StateDbHandle db) : db_(std::move(db)) {
    StateDb::Lock lock(*db_);
    Access::batch_enter(*db_);
    // Set only once the batch has been entered, so a throwing lock leaves nothing to undo.
    open_ = true;
}

Status StateDb::Batch::commit() {
    if (!open_) return {};
    // Cleared before locking, so a second `commit` or the destructor never leaves the batch twice,
    // even if the lock throws.
    open_ = false;
    StateDb::Lock lock(*db_);
    return Access::batch_leave(*db_);
}

StateDb::Batch::~Batch() {
    if (!open_) return;
    try {
        Status st = commit();
        if (!st.ok())
            log::logf(log::Level::Warn, log::kSync, "enregistrement des lignes d'état : {}", st.error().message());
    } catch (const std::logic_error&) {
        // A poisoned connection is reported by the operation that meets it, not here.
    }
}

StateDb::FenceScope::FenceScope(StateDbHandle db, WriteFence fence) : db_(std::move(db)) {
    // With no handle, the scope does nothing at either end.
    if (!db_) return;
    StateDb::Lock lock(*db_);
    // Keeps the fence it replaced, so the destructor can put it back and scopes can nest.
    previous_ = Access::swap_fence(*db_, fence);
}

StateDb::FenceScope::~FenceScope() {
    if (!db_) return;
    try {
        StateDb::Lock lock(*db_);
        Access::swap_fence(*db_, previous_);
    } catch (const std::logic_error&) {
        // A poisoned connection takes no more writes anyway.
    }
}

StateDb::CommitHook::CommitHook(StateDbHandle db, std::function<Status()> before) : db_(std::move(db)) {
    if (!db_) return;
    StateDb::Lock lock(*db_);
    // Keeps the hook it replaced, so the destructor can put it back and hooks can nest.
    previous_ = Access::swap_before_commit(*db_, std::move(before));
}

StateDb::CommitHook::~CommitHook() {
    if (!db_) return;
    try {
        StateDb::Lock lock(*db_);
        Access::swap_before_commit(*db_, std::move(previous_));
    } catch (const std::logic_error&) {
        // A poisoned connection commits nothing more.
    }
}

Result<StateDbHandle> state_db_open(const std::filesystem::path& path) {
    const std::string& text = path.native();
    // A nul byte would cut the path at `c_str()`, so the file opened would not be the one named.
    if (auto nul = text.find('\0'); nul != std::string::npos)
        return error::database_error(fmt::format("nul byte found in provided data at position: {}", nul));

    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return AppError::state(fmt::format("création de {} : {}", path.parent_path().string(), ec.message()));
    }

    sqlite3* db = nullptr;
    // NOMUTEX leaves the connection without a lock of its own: every call goes through `StateDb`'s
    // mutex instead. URI names such as "file:..." are accepted.
    int rc = sqlite3_open_v2(text.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    auto fail_with = [&](int code) {
        AppError e = db_error(db, code);
        sqlite3_close_v2(db);
        return e;
    };
    if (rc != SQLITE_OK) return fail_with(rc);
    // Error codes then carry SQLite's extended result codes.
    sqlite3_extended_result_codes(db, 1);
    // Another connection's lock is waited on for up to 5000 ms before a call fails as busy.
    if ((rc = sqlite3_busy_timeout(db, 5000)) != SQLITE_OK) return fail_with(rc);

    // Write-ahead journal with NORMAL syncing: a commit appends to the journal without waiting
    // for the disk; the journal is synced at each checkpoint. A power cut can lose the last
    // commits but never leaves the file inconsistent.
    const char* setup[] = {"PRAGMA journal_mode='WAL'", "PRAGMA synchronous = NORMAL", kCreateEntriesSql,
                           kCreatePairSql, kCreateLeftItemsSql, kCreateLocalTimesSql};
    for (const char* sql : setup) {
        if (Status done = exec_sql(db, sql); !done.ok()) {
            sqlite3_close_v2(db);
            return std::move(done).error();
        }
    }
    // Runs after the CREATE statements, so `local_times` exists whether the file is new or older.
    if (Status added = Access::add_fingerprint_column(db); !added.ok()) {
        sqlite3_close_v2(db);
        return std::move(added).error();
    }
    return StateDbHandle(new StateDb(db, path));
}

// Gathers every row; on an error, none are returned.
Result<std::vector<StateRow>> state_db_rows(StateDb& db) {
    std::vector<StateRow> rows;
    StateDb::Lock lock(db);
    Status st = Access::for_each(db, [&](StateRow&& row) { rows.push_back(std::move(row)); });
    if (!st.ok()) return std::move(st).error();
    return rows;
}

Status state_db_for_each(StateDb& db, const std::function<void(StateRow&&)>& fn) {
    StateDb::Lock lock(db);
    return Access::for_each(db, fn);
}

Status state_db_upsert(StateDb& db, const StateRow& row) {
    StateDb::Lock lock(db);
    // A skipped write returns success, as if it had been done.
    if (Access::fenced_out(db)) return {};
    return Access::upsert(db, row);
}

Status state_db_delete(StateDb& db, std::string_view path) {
    StateDb::Lock lock(db);
    if (Access::fenced_out(db)) return {};
    return Access::remove(db, path);
}

Result<std::optional<LocalFingerprint>> state_db_local_fingerprint(StateDb& db, std::string_view path) {
    StateDb::Lock lock(db);
    return Access::local_fingerprint(db, path);
}

Status state_db_forget_local_side(StateDb& db, std::string_view path) {
    StateDb::Lock lock(db);
    if (Access::fenced_out(db)) return {};
    return Access::forget_local_side(db, path);
}

// Empties the rows even while fenced out, unlike the writes above.
Status state_db_clear(StateDb& db) {
    StateDb::Lock lock(db);
    return Access::clear(db);
}

Result<PairClaim> state_db_claim_pair(StateDb& db, const MirrorPair& pair) {
    StateDb::Lock lock(db);
    return Access::claim_pair(db, pair, false);
}

Result<PairClaim> state_db_take_pair(StateDb& db, const MirrorPair& pair) {
    StateDb::Lock lock(db);
    return Access::claim_pair(db, pair, true);
}

Result<std::optional<MirrorPair>> state_db_pair(StateDb& db) {
    StateDb::Lock lock(db);
    return Access::pair(db);
}

// Commits what a batch has gathered now, without waiting for the window.
Status state_db_commit_pending(StateDb& db) {
    StateDb::Lock lock(db);
    return Access::flush(db);
}

Status state_db_left_counts(StateDb& db, LeftCounts& out) {
    StateDb::Lock lock(db);
    return Access::left_counts(db, out);
}

Status state_db_set_left_counts(StateDb& db, const LeftCounts& counts) {
    StateDb::Lock lock(db);
    if (Access::fenced_out(db)) return {};
    return Access::set_left_counts(db, counts);
}

PassLock::~PassLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
}

Result<std::optional<PassLock>> try_lock_pass(const StateDb& db) {
    // The lock is a file beside the database, named after it with ".lock" added.
    const std::filesystem::path file = db.path().native() + ".lock";
    // O_NOFOLLOW refuses a symbolic link at that name; O_CLOEXEC keeps the descriptor out of child
    // processes.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return AppError::state(fmt::format("verrou {} : {}", file.string(), std::strerror(errno)));
    // Owned from here, so every error path below closes the descriptor through the destructor.
    PassLock held(fd);
    for (;;) {
        // Non-blocking: another holder gives an empty optional at once instead of waiting; a call
        // cut by a signal is tried again.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<PassLock>(std::move(held));
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::optional<PassLock>();
        return AppError::state(fmt::format("verrou {} : {}", file.string(), std::strerror(errno)));
    }
}

// Goes through `state_db_upsert`, so the fence applies. The row has no sizes or times: it replaces
// any existing row for the path, and any time kept for that path is deleted.
Status record_dir_row(StateDb& db, std::string_view path) {
    StateRow row;
    row.path = std::string(path);
    row.is_dir = true;
    return state_db_upsert(db, row);
}

}  // namespace homvale::state
