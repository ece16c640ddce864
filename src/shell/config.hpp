#pragma once
// The fixed record the shell needs before it starts: identity, the one window, the page's
// security policy, build and packaging settings, plugin settings, the page table, the default
// window icon and the permission table. Built once at start, then read-only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app_handle.hpp"
#include "shell/page_assets.hpp"
#include "shell/permissions.hpp"

namespace homvale::shell {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;    // pre-release part, empty when none
    std::string build;  // build metadata, empty when none
    bool operator==(const SemVer&) const = default;
};

// Parses "MAJOR.MINOR.PATCH[-pre][+build]"; throws std::invalid_argument on anything else.
SemVer parse_semver(std::string_view text);

struct Url {
    std::string scheme, host;
    std::uint16_t port = 0;
    std::string path;
};

// Parses "scheme://host[:port]/path"; throws std::invalid_argument on anything else.
Url parse_url(std::string_view text);

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";
    std::string title;
    int width = 800, height = 600;
    std::optional<int> min_width, min_height, max_width, max_height;
    bool center = false;
    bool create = true, visible = true, focus = true, focusable = true;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool decorations = true, shadow = true, transparent = false;
    bool always_on_top = false, always_on_bottom = false, fullscreen = false, maximized = false;
    bool drag_drop_enabled = true;
    std::optional<bool> devtools;
};

struct SecurityConfig {
    std::string csp;
    std::optional<std::string> dev_csp;
    bool freeze_prototype = false;
    bool direct_channel = true;          // no isolating frame between page and shell
    bool asset_protocol_enabled = true;
    std::vector<std::string> asset_scope;  // the configuration grants no path
    bool global_api = false;             // the shell injects no global interface
};

struct BuildConfig {
    Url dev_url;
    std::string frontend_dist;
};

struct BundleConfig {
    std::vector<std::string> icons;
    std::string minimum_system_version;
    int dmg_width = 0, dmg_height = 0;
    int dmg_app_x = 0, dmg_app_y = 0, dmg_link_x = 0, dmg_link_y = 0;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string description;
    std::string package_name;
};

struct ShellConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    BuildConfig build;
    BundleConfig bundle;
    nlohmann::ordered_json plugins;  // {"updater": {...}}
    PageAssets assets;
    PackageInfo package;
    PermissionTable permissions;
    std::optional<IconImage> default_window_icon;
};

inline constexpr std::string_view kProductName = "Homvale";

ShellConfig build_shell_config(PageAssets assets);

}  // namespace homvale::shell
