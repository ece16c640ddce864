#pragma once
// The file-system watcher of the local folder. Dropping the handle stops the watching.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/sync_parts.hpp"
#include "error/result.hpp"
#include "shell/app_handle.hpp"

namespace homvale::sync {

using app::FolderWatcher;

// What happened to the paths of one notification.
enum class WatchChange : std::uint8_t {
    Any,
    Access,
    Create,
    Remove,
    Data,      // content written
    Name,      // renamed or moved; paths are the old name then the new one when both are known
    Metadata,  // permissions, owner, times alone
    Other,
    Rescan,    // the kernel dropped events: anything below the folder may have changed
};

struct WatchNotification {
    WatchChange kind = WatchChange::Any;
    std::vector<std::filesystem::path> paths;  // absolute
};

using WatchCallback = std::function<void(const WatchNotification&)>;

// Watches `root` and every folder below it (one inotify watch per folder, folders added and
// dropped as they come and go) and calls `on_change` on the watcher's own thread.
// Fails when the folder cannot be watched (missing, not a folder, watch limit).
Result<std::unique_ptr<FolderWatcher>> watch_folder_tree(const std::filesystem::path& root, WatchCallback on_change);

// Whether a notification concerns the sync engine (a real change of a name that is synchronised).
bool watch_event_concerns_sync(const WatchNotification& notification);

// The watcher's callback: sets AppState's `dirty` for a change that concerns the sync engine.
void on_watch_event(shell::AppHandle& app, const WatchNotification& notification);

// Fills (or empties) the watcher slot of AppState for the current local folder; never fails.
void start_watcher(shell::AppHandle& app);

}  // namespace homvale::sync
