#pragma once
// The dialog plugin: native file, folder and message dialogs for the page.

#include <memory>
#include <string>
#include <vector>

#include "shell/plugin.hpp"
#include "shell/reply.hpp"

namespace homvale::shell::plugins {

std::unique_ptr<Plugin> dialog_plugin();

// The answer to a confirmed file or folder pick: the names as the file system gives them, one
// (or null when none) or all of them.
void answer_file_pick(const Reply& reply, const std::vector<std::string>& names, bool multiple);

}  // namespace homvale::shell::plugins
