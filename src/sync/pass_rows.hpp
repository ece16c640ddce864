#pragma once
// The one place where a pass writes its rows: every recorded, adopted or forgotten row of a pass
// goes through these, so that a rule about which writes of a pass still count lives here alone.

#include <cstdint>
#include <string_view>

#include "error/result.hpp"
#include "state/state_db.hpp"
#include "sync/pass.hpp"

namespace homvale::sync {

// A transfer larger than this starts with every row written so far committed.
inline constexpr std::uint64_t kCommitBeforeTransfer = 1024 * 1024;

Status record_file_row(const PassContext& ctx, const state::StateRow& row);
Status record_folder_row(const PassContext& ctx, std::string_view key);
// The key's row and every row below it.
Status forget_rows(const PassContext& ctx, std::string_view key);

// Empties the local side of the key's file row: the next pass reads the local file as changed.
Status forget_local_side(const PassContext& ctx, std::string_view key);

// Called before a transfer of `bytes` (none: unknown length).
Status before_transfer(const PassContext& ctx, std::optional<std::uint64_t> bytes);

}  // namespace homvale::sync
