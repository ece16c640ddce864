#include "lib/setup_app.hpp"

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/session.hpp"
#include "cloud/address.hpp"
#include "config/settings.hpp"
#include "keychain/keychain.hpp"
#include "shell/plugins/log.hpp"
#include "shell/plugins/process.hpp"
#include "shell/plugins/updater.hpp"
#include "state/state_db.hpp"
#include "sync/scheduler.hpp"
#include "sync/watcher.hpp"
#include "tray/tray.hpp"
#include "webdav/client.hpp"

namespace homvale::lib {

void restore_connection(app::AppState& state) {
    config::Settings s = app::settings_snapshot(state);
    if (!s.username) return;
    if (!s.space_id) {
        log::error(log::kCommands, "compte sans espace : jeton introuvable");
        return;
    }
    // A hand-edited address never receives the token.
    for (auto [url, role] : {std::pair{&s.webdav_url, cloud::AddressRole::Drive}, std::pair{&s.app_url, cloud::AddressRole::App}}) {
        if (auto checked = cloud::check_service_address(*url, role); !checked) {
            log::logf(log::Level::Error, log::kCommands, "espace non connecté : {}", checked.error().message());
            return;
        }
    }
    auto token = keychain::keychain_read_known(*s.space_id);
    if (!token) {
        // A locked or unreachable keychain, told apart from a missing token, with what to do.
        log::logf(log::Level::Error, log::kCommands, "espace {} non connecté : {}", *s.space_id,
                  token.error().message());
        // The window says it too, rather than show a computer that was never paired.
        *app::expect_state_lock(state.keychain_failure) = token.error().message();
        return;
    }
    if (!token->has_value()) {
        log::logf(log::Level::Info, log::kCommands, "aucun jeton dans le trousseau pour l'espace {}", *s.space_id);
        return;
    }
    auto client = webdav::webdav_client_new(s.webdav_url, *s.username, std::move(**token));
    if (!client) {
        log::logf(log::Level::Error, log::kCommands, "client WebDAV non initialisable : {}", client.error().message());
        return;
    }
    auto lock = app::expect_state_lock(state.webdav_client);
    *lock = std::move(*client);
}

Status setup_app(shell::GtkShell& app, sync::LoopTiming sync_timing, shell::plugins::UpdaterOverrides updater) {
    // 1, 2. the plugins added at run time
    HV_TRY(app.register_plugin(shell::plugins::updater_plugin(std::move(updater))));
    HV_TRY(app.register_plugin(shell::plugins::process_plugin()));
    // 3. the settings (never fails)
    config::Settings settings = config::load_settings(app);
    // 4. the data folder (not created here)
    auto data_dir = app.app_dir(shell::BaseDir::Data);
    if (!data_dir) return AppError::other("dossier de données introuvable");
    // 5. the active space's database, by a name that stays inside the data folder
    auto db_path = app::space_db_path(*data_dir, config::space_db_name(settings));
    if (!db_path) return std::move(db_path).error();
    auto db = state::state_db_open(*db_path);
    if (!db) return std::move(db).error();
    app::take_pair_at_open(**db, settings.webdav_url, settings.sync_root, settings.sync_zone);
    // 6. the shared state: no client, phase disabled, no watcher, empty streak, flags false
    auto state = std::make_shared<app::AppState>(std::move(settings), std::move(*db));
    // 7. the active space's connection
    restore_connection(*state);
    // 8. from here other threads can reach the state
    app.state().manage(state);
    // 9. the tray
    HV_TRY(tray::build_tray(app));
    // 10, 11. the watcher and the periodic sync task
    sync::start_watcher(app);
    sync::spawn_sync_loop(app, sync_timing);
    return {};
}

}  // namespace homvale::lib
