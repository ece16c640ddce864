#pragma once
// Carrying a plan out, one step at a time, in a fixed order: folder rows adopted, folders
// created (locally, then on the drive, shallow first), the file items, folders deleted (locally,
// then on the drive, deep first), rows forgotten. Each finished step is recorded, reported and
// counted; a file the drive is still analysing (Locked) is left for the next pass; any other
// failure ends the pass with what was done so far kept.

#include <cstdint>
#include <string_view>

#include "error/result.hpp"
#include "sync/local_tree.hpp"
#include "sync/pass.hpp"
#include "sync/plan.hpp"

namespace homvale::sync {

// What became of one file item.
enum class ItemOutcome : std::uint8_t {
    Done,
    LeftForNextPass,  // nothing was changed for it this pass; the next pass sees it afresh
};

// Logs "{key} : {why} — repris à la prochaine passe" (info, or a warning when `warn`) and gives
// LeftForNextPass.
ItemOutcome leave_for_next_pass(std::string_view key, std::string_view why, bool warn = false);

Result<SyncSummary> execute_plan(const PassContext& ctx, const LocalTree& tree, const Plan& plan,
                                 const RemoteListing& remote, const LocalListing& local);

}  // namespace homvale::sync
