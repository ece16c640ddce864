#pragma once
// Making one connected space the active one: its database, settings and client replace the
// previous space's, then its watcher and a first pass start.

#include <optional>

#include "app/session.hpp"
#include "config/settings.hpp"
#include "error/result.hpp"
#include "shell/app_handle.hpp"
#include "webdav/client.hpp"

namespace homvale::auth {

// Makes `space` the active one with `client` (none: unconnected). Holds `busy` while it
// replaces the space's parts; fails at once when a pass or another activation holds it, and
// before anything changes when one of the space's addresses is not a plain http(s) address.
// On a failed settings save the settings in memory are put back as they were, so that
// settings, database and client always belong to the same space.
Result<app::SessionView> activate_space(shell::AppHandle& app, app::AppState& state, config::Space space,
                                   std::optional<webdav::WebDavClient> client);

}  // namespace homvale::auth
