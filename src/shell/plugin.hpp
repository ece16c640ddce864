#pragma once
// A plugin of the shell: a named set of commands the page calls as "plugin:<name>|<command>",
// once the permission table lets the call through.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "shell/permissions.hpp"
#include "shell/reply.hpp"

namespace homvale::shell {

class GtkShell;

struct PluginCall {
    std::string command;
    nlohmann::json args;  // an object
    Reply reply;
    std::vector<const CommandGrant*> grants;  // the permission records that let the call through
    const ScopeValues* plugin_scope = nullptr;  // the plugin's own scope values, when any
};

class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string name() const = 0;
    // Runs when the shell is built (plugins registered before) or when registered at run time.
    virtual Status init(GtkShell& /*shell*/) { return {}; }
    // On the main thread. Returns false when the plugin has no such command.
    virtual bool handle(GtkShell& shell, PluginCall& call) = 0;
};

// Reads an argument of a plugin command; on failure answers the call and returns none.
std::optional<std::string> plugin_string_arg(const PluginCall& call, std::string_view key, bool required = true);

}  // namespace homvale::shell
