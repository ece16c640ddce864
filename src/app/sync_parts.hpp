#pragma once
// The two parts of the sync engine that the shared state holds: the status record (a value
// the engine writes and the commands read) and the watcher's handle. They live here, below
// the engine, so that the state needs nothing of it; the engine names them as its own.

#include <cstdint>
#include <optional>
#include <string>

namespace homvale::app {

enum class SyncPhase : std::uint8_t { Disabled, Idle, Syncing, Error };

struct SyncStatus {
    SyncPhase phase = SyncPhase::Disabled;
    std::optional<std::string> message;
    std::optional<std::int64_t> last_sync;  // "lastSync"

    bool operator==(const SyncStatus&) const = default;
};

// A running folder watcher; dropping the handle stops the watching.
class FolderWatcher {
public:
    virtual ~FolderWatcher() = default;
};

}  // namespace homvale::app
