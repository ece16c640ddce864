#pragma once
// The logging plugin: installs the log facade when the shell is built; the page may log too.

#include <memory>

#include "shell/plugin.hpp"
#include "shell/plugins/log.hpp"

namespace homvale::shell::plugins {

std::unique_ptr<Plugin> log_plugin(log::LogSettings settings);

}  // namespace homvale::shell::plugins
