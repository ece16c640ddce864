#pragma once
// Carrying a plan out, one step at a time, in a fixed order: folder rows adopted, folders
// created (locally, then on the drive, shallow first), the file items, folders deleted (locally,
// then on the drive, deep first), rows forgotten. Each finished step is recorded, reported and
// counted. A failure that belongs to one item skips that item and the pass goes on, ending in
// error at the end; a failure that concerns the whole pass ends it at once with what was done
// so far kept.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/result.hpp"
#include "sync/local_tree.hpp"
#include "sync/pass.hpp"
#include "sync/plan.hpp"

namespace homvale::sync {

// How far a step's failure reaches.
enum class FailureScope : std::uint8_t {
    Race,  // another writer got there first (404, 412, 423, a local file gone): next pass, no error
    Item,  // this item only (another 4xx, a local error on its own path): skipped, the pass ends in error
    Pass,  // the whole pass (network, 401, 407, 5xx, 507, disk full, the database): it ends at once
};
FailureScope failure_scope(const AppError& error);
// 404 and 410: nothing is at the path (any more).
bool is_gone(const AppError& error);

// What became of one file item.
enum class ItemOutcome : std::uint8_t {
    Done,
    LeftForNextPass,  // nothing was changed for it this pass; the next pass sees it afresh
};

// Logs "{key} : {why} — repris à la prochaine passe" (info, or a warning when `warn`) and gives
// LeftForNextPass.
ItemOutcome leave_for_next_pass(std::string_view key, std::string_view why, bool warn = false);

// `unreadable`: local folders the walk could not read; `looping`: drive folders the walk left
// aside as loops, their errors naming them. Each is an item failure of the pass.
Result<SyncSummary> execute_plan(const PassContext& ctx, const LocalTree& tree, const Plan& plan,
                                 const RemoteListing& remote, const LocalListing& local,
                                 const std::vector<std::pair<std::string, AppError>>& unreadable = {},
                                 const std::vector<std::pair<std::string, AppError>>& looping = {});

}  // namespace homvale::sync
