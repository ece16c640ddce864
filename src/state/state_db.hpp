#pragma once
// The per-space state database: one SQLite connection behind its own lock, shared by handle.
// Every row is the last state on which the drive and the local folder agreed for one path.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace homvale::state {

// One row of `entries`.
struct StateRow {
    std::string path;
    bool is_dir = false;
    std::optional<std::int64_t> remote_size;
    std::optional<std::int64_t> remote_mtime;
    std::optional<std::int64_t> local_size;
    std::optional<std::int64_t> local_mtime;
    // The nanoseconds of local_mtime, kept in table `local_times` beside `entries`: two writes of
    // one size within one second differ only there. None for rows written before it was kept.
    std::optional<std::int64_t> local_mtime_nsec = {};
    // The fingerprint of the local bytes this local side was agreed with (a 64-bit content hash,
    // its bits held as a signed integer), kept beside the nanoseconds: none for a row whose
    // bytes the pass never read, wrote or sent, and for rows written before it was kept.
    std::optional<std::int64_t> local_fingerprint = {};

    bool operator==(const StateRow&) const = default;
};

class StateDb;
using StateDbHandle = std::shared_ptr<StateDb>;

// Ties the row writes of one pass to the mirrored pair (folder, zone, drive address) it began
// with. The pair's generation lives in the application state; a command that empties the table
// for a new pair moves it on first, so a write checked under the connection's lock can never
// land after that emptying.
struct WriteFence {
    const std::atomic<std::uint64_t>* generation = nullptr;  // none: every write goes through
    std::uint64_t expected = 0;

    bool holds() const { return generation == nullptr || generation->load() == expected; }
};

// The exact statements the table is made and written with.
extern const char* const kCreateEntriesSql;
extern const char* const kUpsertSql;
// The one-row table naming the pair the rows of `entries` were agreed for.
extern const char* const kCreatePairSql;

// The mirrored pair: drive address, zone and local folder. Folders that differ only by "." or
// empty steps (a trailing or a doubled "/") are the same folder.
struct MirrorPair {
    std::string drive;
    std::string zone;
    std::filesystem::path folder;
};

enum class PairClaim {
    Same,     // the database already named this pair
    Taken,    // it named none (written before pairs were kept): the rows stay, now this pair's
    Emptied,  // it named another: the rows were dropped, the pair recorded
};

class StateDb {
public:
    ~StateDb();
    StateDb(const StateDb&) = delete;
    StateDb& operator=(const StateDb&) = delete;

    // Groups the row writes of a burst into one transaction, so that they share one journal
    // append and one file lock instead of one each (100,000 rows: about 0.4 s instead of 8 s).
    // Nested batches join the outer one. What was written stays written whatever happens: the
    // batch always commits, never rolls back. A write never waits uncommitted for longer than
    // `kBatchWindow`: a flusher thread commits it then, whatever the batch's owner is waiting on
    // (a long transfer), so a crash loses at most that much. Writes of other tasks made meanwhile
    // join the open transaction.
    class Batch {
    public:
        explicit Batch(StateDbHandle db);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;
        // Ends the batch now and reports a failed commit; the destructor then does nothing.
        Status commit();

    private:
        StateDbHandle db_;
        bool open_ = false;
    };

    static constexpr std::chrono::milliseconds kBatchWindow{500};

    // While it lives, every upsert and delete through the database is dropped (as if done) once
    // the fence no longer holds. One pass writes rows at a time, so one fence is in place at a time.
    class FenceScope {
    public:
        FenceScope(StateDbHandle db, WriteFence fence);
        ~FenceScope();
        FenceScope(const FenceScope&) = delete;
        FenceScope& operator=(const FenceScope&) = delete;

    private:
        StateDbHandle db_;
        std::optional<WriteFence> previous_;
    };

    // While it lives, `before` runs under the connection's lock just before every commit of
    // rows (a batch's, the flusher's, an early one before a long transfer): the pass flushes
    // there the folders its files were renamed into, so that a committed row never names a file
    // a power cut could take back. When it fails, the open transaction is rolled back.
    class CommitHook {
    public:
        CommitHook(StateDbHandle db, std::function<Status()> before);
        ~CommitHook();
        CommitHook(const CommitHook&) = delete;
        CommitHook& operator=(const CommitHook&) = delete;

    private:
        StateDbHandle db_;
        std::function<Status()> previous_;
    };

    // The file the connection was opened on.
    const std::filesystem::path& path() const { return path_; }

    // The lock every operation holds for its whole run. An exception thrown while it is held
    // poisons the connection: every later use is a programming error ("state db lock poisoned").
    class Lock {
    public:
        explicit Lock(StateDb& db);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        StateDb& db_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

private:
    friend Result<StateDbHandle> state_db_open(const std::filesystem::path& path);
    friend class Lock;
    friend struct Access;
    StateDb(sqlite3* db, std::filesystem::path path) : db_(db), path_(std::move(path)) {}
    void flusher_loop();

    sqlite3* db_;
    std::filesystem::path path_;
    std::mutex mutex_;
    bool poisoned_ = false;  // guarded by mutex_

    // Prepared once on first use, reset after every use; finalised with the connection.
    sqlite3_stmt* select_ = nullptr;
    sqlite3_stmt* upsert_ = nullptr;
    sqlite3_stmt* delete_exact_ = nullptr;
    sqlite3_stmt* delete_below_ = nullptr;
    sqlite3_stmt* clear_ = nullptr;
    sqlite3_stmt* times_upsert_ = nullptr;
    sqlite3_stmt* times_delete_exact_ = nullptr;
    sqlite3_stmt* times_delete_below_ = nullptr;

    int batch_depth_ = 0;  // guarded by mutex_
    std::optional<WriteFence> fence_;  // guarded by mutex_
    std::function<Status()> before_commit_;  // guarded by mutex_
    // The time of the oldest write of the open transaction; none when everything is committed.
    std::optional<std::chrono::steady_clock::time_point> pending_since_;  // guarded by mutex_
    std::condition_variable pending_cv_;
    bool stopping_ = false;  // guarded by mutex_
    std::thread flusher_;    // started with the first batch
};

// Creates the folder when missing, opens (or creates) the file, write-ahead journal, table
// `entries` and the tables beside it (added to a database written before them, rows kept).
Result<StateDbHandle> state_db_open(const std::filesystem::path& path);

// Every row, in the database's own order.
Result<std::vector<StateRow>> state_db_rows(StateDb& db);
inline Result<std::vector<StateRow>> state_db_rows(const StateDbHandle& db) { return state_db_rows(*db); }

// The same rows handed one by one under the lock, without building the whole list. The first
// row that cannot be read stops the walk with its error (rows already handed stay handed).
Status state_db_for_each(StateDb& db, const std::function<void(StateRow&&)>& fn);

// Inserts the row or replaces every column of the row with the same path.
Status state_db_upsert(StateDb& db, const StateRow& row);
inline Status state_db_upsert(const StateDbHandle& db, const StateRow& row) { return state_db_upsert(*db, row); }

// Removes the path's row and every row below it ("<path>/..."), with exact, case-sensitive text.
Status state_db_delete(StateDb& db, std::string_view path);
inline Status state_db_delete(const StateDbHandle& db, std::string_view path) { return state_db_delete(*db, path); }

// The local side a row was agreed with and the fingerprint of its bytes, when kept.
struct LocalFingerprint {
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    std::int64_t mtime_nsec = 0;
    std::uint64_t fingerprint = 0;
};

// The fingerprint kept for the local side of the file row at `path`; none without one (no row,
// no local side, or a row written without it). Rare (a file whose metadata moved under a pass).
Result<std::optional<LocalFingerprint>> state_db_local_fingerprint(StateDb& db, std::string_view path);
inline Result<std::optional<LocalFingerprint>> state_db_local_fingerprint(const StateDbHandle& db,
                                                                          std::string_view path) {
    return state_db_local_fingerprint(*db, path);
}

// Empties the local side (size and times) of the file row at `path`, its drive side kept: the
// local file then reads as changed since the agreed state. No such row: nothing changes.
Status state_db_forget_local_side(StateDb& db, std::string_view path);
inline Status state_db_forget_local_side(const StateDbHandle& db, std::string_view path) {
    return state_db_forget_local_side(*db, path);
}

// Empties the table; durable at once, even inside a batch.
Status state_db_clear(StateDb& db);
inline Status state_db_clear(const StateDbHandle& db) { return state_db_clear(*db); }

// Makes the database this pair's before a pass reads its rows; one transaction, durable at
// once. Does nothing (Same) once the fence in place no longer holds: the pass then stops.
Result<PairClaim> state_db_claim_pair(StateDb& db, const MirrorPair& pair);
inline Result<PairClaim> state_db_claim_pair(const StateDbHandle& db, const MirrorPair& pair) {
    return state_db_claim_pair(*db, pair);
}

// Records the pair only when the database names none (Taken, rows kept), else changes nothing
// (Same): at opening, for a database written before pairs were kept.
Result<PairClaim> state_db_take_pair(StateDb& db, const MirrorPair& pair);

// The recorded pair, none when the database names none.
Result<std::optional<MirrorPair>> state_db_pair(StateDb& db);

// Commits what the open batch holds now (before a long transfer, or when the program ends).
Status state_db_commit_pending(StateDb& db);
inline Status state_db_commit_pending(const StateDbHandle& db) { return state_db_commit_pending(*db); }

// The exclusive advisory lock (flock) on the file "<database>.lock" beside the database, held
// by one pass at a time across processes. Released when the object goes.
class PassLock {
public:
    PassLock() = default;
    ~PassLock();
    PassLock(PassLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    PassLock& operator=(PassLock&&) = delete;
    PassLock(const PassLock&) = delete;
    PassLock& operator=(const PassLock&) = delete;

private:
    friend Result<std::optional<PassLock>> try_lock_pass(const StateDb& db);
    explicit PassLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The lock, or none when another holder (another process) has it. Fails with State when the
// lock file cannot be opened.
Result<std::optional<PassLock>> try_lock_pass(const StateDb& db);

// For each path left for the next pass, how many passes in a row left it (table `left_items`,
// added beside `entries` to databases written before it). Emptied with the rows.
using LeftCounts = std::unordered_map<std::string, std::int64_t>;
Status state_db_left_counts(StateDb& db, LeftCounts& out);
inline Status state_db_left_counts(const StateDbHandle& db, LeftCounts& out) { return state_db_left_counts(*db, out); }
// Replaces every count with `counts`, in one transaction.
Status state_db_set_left_counts(StateDb& db, const LeftCounts& counts);
inline Status state_db_set_left_counts(const StateDbHandle& db, const LeftCounts& counts) {
    return state_db_set_left_counts(*db, counts);
}

// Records a folder: is_dir true and no sizes or times.
Status record_dir_row(StateDb& db, std::string_view path);
inline Status record_dir_row(const StateDbHandle& db, std::string_view path) { return record_dir_row(*db, path); }

}  // namespace homvale::state
