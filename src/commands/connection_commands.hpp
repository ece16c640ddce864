#pragma once
// The dispatcher's bodies of the connection commands and of the zone listing.

#include "shell/invoke.hpp"

namespace homvale::commands {

// Arguments `username`, `token`; answers the SessionView.
void connect_with_token_command(shell::Invoke& call);
// No argument; answers the SessionView once the browser came back.
void connect_with_browser_command(shell::Invoke& call);
// No argument; answers the array of ZoneInfo.
void list_zones_command(shell::Invoke& call);

}  // namespace homvale::commands
