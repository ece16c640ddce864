// Placeholders until the watcher and the scheduler land: they do nothing yet.
#include "sync/scheduler.hpp"

namespace homvale::sync {

void spawn_sync_pass(shell::AppHandle&) {}
void spawn_sync_loop(shell::AppHandle&) {}

}  // namespace homvale::sync
