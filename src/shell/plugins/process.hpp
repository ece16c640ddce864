#pragma once
// The process plugin: restarting the program (after an update).

#include <filesystem>
#include <memory>

#include "shell/plugin.hpp"

namespace homvale::shell::plugins {

std::unique_ptr<Plugin> process_plugin();

// Notes the program's file and arguments while they are still those of the running image: once
// an update has replaced the file, /proc/self/exe names the old, deleted one. Called when the
// process and updater plugins are registered; later calls keep the first reading.
void remember_program();
// The program's file as noted (read now when nothing was noted yet).
std::filesystem::path program_path();

// Replaces the running program by a fresh start of its file with the same arguments; returns
// only on failure.
Status restart_program();

}  // namespace homvale::shell::plugins
