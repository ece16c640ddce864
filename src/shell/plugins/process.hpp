#pragma once
// The process plugin: restarting the program (after an update).

#include <memory>

#include "shell/plugin.hpp"

namespace homvale::shell::plugins {

std::unique_ptr<Plugin> process_plugin();

// Replaces the running program by a fresh start of its own file; returns only on failure.
Status restart_program();

}  // namespace homvale::shell::plugins
