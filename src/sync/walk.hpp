#pragma once
// The two listings a pass plans from: the drive's zone, one folder at a time, and the local folder.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "sync/local_tree.hpp"
#include "sync/plan.hpp"

namespace homvale::sync {

struct LocalWalk {
    LocalListing entries;
    KeySet occupied;  // links and other non-regular entries
};

// Reads every folder below the root once, through handles that never follow a link.
// A name that is not UTF-8 is skipped with a warning; an entry that vanished is skipped; any other
// failure to read ends with Other "lecture de {} : {}".
Result<LocalWalk> walk_local(const LocalTree& tree);

// One entry of a folder's listing as the drive gave it.
struct ListedEntry {
    std::string path;
    bool is_dir = false;
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> last_modified;
    std::optional<std::string> etag{};
};

// Lists one folder (depth 1, without the folder itself).
using FolderLister = std::function<Result<std::vector<ListedEntry>>(const std::string& folder)>;

struct RemoteWalk {
    RemoteListing entries;
    KeySet unlisted;            // folders below the zone that answered NotFound
    bool zone_missing = false;  // the zone itself answered NotFound
};

// Folder levels below the zone that a walk of the drive goes down at most.
inline constexpr std::size_t kMaxRemoteDepth = 128;

// Lists the zone and every folder below it once, one request at a time. Only direct children
// with a plain name are taken; ignored names are dropped and their folders not listed. A drive
// listing folders deeper than kMaxRemoteDepth levels ends the walk with Protocol.
Result<RemoteWalk> walk_remote(const std::string& zone, const FolderLister& list);

}  // namespace homvale::sync
