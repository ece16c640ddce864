#pragma once
// The permission table of the shell's and its plugins' commands, and the check of a call.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace homvale::shell {

// A compiled glob pattern ('*' any run, '?' one byte) matched against a window or web-view label.
class Pattern {
public:
    explicit Pattern(std::string glob);
    bool matches(std::string_view label) const;
    const std::string& text() const { return glob_; }

private:
    std::string glob_;
    std::vector<std::string> parts_;  // literal runs between '*'
    bool leading_star_ = false, trailing_star_ = false, has_wildcard_ = false;
};

struct CommandGrant {
    enum class Context { Local, Remote };
    Context context = Context::Local;
    std::string remote_url_pattern;  // for Remote
    std::vector<Pattern> window_patterns;
    std::vector<Pattern> webview_patterns;
    std::optional<std::uint64_t> scope_ref;
};

struct ScopeValues {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

struct PermissionDef {
    std::string identifier;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    std::optional<std::string> description;
    std::optional<std::vector<nlohmann::json>> scope_allow;
    std::optional<std::vector<nlohmann::json>> scope_deny;
    std::optional<std::vector<std::string>> platforms;
    std::optional<std::uint32_t> version;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> members;  // stored order
};

struct Manifest {
    std::optional<PermissionSet> default_set;
    std::optional<nlohmann::json> global_scope_schema;
    std::map<std::string, PermissionDef> permissions;
    std::map<std::string, PermissionSet> sets;
};

struct PermissionTable {
    std::map<std::string, Manifest> catalogue;
    std::map<std::string, std::vector<CommandGrant>> allowed;
    std::map<std::string, std::vector<CommandGrant>> denied;
    std::map<std::uint64_t, ScopeValues> command_scopes;
    std::map<std::string, ScopeValues> plugin_scopes;
    bool app_commands_checked = false;
};

// Lays down the table that the build resolved from config/permissions.json.
PermissionTable build_permission_table();

// Where a call comes from.
struct CallOrigin {
    bool local = true;       // the application's own page
    std::string url;         // the calling page's address
    std::string window = "main";
    std::string webview = "main";
};

struct Route {
    enum class Kind { App, Plugin, Refused };
    Kind kind = Kind::Refused;
    std::string plugin;    // Plugin: the plugin name
    std::string command;   // App: the bare name; Plugin: the plugin's command name
    std::vector<const CommandGrant*> grants;  // Plugin: the records that matched
    std::string refusal;   // Refused: the shell's text
};

// Decides where a call named `name` goes. The plugin's registration and its command are checked
// by the caller, with plugin_not_found() and command_not_found().
Route route_call(const PermissionTable& table, std::string_view name, const CallOrigin& origin);

std::string acl_refusal(std::string_view key);
std::string plugin_not_found(std::string_view plugin);
std::string command_not_found(std::string_view name);

}  // namespace homvale::shell
