/*
 * Keeps the sync status in the shared state behind its lock: readers get a copy, and publishing
 * stores the new status before emitting it as JSON.
 */
#include "sync/status_store.hpp"

#include "app/app_state.hpp"

namespace homvale::sync {

SyncStatus current_sync_status(app::AppState& state) {
    auto lock = app::expect_state_lock(state.sync_status);
    return *lock;
}

void publish_sync_status(shell::AppHandle& app, app::AppState& state, const SyncStatus& status) {
    {
        auto lock = app::expect_state_lock(state.sync_status);
        *lock = status;
    }
    app.emit(kSyncStatusEvent, sync_status_json(status));
}

}  // namespace homvale::sync
