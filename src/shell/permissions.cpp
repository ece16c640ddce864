/*
 * Builds the command permission table from the build's embedded JSON and routes each call from the
 * page through it. Labels are matched by Pattern, a glob that supports only '*'. A call is checked
 * against denials first, then against grants whose context, URL and labels fit its origin. A
 * plugin call is then split into plugin and command names. The table built here has no denials and
 * leaves application commands unchecked.
 */
#include "shell/permissions.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "shell/embedded.hpp"

namespace homvale::shell {

Pattern::Pattern(std::string glob) : glob_(std::move(glob)) {
    // Only '*' is supported. Any '?' or '[' fails construction with logic_error, including in a
    // label read from the grant data.
    if (glob_.find('?') != std::string::npos || glob_.find('[') != std::string::npos)
        throw std::logic_error("unsupported window pattern " + glob_);
    has_wildcard_ = glob_.find('*') != std::string::npos;
    leading_star_ = !glob_.empty() && glob_.front() == '*';
    trailing_star_ = !glob_.empty() && glob_.back() == '*';
    std::size_t start = 0;
    // Splits at each '*' and drops empty runs: "a*b*" gives parts a and b with a trailing star,
    // and "*" gives no parts at all.
    while (start <= glob_.size()) {
        std::size_t star = glob_.find('*', start);
        std::string part = glob_.substr(start, star == std::string::npos ? std::string::npos : star - start);
        if (!part.empty()) parts_.push_back(part);
        if (star == std::string::npos) break;
        start = star + 1;
    }
}

bool Pattern::matches(std::string_view label) const {
    if (!has_wildcard_) return label == glob_;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        const auto& p = parts_[i];
        if (i == 0 && !leading_star_) {
            if (label.substr(0, p.size()) != p) return false;
            pos = p.size();
            continue;
        }
        if (i + 1 == parts_.size() && !trailing_star_) {
            // A pattern that does not end with '*' anchors its last part at the end, and only
            // after pos, so runs may not overlap. For example, "ab*ba" refuses "aba" because 3 < 2
            // + 2.
            return label.size() >= pos + p.size() && label.substr(label.size() - p.size()) == p;
        }
        auto found = label.find(p, pos);
        if (found == std::string_view::npos) return false;
        pos = found + p.size();
    }
    return trailing_star_ || pos == label.size() || parts_.empty();
}

namespace {

std::vector<std::string> strings(const nlohmann::json& j) {
    std::vector<std::string> out;
    // get<std::string> throws nlohmann's type_error on any non-string entry, and that propagates
    // out of build_permission_table.
    for (auto& v : j) out.push_back(v.get<std::string>());
    return out;
}

std::map<std::string, Manifest> catalogue_from(const nlohmann::json& cat) {
    std::map<std::string, Manifest> out;
    for (auto& [ns, m] : cat.items()) {
        Manifest manifest;
        // Each namespace's default list becomes a set named "default" with no description. at()
        // throws when a namespace lacks default or permissions.
        manifest.default_set = PermissionSet{"default", "", strings(m.at("default"))};
        for (auto& [id, p] : m.at("permissions").items()) {
            PermissionDef def;
            def.identifier = id;
            def.allow = strings(p.at("allow"));
            def.deny = strings(p.at("deny"));
            if (p.contains("scope_allow")) def.scope_allow = p["scope_allow"].get<std::vector<nlohmann::json>>();
            manifest.permissions.emplace(id, std::move(def));
        }
        out.emplace(ns, std::move(manifest));
    }
    return out;
}

}  // namespace

PermissionTable build_permission_table() {
    PermissionTable t;
    const auto catalogue = nlohmann::json::parse(embedded::kCatalogueJson);
    t.catalogue = catalogue_from(catalogue);
    const auto windows = nlohmann::json::parse(embedded::kGrantWindowsJson);
    for (std::size_t i = 0; i < embedded::kGrantedKeyCount; ++i) {
        const auto& k = embedded::kGrantedKeys[i];
        std::vector<CommandGrant> records;
        for (int r = 0; r < k.records; ++r) {
            CommandGrant g;
            g.context = CommandGrant::Context::Local;
            // Each of a key's k.records grants is local and carries a copy of every grant-window
            // pattern, so the copies are identical.
            for (auto& w : windows) g.window_patterns.emplace_back(w.get<std::string>());
            records.push_back(std::move(g));
        }
        t.allowed.insert_or_assign(std::string(k.key), std::move(records));
    }
    const auto scopes = nlohmann::json::parse(embedded::kPluginScopesJson);
    for (auto& [plugin, values] : scopes.items()) {
        ScopeValues s;
        for (auto& v : values) s.allow.push_back(v);
        t.plugin_scopes.emplace(plugin, std::move(s));
    }
    t.app_commands_checked = false;
    return t;
}

std::string acl_refusal(std::string_view key) { return fmt::format("Command {} not allowed by ACL", key); }
std::string plugin_not_found(std::string_view plugin) { return fmt::format("plugin {} not found", plugin); }
std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

namespace {

bool origin_matches(const CommandGrant& g, const CallOrigin& o) {
    // A local grant never matches a remote caller, and a remote grant never matches a local one. A
    // remote grant also needs its URL pattern to match.
    if (g.context == CommandGrant::Context::Local) {
        if (!o.local) return false;
    } else {
        if (o.local) return false;
        if (!Pattern(g.remote_url_pattern).matches(o.url)) return false;
    }
    for (auto& p : g.window_patterns)
        if (p.matches(o.window)) return true;
    for (auto& p : g.webview_patterns)
        if (p.matches(o.webview)) return true;
    return false;
}

}  // namespace

Route route_call(const PermissionTable& table, std::string_view name, const CallOrigin& origin) {
    Route r;
    constexpr std::string_view prefix = "plugin:";
    bool is_plugin = name.substr(0, prefix.size()) == prefix;
    if (!is_plugin && origin.local && !table.app_commands_checked) {
        r.kind = Route::Kind::App;
        r.command = std::string(name);
        return r;
    }
    std::string key(name);
    // Denials are read before grants, so a matching denial refuses the call whatever the grants
    // say.
    if (auto d = table.denied.find(key); d != table.denied.end()) {
        for (auto& g : d->second)
            if (origin_matches(g, origin)) {
                r.refusal = acl_refusal(name);
                return r;
            }
    }
    auto a = table.allowed.find(key);
    if (a != table.allowed.end())
        for (auto& g : a->second)
            if (origin_matches(g, origin)) r.grants.push_back(&g);
    if (r.grants.empty()) {
        r.refusal = acl_refusal(name);
        return r;
    }
    if (!is_plugin) {
        // An application command found in the table (only when app commands are checked).
        r.kind = Route::Kind::App;
        r.command = key;
        return r;
    }
    auto rest = name.substr(prefix.size());
    auto bar = rest.find('|');
    // A plugin name must have the form plugin:NAME|COMMAND. Without the bar, the call is refused
    // even when grants matched.
    if (bar == std::string_view::npos) {
        r.grants.clear();
        r.refusal = acl_refusal(name);
        return r;
    }
    r.kind = Route::Kind::Plugin;
    // Splits at the first bar: "plugin:fs|read|x" gives plugin fs and command "read|x".
    r.plugin = std::string(rest.substr(0, bar));
    r.command = std::string(rest.substr(bar + 1));
    return r;
}

}  // namespace homvale::shell
