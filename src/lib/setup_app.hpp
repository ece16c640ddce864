#pragma once

#include "error/result.hpp"
#include "shell/gtk_shell.hpp"
#include "sync/scheduler.hpp"

namespace homvale::lib {

// The setup hook: runs once on the main thread when the loop is ready and the window exists.
// An error aborts the start ("Failed to setup app: {}").
Status setup_app(shell::GtkShell& app, sync::LoopTiming sync_timing = {});

}  // namespace homvale::lib
