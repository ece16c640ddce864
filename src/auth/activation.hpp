#pragma once
// Making one connected space the active one: its database, settings and client replace the
// previous space's, then its watcher and a first pass start.

#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "app/session.hpp"
#include "config/settings.hpp"
#include "error/result.hpp"
#include "shell/app_handle.hpp"
#include "state/state_db.hpp"
#include "webdav/client.hpp"

namespace homvale::auth {

// What activation does with the space that was active until then.
enum class PreviousSpace {
    KeepDormant,  // it joins the dormant spaces (unless it is the one activated)
    Drop,         // it leaves the settings: it is being disconnected
};

// Makes `space` the active one with `client` (none: unconnected). Holds `switching` to its end
// and `busy` while it replaces the space's parts; fails at once when another change of space,
// a pass or another activation holds them, and before anything changes when one of the space's
// addresses is not a plain http(s) address.
// On a failed settings save the settings in memory are put back as they were, so that
// settings, database and client always belong to the same space. `keychain_failure`: why there
// is no client, when the keychain refused the space's token; the session view shows it.
Result<app::SessionView> activate_space(shell::AppHandle& app, app::AppState& state, config::Space space,
                                        std::optional<webdav::WebDavClient> client,
                                        std::optional<std::string> keychain_failure = std::nullopt);
// The same for a caller that holds `switching` already (a connection, from before its keychain
// write); `busy` is taken here.
Result<app::SessionView> activate_space_switching(shell::AppHandle& app, app::AppState& state, config::Space space,
                                                  std::optional<webdav::WebDavClient> client,
                                                  std::optional<std::string> keychain_failure = std::nullopt);

// The space's database in the data folder under its stored name: the failures activation
// meets there (no data folder, a refused name, a file that is not a database), met first.
Result<state::StateDbHandle> open_space_db(shell::AppHandle& app, const config::Space& space);

// The rest of an activation, for a caller that holds `switching` and `busy` and has checked the space's
// addresses and opened its database: only the settings save can fail from here, and then
// the settings in memory are put back as they were and the folder is watched again. `busy` is
// given back on success; on a failure the caller still holds it, for what it undoes.
Result<app::SessionView> activate_opened_space(shell::AppHandle& app, app::AppState& state, app::BusyGuard& busy,
                                               config::Space space, state::StateDbHandle db,
                                               std::optional<webdav::WebDavClient> client, PreviousSpace previous,
                                               std::optional<std::string> keychain_failure = std::nullopt);

}  // namespace homvale::auth
