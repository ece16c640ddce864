#include "auth/activation.hpp"

#include <algorithm>

#include "cloud/address.hpp"
#include "sync/scheduler.hpp"
#include "sync/status.hpp"
#include "sync/watcher.hpp"

namespace homvale::auth {

using app::AppState;
using app::BusyGuard;
using app::FailureStreak;
using app::SessionView;
using config::Settings;
using config::Space;

namespace {

// The watcher is destroyed once its lock is given back.
void stop_watcher(AppState& state) {
    std::unique_ptr<sync::FolderWatcher> old_watcher;
    {
        auto slot = state.folder_watcher.lock();
        old_watcher = std::move(*slot);
    }
    old_watcher.reset();
}

}  // namespace

Result<state::StateDbHandle> open_space_db(shell::AppHandle& app, const Space& space) {
    auto data_dir = app.app_dir(shell::BaseDir::Data);
    if (!data_dir) return AppError::other("dossier de données introuvable : aucun dossier personnel (HOME) connu");
    auto db_path = app::space_db_path(*data_dir, space.db);
    if (!db_path) return std::move(db_path).error();
    return state::state_db_open(*db_path);
}

Result<SessionView> activate_space(shell::AppHandle& app, AppState& state, Space space,
                                   std::optional<webdav::WebDavClient> client,
                                   std::optional<std::string> keychain_failure) {
    // One change of the active space at a time; this never waits.
    auto switching = BusyGuard::try_take(state.switching);
    if (!switching) return AppError::other(std::string(app::kSwitchingMessage));
    return activate_space_switching(app, state, std::move(space), std::move(client), std::move(keychain_failure));
}

Result<SessionView> activate_space_switching(shell::AppHandle& app, AppState& state, Space space,
                                             std::optional<webdav::WebDavClient> client,
                                             std::optional<std::string> keychain_failure) {
    // 1. One pass or one activation at a time; this never waits.
    auto busy = BusyGuard::try_take(state.busy);
    if (!busy) return AppError::other(std::string(app::kBusyMessage));
    // Stored addresses may have been edited by hand: the token goes to plain http(s) ones only.
    HV_TRY(cloud::check_service_address(space.webdav_url, cloud::AddressRole::Drive));
    HV_TRY(cloud::check_service_address(space.app_url, cloud::AddressRole::App));

    // 2. Stop the watcher.
    stop_watcher(state);

    // 3, 4. The new space's database.
    auto opened = open_space_db(app, space);
    if (!opened) return std::move(opened).error();
    return activate_opened_space(app, state, *busy, std::move(space), std::move(*opened), std::move(client),
                                 PreviousSpace::KeepDormant, std::move(keychain_failure));
}

Result<SessionView> activate_opened_space(shell::AppHandle& app, AppState& state, BusyGuard& busy, Space space,
                                          state::StateDbHandle db, std::optional<webdav::WebDavClient> client,
                                          PreviousSpace previous, std::optional<std::string> keychain_failure) {
    stop_watcher(state);
    app::take_pair_at_open(*db, space.webdav_url, space.sync_root, space.sync_zone);

    // 5. The settings, saved under their lock.
    Status saved;
    {
        auto settings = state.settings.lock();
        Settings before = *settings;
        Settings& s = *settings;
        if (auto active = app::current_space(s);
            active && active->id != space.id && previous == PreviousSpace::KeepDormant)
            s.dormant.push_back(std::move(*active));
        std::erase_if(s.dormant, [&](const Space& d) { return d.id == space.id; });
        s.space_id = std::move(space.id);
        s.space_kind = space.kind;
        s.org = std::move(space.org);
        s.org_id = std::move(space.org_id);
        s.username = std::move(space.username);
        s.webdav_url = std::move(space.webdav_url);
        s.app_url = std::move(space.app_url);
        s.sync_root = std::move(space.sync_root);
        s.sync_zone = std::move(space.sync_zone);
        s.forced_writable = std::move(space.forced_writable);
        s.forced_readonly = std::move(space.forced_readonly);
        s.space_db = std::move(space.db);
        saved = config::save_settings(app, s);
        // Memory keeps naming the space whose database and client are still in place.
        if (!saved) s = std::move(before);
    }
    if (!saved) {
        // That space goes on as it was, watched again.
        sync::start_watcher(app);
        return std::move(saved).error();
    }

    // 6, 7. The previous database and client go once their locks are given back.
    {
        auto slot = state.state_db.lock();
        std::swap(*slot, db);
    }
    db.reset();
    if (client) keychain_failure.reset();
    {
        auto slot = state.webdav_client.lock();
        std::swap(*slot, client);
    }
    client.reset();
    *state.keychain_failure.lock() = std::move(keychain_failure);

    // 8-10. A fresh start for the new space.
    state.dirty.exchange(false);
    *state.sync_status.lock() = sync::SyncStatus{};
    *state.failure_streak.lock() = FailureStreak{};

    // 11. Free before the pass below can want it.
    busy.release();

    // 12.
    SessionView view = app::session_snapshot(state);
    sync::start_watcher(app);
    sync::spawn_sync_pass(app);
    return view;
}

}  // namespace homvale::auth
