/*
 * Thin wrappers that send a pass's row writes to the state database behind ctx.db.
 */
#include "sync/pass_rows.hpp"

namespace homvale::sync {

Status record_file_row(const PassContext& ctx, const state::StateRow& row) { return state::state_db_upsert(ctx.db, row); }

Status record_folder_row(const PassContext& ctx, std::string_view key) { return state::record_dir_row(ctx.db, key); }

Status forget_rows(const PassContext& ctx, std::string_view key) { return state::state_db_delete(ctx.db, key); }

Status forget_local_side(const PassContext& ctx, std::string_view key) {
    return state::state_db_forget_local_side(ctx.db, key);
}

Status before_transfer(const PassContext& ctx, std::optional<std::uint64_t> bytes) {
    // A known length up to 1 MiB skips the commit (1048576 bytes skips, 1048577 commits); an
    // unknown length always commits first.
    if (bytes && *bytes <= kCommitBeforeTransfer) return {};
    return state::state_db_commit_pending(ctx.db);
}

}  // namespace homvale::sync
