/*
 * Holds the bodies of the commands that connect a space and list its zones. The two connection
 * commands share answer_session, and list_zones answers with the zones' JSON text or an error.
 */
#include "commands/connection_commands.hpp"

#include "auth/browser.hpp"
#include "auth/connect.hpp"
#include "cloud/zones.hpp"
#include "commands/dispatch.hpp"

namespace homvale::commands {

namespace {

// Both session_view_json and zones_json produce serialized JSON text, which is why these replies
// use value_json.
void answer_session(shell::Invoke& call, const Result<app::SessionView>& view) {
    if (view) call.reply.value_json(app::session_view_json(*view));
    else call.reply.error(view.error());
}

}  // namespace

void connect_with_token_command(shell::Invoke& call) {
    auto state = state_arg<app::AppState>(call);
    if (!state) return;
    auto username = arg_string(call, "username");
    if (!username) return;
    auto token = arg_string(call, "token");
    // Both arguments are read before connecting, so a missing token means no connection attempt is
    // made.
    if (!token) return;
    answer_session(call, auth::connect_with_token(call.app, *state, *username, *token));
}

void connect_with_browser_command(shell::Invoke& call) {
    auto state = state_arg<app::AppState>(call);
    if (!state) return;
    answer_session(call, auth::connect_with_browser(call.app, *state));
}

void list_zones_command(shell::Invoke& call) {
    auto state = state_arg<app::AppState>(call);
    if (!state) return;
    auto zones = cloud::list_zones(*state);
    if (zones) call.reply.value_json(cloud::zones_json(*zones));
    else call.reply.error(zones.error());
}

}  // namespace homvale::commands
