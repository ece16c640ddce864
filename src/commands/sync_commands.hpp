#pragma once
// The page's command that runs a sync pass now.

#include "shell/invoke.hpp"

namespace homvale::commands {

// Runs one pass and answers null when it ends, whatever it did (at once when another pass runs);
// the outcome reaches the page through "sync:status".
void sync_now(shell::Invoke& call);

}  // namespace homvale::commands
