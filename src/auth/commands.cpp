/*
 * Command handlers called by the shell. Each one reads the app state from the call, then any named
 * arguments, and stops at the first that cannot be had. It then replies with the JSON of a session
 * view or zone list, or with the error.
 */
#include "auth/commands.hpp"

#include "auth/browser.hpp"
#include "auth/connect.hpp"
#include "cloud/zones.hpp"
#include "commands/dispatch.hpp"

namespace homvale::auth {

namespace {

void answer_session(shell::Invoke& call, const Result<commands::SessionView>& view) {
    if (view) call.reply.value_json(commands::session_view_json(*view));
    else call.reply.error(view.error());
}

}  // namespace

// Arguments are read in this order: state, username, token. The strings go to connect_with_token
// as they came, and that function trims them.
void connect_with_token_command(shell::Invoke& call) {
    auto state = commands::state_arg<commands::AppState>(call);
    if (!state) return;
    auto username = commands::arg_string(call, "username");
    if (!username) return;
    auto token = commands::arg_string(call, "token");
    if (!token) return;
    answer_session(call, connect_with_token(call.app, *state, *username, *token));
}

void connect_with_browser_command(shell::Invoke& call) {
    auto state = commands::state_arg<commands::AppState>(call);
    if (!state) return;
    answer_session(call, connect_with_browser(call.app, *state));
}

}  // namespace homvale::auth

namespace homvale::cloud {

void list_zones_command(shell::Invoke& call) {
    auto state = commands::state_arg<commands::AppState>(call);
    if (!state) return;
    auto zones = list_zones(*state);
    if (zones) call.reply.value_json(zones_json(*zones));
    else call.reply.error(zones.error());
}

}  // namespace homvale::cloud
