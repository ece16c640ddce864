#pragma once
// File-level steps of a pass: downloads through a partial file, uploads with progress, the
// refresh of a path's row, and the conflict copy that sets the local version aside.

#include <optional>
#include <string>

#include "error/result.hpp"
#include "sync/local_tree.hpp"
#include "sync/pass.hpp"
#include "sync/plan.hpp"
#include "webdav/client.hpp"

namespace homvale::sync {

// What became of a step that touches a local file the walk had seen.
enum class LocalOutcome : std::uint8_t {
    Done,
    Changed,        // the local file moved on since the walk: left alone for the next pass
    RemoteChanged,  // the drive's copy is not the one listed (a refused precondition, a short body)
    NameRefused,    // the local file system cannot hold the name
};

inline constexpr std::string_view kPartSuffix = ".homvale-part";

// The partial file's name beside a target called `name`: "<name>.homvale-part", or, when that
// would pass `name_max` bytes, a shortened name with a hash of the whole one, so that the partial
// name fits whenever the final one does.
std::string partial_name_for(std::string_view name, std::size_t name_max = 255);

// Renames `from` to `to` in the folder `dir` without ever replacing an existing `to` (EEXIST).
// File systems that refuse RENAME_NOREPLACE get a hard link and an unlink instead, or, without
// hard links, an exclusive placeholder renamed over.
int rename_noreplace(int dir, const char* from, const char* to);

// Fetches the drive's version of `key` into "<name>.homvale-part" beside it, checks its length
// (against the listing when the reply stated none: RemoteChanged), flushes it to disk and only
// then renames it over the target, then records the row. A name the file system refuses gives
// NameRefused.
// `walked` is what the walk saw at the target (none: nothing was there); when the target no
// longer matches it, the partial file is dropped and Changed is returned.
Result<LocalOutcome> download_to_part(const PassContext& ctx, const LocalTree& tree, const std::string& key,
                                      const RemoteEntry& entry, const std::optional<LocalEntry>& walked);

// Sends the local file of `key` with progress, then records the row with the stamp read when the
// file was opened. With a precondition the drive refused (412), nothing is recorded and
// RemoteChanged is returned.
Result<LocalOutcome> upload_with_progress(const PassContext& ctx, const LocalTree& tree, const std::string& key,
                                          const webdav::Precondition& pre = {});

// Rewrites the row of `key` from a fresh look at the drive and the given (or current) local stamp.
Status refresh_entry(const PassContext& ctx, const LocalTree& tree, const std::string& key,
                     std::optional<LocalStamp> stamp = std::nullopt);

// The stamp of the regular file at `key` (a link gives none).
std::optional<LocalStamp> local_file_stamp(const LocalTree& tree, const std::string& key);

// Renames the local file aside under a conflict-copy name that is free both locally and in the
// drive's listing, and gives the key the copy is to take; none when the file changed since the walk.
Result<std::optional<std::string>> conflict_copy(const PassContext& ctx, const LocalTree& tree, const std::string& key,
                                                 const LocalEntry& walked, const RemoteListing& remote);

// "%Y-%m-%d %Hh%M" of the current local time.
std::string conflict_stamp_now();

}  // namespace homvale::sync
