#pragma once
// The decision step of a pass: from what the drive lists, what the local folder holds and the
// rows of the last agreed state, what to do with every path. Pure: no I/O, no clock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sync/path_map.hpp"

namespace homvale::sync {

// One drive entry, keyed by its path (whose last segment is its name).
struct RemoteEntry {
    bool is_dir = false;
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> last_modified;
    std::optional<std::string> etag{};  // the drive's entity tag, when it gave one
};

// One local entry; size and mtime are 0 for a folder, mtime 0 for a time before 1970.
struct LocalEntry {
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;
    bool is_dir = false;
    std::uint32_t mtime_nsec = 0;  // the nanoseconds of mtime
    // Which file the walk saw: its inode and its change time (seconds and nanoseconds in one
    // count, compared for equality only). A save by rename moves the first, any write the
    // second, and no tool sets either back; so do metadata changes, which only the bytes tell
    // apart (the row's fingerprint). Only the last check before the pass replaces or deletes
    // the file reads them; the plan does not.
    std::uint64_t ino = 0;
    std::uint64_t ctime_ns = 0;
};

// The last agreed state of a path (a folder's four values are absent).
struct RowEntry {
    bool is_dir = false;
    std::optional<std::int64_t> remote_size;
    std::optional<std::int64_t> remote_mtime;
    std::optional<std::int64_t> local_size;
    std::optional<std::int64_t> local_mtime;
    // The nanoseconds of the local time, when kept (rows written before they were have none).
    std::optional<std::int64_t> local_mtime_nsec = {};
};

// The three are built on one pool in a pass, so each path is kept once.
using RemoteListing = PathMap<RemoteEntry>;
using LocalListing = PathMap<LocalEntry>;
using RowMap = PathMap<RowEntry>;
// Looked up by views as well as by strings.
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>()(key); }
};
using KeySet = std::unordered_set<std::string, KeyHash, std::equal_to<>>;

struct PlanInput {
    std::string zone;
    RemoteListing remote;
    LocalListing local;
    RowMap rows;
    // Local names held by something that is neither a folder nor a regular file (symbolic links
    // above all): nothing is done at them or below them, on either side.
    KeySet local_occupied;
    // Drive folders whose own listing answered NotFound: their contents are unknown this pass.
    KeySet remote_unlisted;
    // Drive entries whose name is not UTF-8 (never listed, never fetched): nothing is done at
    // them or below them, on either side.
    KeySet remote_unreadable;
    // Drive folders the walk left aside as loops: nothing is done at them or below them, on
    // either side.
    KeySet remote_looping{};
};

enum class SyncAction : std::uint8_t { Download, Upload, Conflict, DeleteLocal, DeleteRemote, Move };

// The keys of a plan are views of its input's keys: the plan holds their pools.
struct WorkItem {
    std::string_view key;
    SyncAction action = SyncAction::Download;
    std::string_view old_key;  // Move only: the key it is renamed from

    bool operator==(const WorkItem&) const = default;
};

struct FolderAction {
    std::vector<std::string_view> adopt_row;
    std::vector<std::string_view> create_local;
    std::vector<std::string_view> create_remote;
    std::vector<std::string_view> delete_local_dir;
    std::vector<std::string_view> delete_remote_dir;
    std::vector<std::string_view> forget_rows;
};

struct Plan {
    std::vector<WorkItem> files;
    FolderAction folders;
    // Paths held by a file on one side and a folder on the other: left alone, to be warned about.
    std::vector<std::string> kind_mismatches;
    // The input's unlisted folders and unreadable drive names, sorted: left alone too.
    std::vector<std::string> unlisted;
    std::vector<std::string> unreadable_names;
    // Where the keys above live.
    std::vector<std::shared_ptr<const PathPool>> key_pools;
};

// Two optional values are equal when both are absent or both hold the same value.
bool remote_changed(const RemoteEntry& remote, const RowEntry& row);
bool local_changed(const LocalEntry& local, const RowEntry& row);

Plan build_plan(const PlanInput& input);

}  // namespace homvale::sync
