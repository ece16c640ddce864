#pragma once
// The sync engine's status record as the core stores it; its events live beside it.

#include <string>
#include <string_view>

#include "app/sync_parts.hpp"

namespace homvale::sync {

using app::SyncPhase;
using app::SyncStatus;

inline constexpr std::string_view kSyncStatusEvent = "sync:status";

// "disabled", "idle", "syncing", "error".
std::string_view sync_phase_text(SyncPhase phase);

// {"phase":...,"message":...,"lastSync":...}, compact, absent values as null.
std::string sync_status_json(const SyncStatus& status);

}  // namespace homvale::sync
