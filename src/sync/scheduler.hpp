#pragma once
// Starting sync passes and the periodic loop.

#include "shell/app_handle.hpp"

namespace homvale::sync {

// One pass as a task of the run time; returns at once.
void spawn_sync_pass(shell::AppHandle& app);
// The periodic loop, spawned once at start and never awaited.
void spawn_sync_loop(shell::AppHandle& app);

}  // namespace homvale::sync
