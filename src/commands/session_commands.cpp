// The dispatcher's own two bodies: the session view and the list of spaces.
#include "commands/dispatch.hpp"

#if __has_include("commands/app_state.hpp") && __has_include("commands/spaces.hpp")
#define HOMVALE_HAVE_CORE 1
#endif

namespace homvale::commands {

#ifndef HOMVALE_HAVE_CORE
void get_session(shell::Invoke& call) { call.reply.refuse("get_session: core state not built yet"); }
void list_spaces(shell::Invoke& call) { call.reply.refuse("list_spaces: core state not built yet"); }
#endif

}  // namespace homvale::commands
