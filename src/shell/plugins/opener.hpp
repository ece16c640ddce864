#pragma once
// The opener plugin: files, folders and addresses go to the system's default handler through
// GIO; no shell string is ever built. The programs it starts begin with every signal at its
// default disposition and none blocked, whatever this program ignores or blocks.

#include <memory>
#include <string>

#include "error/result.hpp"
#include "shell/plugin.hpp"

namespace homvale::shell::plugins {

// A path (absolute, or relative to the working folder) or an address with a scheme.
Status open_with_default(const std::string& path_or_url);

// Whether `url` fits one of the opener's allowed scope values ({"url": "mailto:*"} ...).
bool url_in_scope(const std::string& url, const ScopeValues* scope);

std::unique_ptr<Plugin> opener_plugin();

}  // namespace homvale::shell::plugins
