#pragma once
// Connecting by browser: the service's device page opened in the default browser, the local
// listener waiting for the browser to bring the token back, then the usual connection.

#include <chrono>

#include "auth/pairing.hpp"
#include "app/app_state.hpp"
#include "app/session.hpp"
#include "shell/app_handle.hpp"

namespace homvale::auth {

struct BrowserPairingOptions {
    // How long the listener waits for the browser; the program always waits the full limit.
    std::chrono::milliseconds limit = kPairingTimeout;
};

Result<app::SessionView> connect_with_browser(shell::AppHandle& app, app::AppState& state,
                                                   BrowserPairingOptions options = {});

}  // namespace homvale::auth
