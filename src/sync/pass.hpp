#pragma once
// The pass proper: makes the local folder and the remote zone agree, once.
//
// Entry point for the pass runner:
//     Result<SyncSummary> sync_pass_core(const PassContext& ctx);   (also named run_pass)
// It blocks the calling task until the pass ends, takes no lock of the application state, and
// must not run twice at once for one folder (the runner's busy flag sees to that). It checks the
// owner marker, lists the zone, walks the folder, reads the rows, plans, and carries the plan
// out; on failure what earlier steps did stays done and the first error is returned.
// Activities and progress go to ctx.events as they happen; the summary feeds the status text.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "state/state_db.hpp"
#include "sync/events.hpp"
#include "sync/owner.hpp"
#include "sync/walk.hpp"
#include "webdav/client.hpp"

namespace homvale::sync {

// Where a pass spent its time, in milliseconds; filled when the context asks for it.
struct PassTimings {
    std::int64_t marker = 0, remote_walk = 0, local_walk = 0, rows = 0, plan = 0, execute = 0;
    std::uint64_t listings = 0;  // folders listed on the drive
};

struct PassContext {
    webdav::WebDavClient client;   // every request of the pass goes through it
    std::filesystem::path root;    // the sync root
    std::string zone;              // the zone's remote path
    std::string device_name;       // names the conflict copies
    Owner owner;                   // the expected owner of the folder
    state::StateDbHandle db;
    SyncEventsHandle events;
    PassTimings* timings = nullptr;  // benchmarks only; the runner leaves it unset
    state::WriteFence fence{};       // the pair the pass began with; unset: always current
    // When set, receives the conflict copies of a pass that did all its work but ends in error
    // on items it left aside: they are told like those of a clean pass.
    std::vector<std::string>* conflicts_of_failed_pass = nullptr;
};

// Fails once the folder, the zone or the drive address changed since the pass began: the
// pass stops at the step boundary that asks.
Status pass_still_current(const PassContext& ctx);

// What a pass gives when another process's pass holds the folder's lock.
inline constexpr std::string_view kAnotherCopyText = "Une autre copie de Homvale synchronise déjà ce dossier.";

struct SyncSummary {
    std::vector<std::string> conflicts;  // file names of the conflict copies made
    std::uint64_t downloaded = 0;
    std::uint64_t uploaded = 0;
    std::uint64_t moved = 0;
    std::uint64_t removed = 0;
    std::uint64_t pushed = 0;
    std::uint64_t analysing = 0;

    bool operator==(const SyncSummary&) const = default;
};

// The pass's walk of the drive: the zone and every folder below it, through ctx.client.
Result<RemoteWalk> walk_drive(const PassContext& ctx);

Result<SyncSummary> sync_pass_core(const PassContext& ctx);
inline Result<SyncSummary> run_pass(const PassContext& ctx) { return sync_pass_core(ctx); }

}  // namespace homvale::sync
