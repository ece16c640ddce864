// Times the state database on a real file: 100,000 row writes one by one and in a batch, a
// full read, subtree deletes on the full table, with the process's peak memory.
//   state_db_bench [rows] [folder]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <sqlite3.h>

#include "state/state_db.hpp"

using namespace homvale::state;
namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ru_maxrss is the process's peak resident size, in KiB on Linux; a peak never falls, so later
// samples can only show growth.
long peak_rss_kib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// A zone of 100 folders of 1,000 files, keys of realistic length.
StateRow row_of(int i) {
    // Folder is i / 1000 and file is i, so i = 12345 gives
    // /Documents/dossier-012/facture-012345-scan.pdf; the numeric fields are offset by i, so every
    // row differs.
    return StateRow{fmt::format("/Documents/dossier-{:03}/facture-{:06}-scan.pdf", i / 1000, i), false,
                    100000 + i, 1700000000 + i, 100000 + i, 1700000100 + i};
}

void check(const homvale::Status& st) {
    if (!st.ok()) {
        std::fprintf(stderr, "%s\n", st.error().message().c_str());
        std::exit(1);
    }
}

// Removing the database file with its -wal and -shm side files makes every timed phase start on an
// empty database.
StateDbHandle fresh(const fs::path& file) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
    auto db = state_db_open(file);
    if (!db.ok()) {
        std::fprintf(stderr, "%s\n", db.error().message().c_str());
        std::exit(1);
    }
    return *db;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
    // mkdtemp replaces the trailing XXXXXX in place, so the string's buffer must stay writable.
    std::string tmpl = (argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path()).string() + "/state-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) return 1;
    const fs::path file = fs::path(tmpl) / "state.db";
    fmt::print("rows: {}  file: {}\n", n, file.string());

    {
        auto db = fresh(file);
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) check(state_db_upsert(db, row_of(i)));
        fmt::print("upsert, one commit each : {:8.3f} s\n", seconds_since(t0));
    }

    auto db = fresh(file);
    // Taken after the first database handle has closed, as the baseline for the batched phase.
    const long rss_before = peak_rss_kib();
    {
        auto t0 = std::chrono::steady_clock::now();
        StateDb::Batch batch(db);
        for (int i = 0; i < n; ++i) check(state_db_upsert(db, row_of(i)));
        check(batch.commit());
        fmt::print("upsert, batched         : {:8.3f} s\n", seconds_since(t0));
    }
    {
        auto t0 = std::chrono::steady_clock::now();
        StateDb::Batch batch(db);
        for (int i = 0; i < n; ++i) {
            auto r = row_of(i);
            // Adding one to local_mtime makes every upsert change an existing row rather than
            // write the same values again.
            r.local_mtime = *r.local_mtime + 1;
            check(state_db_upsert(db, r));
        }
        check(batch.commit());
        fmt::print("upsert over existing    : {:8.3f} s\n", seconds_since(t0));
    }
    const long rss_after_writes = peak_rss_kib();
    {
        auto t0 = std::chrono::steady_clock::now();
        auto rows = state_db_rows(db);
        // The full read must return exactly n rows; otherwise the bench ends with code 1 and no
        // message.
        if (!rows.ok() || rows->size() != static_cast<std::size_t>(n)) return 1;
        fmt::print("state_db_rows (full)    : {:8.3f} s  ({} rows)\n", seconds_since(t0), rows->size());
    }
    const long rss_after_read = peak_rss_kib();
    {
        auto t0 = std::chrono::steady_clock::now();
        // With fewer than 1,000 rows folders is 0 and every key uses folder 0; otherwise f = 5
        // gives dossier-005 and file number 485.
        const int folders = n / 1000;
        for (int f = 0; f < 1000; ++f)
            check(state_db_delete(db, fmt::format("/Documents/dossier-{:03}/facture-{:06}-scan.pdf",
                                                  folders ? f % folders : 0, f * 97 % n)));
        fmt::print("1,000 deletes on table  : {:8.3f} s\n", seconds_since(t0));
        t0 = std::chrono::steady_clock::now();
        check(state_db_delete(db, "/Documents/dossier-001"));
        fmt::print("delete of one subtree   : {:8.6f} s\n", seconds_since(t0));
    }
    {
        // Reference: the same removal written with LIKE, which cannot use the key's index.
        sqlite3* raw = nullptr;
        // A second connection on the same file; the 5000 ms busy timeout lets it wait for a lock
        // held by the other handle.
        sqlite3_open(file.c_str(), &raw);
        sqlite3_busy_timeout(raw, 5000);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(raw, "DELETE FROM entries WHERE path LIKE ?1 ESCAPE '\\'", -1, &st, nullptr);
        auto t0 = std::chrono::steady_clock::now();
        for (int f = 0; f < 100; ++f) {
            // The absent-N folders hold no rows, so nothing is deleted and the timing shows the
            // cost of the scan alone; % is LIKE's wildcard.
            std::string pattern = fmt::format("/Documents/dossier-{:03}/absent-{}/%", f, f);
            // SQLITE_TRANSIENT makes SQLite copy the pattern, whose string is freed at the end of
            // each iteration.
            sqlite3_bind_text(st, 1, pattern.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(st);
            // Reset lets the prepared statement run again with the next binding.
            sqlite3_reset(st);
        }
        fmt::print("100 LIKE deletes (ref.) : {:8.3f} s\n", seconds_since(t0));
        sqlite3_finalize(st);
        sqlite3_close(raw);
    }
    {
        auto t0 = std::chrono::steady_clock::now();
        check(state_db_clear(db));
        fmt::print("clear                   : {:8.3f} s\n", seconds_since(t0));
    }
    fmt::print("peak RSS: {} KiB before writes, {} KiB after writes, {} KiB after the full read\n", rss_before,
               rss_after_writes, rss_after_read);
    fmt::print("file size after writes: {} bytes\n", fs::file_size(file));
    // The handle is closed before its folder is removed.
    db.reset();
    fs::remove_all(tmpl);
    return 0;
}
