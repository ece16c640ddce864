#pragma once

#include "app/app_state.hpp"
#include "error/result.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/plugins/updater.hpp"
#include "sync/scheduler.hpp"

namespace homvale::lib {

// The setup hook: runs once on the main thread when the loop is ready and the window exists.
// An error aborts the start ("Failed to setup app: {}").
// Step 7: the active space's client from its token in the keychain. A missing token, a locked
// or unreachable keychain or a client that cannot be built only leave the space unconnected,
// each with its own log line.
void restore_connection(app::AppState& state);

Status setup_app(shell::GtkShell& app, sync::LoopTiming sync_timing = {},
                 shell::plugins::UpdaterOverrides updater = {});

}  // namespace homvale::lib
