#pragma once
// The sync engine's status record as the core stores it; its events live beside it.

#include <cstdint>
#include <optional>
#include <string>

namespace homvale::sync {

enum class SyncPhase : std::uint8_t { Disabled, Idle, Syncing, Error };

struct SyncStatus {
    SyncPhase phase = SyncPhase::Disabled;
    std::optional<std::string> message;
    std::optional<std::int64_t> last_sync;  // "lastSync"

    bool operator==(const SyncStatus&) const = default;
};

}  // namespace homvale::sync
