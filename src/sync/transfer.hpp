#pragma once
// File-level steps of a pass: downloads through a partial file, uploads with progress, the
// refresh of a path's row, and the conflict copy that sets the local version aside.

#include <optional>
#include <string>

#include "error/result.hpp"
#include "sync/local_tree.hpp"
#include "sync/pass.hpp"
#include "sync/plan.hpp"

namespace homvale::sync {

// What became of a step that touches a local file the walk had seen.
enum class LocalOutcome : std::uint8_t {
    Done,
    Changed,  // the local file moved on since the walk: left alone for the next pass
};

inline constexpr std::string_view kPartSuffix = ".homvale-part";

// Fetches the drive's version of `key` into "<name>.homvale-part" beside it, checks its length,
// flushes it to disk and only then renames it over the target, then records the row.
// `walked` is what the walk saw at the target (none: nothing was there); when the target no
// longer matches it, the partial file is dropped and Changed is returned.
Result<LocalOutcome> download_to_part(const PassContext& ctx, const LocalTree& tree, const std::string& key,
                                      const RemoteEntry& entry, const std::optional<LocalEntry>& walked);

// Sends the local file of `key` with progress, then records the row with the stamp read when the
// file was opened.
Status upload_with_progress(const PassContext& ctx, const LocalTree& tree, const std::string& key);

// Rewrites the row of `key` from a fresh look at the drive and the given (or current) local stamp.
Status refresh_entry(const PassContext& ctx, const LocalTree& tree, const std::string& key,
                     std::optional<LocalStamp> stamp = std::nullopt);

// The stamp of the regular file at `key` (a link gives none).
std::optional<LocalStamp> local_file_stamp(const LocalTree& tree, const std::string& key);

// What became of a file present on both sides that the plan made a conflict.
enum class BothOutcome : std::uint8_t {
    Agreed,   // the same bytes on both sides: the row is recorded, nothing else
    Copied,   // the local version was set aside under `copy_key`, the drive's took its place
    Changed,  // the local file moved on since the walk: left alone for the next pass
};
struct BothSides {
    BothOutcome outcome = BothOutcome::Changed;
    std::string copy_key;
};

// Fetches the drive's version into the partial file first. When its bytes equal the local
// file's, the row is recorded and the partial file dropped; otherwise the local file is renamed
// aside under a conflict-copy name free both locally and in the drive's listing, the drive's
// version takes its name and its row is recorded. The copy is not sent here.
Result<BothSides> settle_both_sides(const PassContext& ctx, const LocalTree& tree, const std::string& key,
                                    const RemoteEntry& entry, const LocalEntry& walked, const RemoteListing& remote);

// "%Y-%m-%d %Hh%M" of the current local time.
std::string conflict_stamp_now();

}  // namespace homvale::sync
