/*
 * Runs one sync pass for the page's command, then answers null.
 */
#include "commands/sync_commands.hpp"

#include "sync/runner.hpp"

namespace homvale::commands {

void sync_now(shell::Invoke& call) {
    sync::sync_pass(call.app);
    call.reply.null();
}

}  // namespace homvale::commands
