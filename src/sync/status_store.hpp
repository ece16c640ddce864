#pragma once
// The status as stored in the shared state, and its publication to the page.

#include "shell/app_handle.hpp"
#include "sync/status.hpp"

namespace homvale::app {
class AppState;
}

namespace homvale::sync {

// A copy of the stored status; a poisoned lock throws "state lock poisoned".
SyncStatus current_sync_status(app::AppState& state);

// Stores the status, then emits "sync:status"; the store happens first, so that a status asked
// for between the two already is the new one.
void publish_sync_status(shell::AppHandle& app, app::AppState& state, const SyncStatus& status);

}  // namespace homvale::sync
