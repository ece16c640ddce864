#pragma once
// The dialog plugin: native file, folder and message dialogs for the page.

#include <memory>

#include "shell/plugin.hpp"

namespace homvale::shell::plugins {

std::unique_ptr<Plugin> dialog_plugin();

}  // namespace homvale::shell::plugins
