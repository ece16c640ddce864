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
    NotRecorded,    // written, but the drive then showed other bytes: no row, the next pass compares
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
                                      const RemoteEntry& entry, std::optional<LocalEntry> walked);

// Sends the local file of `key` with progress, then records the row with the stamp read when the
// file was opened (record_after_write). With a precondition the drive refused (412), or when the
// drive then shows other bytes (NotRecorded), no row is recorded; a file
// rewritten during the upload (size or modification time moved, or the change time with other
// bytes than those sent) gives Changed and a row without its local side. The row keeps the
// fingerprint of the bytes sent.
Result<LocalOutcome> upload_with_progress(const PassContext& ctx, const LocalTree& tree, const std::string& key,
                                          const webdav::Precondition& pre = {});

// After a write of `key` (PUT or MOVE): a depth-0 re-read, and the row from it only when the drive
// holds `sent` bytes (and, with `put_tag`, that tag); `stamp` none leaves the row's local side
// empty; `fingerprint` is that of the local bytes, kept with the stamp. False, with no row
// written, when the drive shows something else.
Result<bool> record_after_write(const PassContext& ctx, const LocalTree& tree, const std::string& key,
                                std::optional<std::uint64_t> sent, const std::optional<std::string>& put_tag,
                                std::optional<LocalStamp> stamp, std::optional<std::uint64_t> fingerprint = {});

// The fingerprint the row of `key` keeps for the local side `stamp`; none when it keeps another
// local side or none for it.
Result<std::optional<std::uint64_t>> agreed_fingerprint(const PassContext& ctx, std::string_view key,
                                                        const LocalStamp& stamp);

// Whether `at` still holds what the walk saw there (`walked`; none: nothing), checked just
// before the pass replaces or deletes it. Another regular file there, or the same one written
// since (a save that kept size and time included), is kept, and the row of `key` forgets its
// local side: the next pass sees both sides changed and compares them, instead of taking the
// save for the agreed version and trying again over it. Metadata alone proves no save: a file
// of the walked size and time whose inode or change time moved (a mode change, an extended
// attribute, a hard link, a FUSE mount renumbering its inodes) is read once and goes on when its
// bytes are those of the row's fingerprint (or when the row kept none); `walked` then takes its
// new inode and change time.
Result<bool> target_as_walked(const PassContext& ctx, const std::string& key, const Located& at,
                              std::optional<LocalEntry>& walked);

// The stamp of the regular file at `key` (a link gives none).
std::optional<LocalStamp> local_file_stamp(const LocalTree& tree, const std::string& key);

// What became of a file present on both sides that the plan made a conflict.
enum class BothOutcome : std::uint8_t {
    Agreed,   // the same bytes on both sides: the row is recorded, nothing else
    Copied,   // the local version was set aside under `copy_key`, the drive's took its place
    NotDone,  // nothing changed locally: `why` says what stopped it (Changed, NameRefused, ...)
};
struct BothSides {
    BothOutcome outcome = BothOutcome::NotDone;
    std::string copy_key;
    LocalOutcome why = LocalOutcome::Done;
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
