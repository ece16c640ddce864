#pragma once
// The sync engine's status record as the core stores it; its events live beside it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace homvale::sync {

enum class SyncPhase : std::uint8_t { Disabled, Idle, Syncing, Error };

struct SyncStatus {
    SyncPhase phase = SyncPhase::Disabled;
    std::optional<std::string> message;
    std::optional<std::int64_t> last_sync;  // "lastSync"

    bool operator==(const SyncStatus&) const = default;
};

inline constexpr std::string_view kSyncStatusEvent = "sync:status";

// "disabled", "idle", "syncing", "error".
std::string_view sync_phase_text(SyncPhase phase);

// {"phase":...,"message":...,"lastSync":...}, compact, absent values as null.
std::string sync_status_json(const SyncStatus& status);

}  // namespace homvale::sync
