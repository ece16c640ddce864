#pragma once
// The two listings a pass plans from: the drive's zone, one folder at a time, and the local folder.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/result.hpp"
#include "sync/local_tree.hpp"
#include "sync/plan.hpp"

namespace homvale::sync {

struct LocalWalk {
    LocalListing entries;
    KeySet occupied;  // links and other non-regular entries, and the folders in `unreadable`
    // Folders below the root that could not be read (no permission, say), with why: nothing at
    // them or below them is planned, and each is an item failure of the pass.
    std::vector<std::pair<std::string, AppError>> unreadable;
};

// What the walk takes of a regular file.
inline LocalEntry walked_file(const struct stat& st) {
    return LocalEntry{static_cast<std::uint64_t>(st.st_size),
                      stamp_seconds(st),
                      false,
                      stamp_nanoseconds(st),
                      static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_ctim.tv_sec) * 1'000'000'000u +
                          static_cast<std::uint64_t>(st.st_ctim.tv_nsec)};
}

// The size and modification time the walk saw.
inline LocalStamp stamp_of(const LocalEntry& walked) { return LocalStamp{walked.size, walked.mtime, walked.mtime_nsec}; }

// Whether `st` is still the very file the walk saw, not written since: a save made meanwhile
// that kept size and modification time (an unpacker, a copy keeping dates) is not.
inline bool still_as_walked(const struct stat& st, const LocalEntry& walked) {
    const LocalEntry now = walked_file(st);
    return S_ISREG(st.st_mode) && now.size == walked.size && now.mtime == walked.mtime &&
           now.mtime_nsec == walked.mtime_nsec && now.ino == walked.ino && now.ctime_ns == walked.ctime_ns;
}

// What the walk does with the partial files ("….homvale-part") it meets.
enum class StalePartials : std::uint8_t { Keep, Remove };

// Reads every folder below the root once, through handles that never follow a link.
// A name that is not UTF-8 is skipped with a warning; an entry that vanished is skipped; a
// folder below the root that cannot be read goes to `unreadable` (Other "lecture de {} : {}"),
// unless the failure concerns the whole pass (a failing disk, no descriptors left), which ends
// the walk, as does any failure to read the root. With Remove (only under the pass lock, when no
// download of the pass can be under way), the pass's own partial files that are regular files
// are deleted. With `drive`, the entries share its pool and the keys it holds.
Result<LocalWalk> walk_local(const LocalTree& tree, StalePartials partials = StalePartials::Keep,
                             const RemoteListing* drive = nullptr);

// Whether a name ending in ".homvale-part" is one the pass makes: the partial file of a name it
// syncs (not of an ignored name such as another "….homvale-part").
bool own_partial_name(std::string_view name);

// One entry of a folder's listing as the drive gave it.
struct ListedEntry {
    std::string path;
    bool is_dir = false;
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> last_modified;
    std::optional<std::string> etag{};
    bool name_not_utf8 = false;  // the drive's name is not UTF-8: `path` holds a stand-in name
};

// Lists one folder (depth 1, without the folder itself).
using FolderLister = std::function<Result<std::vector<ListedEntry>>(const std::string& folder)>;

struct RemoteWalk {
    RemoteListing entries;
    KeySet unlisted;            // folders below the zone that answered NotFound
    KeySet unreadable_names;    // entries whose drive name is not UTF-8: not taken, never asked for
    bool zone_missing = false;  // the zone itself answered NotFound
    // Folders where a loop begins (a link followed back up, or copies nested past the rule, see
    // kLoopChain), with what to tell the user: nothing at them or below them is kept, and each is
    // an item failure of the pass.
    std::vector<std::pair<std::string, AppError>> looping{};
};

// Folder levels below the zone that a walk of the drive goes down at most.
inline constexpr std::size_t kMaxRemoteDepth = 128;
// Entries a whole walk of the drive keeps at most (ten times the largest trees the pass is
// measured on), and the bytes of their paths and tags (a million paths of 240 bytes, say; a
// count alone does not bound memory when names are long): the count holds the fixed part of
// every entry, the bytes the rest, and together they hold a whole pass over what the walk took
// under 1 GiB.
inline constexpr std::size_t kMaxRemoteWalkEntries = 1'000'000;
inline constexpr std::uint64_t kMaxRemoteWalkPathBytes = 256ull * 1024 * 1024;
// Copies that keep their times, archives of one date and scripts that make folders within one
// second repeat a listing down a chain as a link does, only not without end. A loop is known
// once one of the limits above is reached inside a chain of at least kLoopChain folders that
// list alike, the reached folder or one above it among them, when what lies below the chain's
// repeat lists as one turn up and holds at least as much (a few like listings in a large sound
// tree are no loop); or once a listing repeats that of
// kLoopRepeats folders above it, each a turn of at most kLoopTurn levels apart: copies made in
// practice stay under a dozen, and a server following links through its file system stops by
// itself at 40 links, before the walk's limits (with room for a drive that lists the first
// turns as they were a while ago).
inline constexpr std::size_t kLoopChain = 3;
inline constexpr std::uint32_t kLoopRepeats = 16;
inline constexpr std::size_t kLoopTurn = 8;
// Loops one walk leaves aside at most, and what it lists in all once it left one aside, kept or
// dropped (four whole walks): a drive that loops more is not one the pass can follow.
inline constexpr std::size_t kMaxRemoteLoops = 16;
inline constexpr std::size_t kMaxRemoteWalkListedEntries = 4 * kMaxRemoteWalkEntries;
inline constexpr std::uint64_t kMaxRemoteWalkListedPathBytes = 4 * kMaxRemoteWalkPathBytes;

// Which of the walk's own limits a zone goes past.
enum class WalkLimit : std::uint8_t { Entries, PathBytes, Depth };

// The pass's error when the zone holds more than the walk takes (Other: the drive's replies were
// sound, the limit is ours): names the zone, the figure, the folder reached and what to do.
AppError zone_too_large(std::string_view zone, WalkLimit limit, std::string_view folder);

// A path as a walk's message names it: whole when short, else its start (where the zone can be
// cut) and its end around "…", cut between characters, `most` bytes at most.
std::string shown_path(std::string_view path, std::size_t most = 120);

// Lists the zone and every folder below it once, one request at a time. Only direct children
// with a plain name are taken; ignored names are dropped and their folders not listed. A drive
// listing folders deeper than kMaxRemoteDepth levels, more entries than kMaxRemoteWalkEntries,
// or more bytes of paths and tags than kMaxRemoteWalkPathBytes ends the walk with zone_too_large, unless the
// folder reached lies in a loop (see kLoopChain) and what the walk met below the chain's highest
// repeat lists as at its place one turn up: that folder is then left aside (`looping`) with all
// below it, and the walk goes on. So is a loop found by kLoopRepeats, from the first repeat of
// the chain. A folder is left aside only for what it and the folders below it list, never for
// listing like a loop found elsewhere. More than kMaxRemoteLoops loops, or more listed than
// kMaxRemoteWalkListedEntries / kMaxRemoteWalkListedPathBytes once one was left aside, end the
// walk (Other).
Result<RemoteWalk> walk_remote(const std::string& zone, const FolderLister& list);

}  // namespace homvale::sync
