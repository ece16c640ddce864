/*
 * Checks the permission table built from the shell's capability data: how many commands are
 * granted and in what shape, and which page commands are allowed or left out. It also covers the
 * permission catalogue the table carries, the opener's URL scope, how a call is routed or refused
 * by its origin and window, and window-label glob matching. table() builds the table once in a
 * function-local static that all these tests share.
 */
#include <gtest/gtest.h>

#include <set>

#include "shell/permissions.hpp"
#include "shell/plugins/opener.hpp"

namespace homvale::shell {
namespace {

const PermissionTable& table() {
    static const PermissionTable t = build_permission_table();
    return t;
}

TEST(PermissionTable, GrantHasItsShape) {
    const auto& t = table();
    // 120 keys hold 123 grants: 117 keys with one grant each, plus three keys with two, gives 117
    // + 6 = 123.
    EXPECT_EQ(t.allowed.size(), 120u);
    std::size_t records = 0;
    std::set<std::string> doubled;
    for (auto& [key, grants] : t.allowed) {
        ASSERT_FALSE(grants.empty()) << key;
        EXPECT_EQ(key.rfind("plugin:", 0), 0u) << key;
        records += grants.size();
        if (grants.size() == 2) doubled.insert(key);
        for (auto& g : grants) {
            // Every grant is for the Local context and the window labelled main only, with no
            // webview filter and no scope.
            EXPECT_EQ(g.context, CommandGrant::Context::Local);
            ASSERT_EQ(g.window_patterns.size(), 1u);
            EXPECT_EQ(g.window_patterns[0].text(), "main");
            EXPECT_TRUE(g.webview_patterns.empty());
            EXPECT_FALSE(g.scope_ref.has_value());
        }
    }
    EXPECT_EQ(records, 123u);
    EXPECT_EQ(doubled, (std::set<std::string>{"plugin:dialog|message", "plugin:dialog|open", "plugin:opener|open_url"}));
    // Nothing is denied, no command has its own scope, and app_commands_checked is off.
    EXPECT_TRUE(t.denied.empty());
    EXPECT_TRUE(t.command_scopes.empty());
    EXPECT_FALSE(t.app_commands_checked);

    // Byte order: a key that is a prefix of another sorts first.
    auto a = t.allowed.find("plugin:menu|remove"), b = t.allowed.find("plugin:menu|remove_at");
    ASSERT_NE(a, t.allowed.end());
    // std::next(a) == b means no key sorts between remove and remove_at, as byte-wise ordering of
    // the map gives.
    EXPECT_EQ(std::next(a), b);
}

TEST(PermissionTable, PageCommandsGrantedOthersNot) {
    const auto& t = table();
    // Commands the page uses must be granted. Window control, process exit and similar shell
    // commands must not be, and no autostart command is granted at all.
    for (const char* key : {"plugin:app|version", "plugin:dialog|open", "plugin:event|listen", "plugin:event|unlisten",
                            "plugin:path|resolve_directory", "plugin:process|restart", "plugin:resources|close",
                            "plugin:updater|check", "plugin:updater|download", "plugin:updater|download_and_install",
                            "plugin:updater|install", "plugin:tray|set_title", "plugin:opener|open_path"})
        EXPECT_TRUE(t.allowed.count(key)) << key;
    for (const char* key : {"plugin:window|set_title", "plugin:window|close", "plugin:window|show", "plugin:window|hide",
                            "plugin:process|exit", "plugin:app|app_hide", "plugin:app|set_dock_visibility",
                            "plugin:webview|set_webview_size", "plugin:app|default_window_icon"})
        EXPECT_FALSE(t.allowed.count(key)) << key;
    for (auto& [key, grants] : t.allowed) EXPECT_EQ(key.find("autostart"), std::string::npos) << key;
}

TEST(PermissionTable, CatalogueIsCarried) {
    const auto& t = table();
    ASSERT_EQ(t.catalogue.size(), 17u);
    // Namespaces are kept sorted, so autostart comes first.
    EXPECT_EQ(t.catalogue.begin()->first, "autostart");
    std::size_t permissions = 0;
    for (auto& [ns, m] : t.catalogue) {
        permissions += m.permissions.size();
        // Each of the 17 namespaces has a default set named default, and all of them together hold
        // 395 permissions.
        ASSERT_TRUE(m.default_set.has_value()) << ns;
        EXPECT_EQ(m.default_set->identifier, "default");
    }
    EXPECT_EQ(permissions, 395u);
    const auto& core = t.catalogue.at("core");
    // core has no permissions of its own; its default set lists others, with core:path:default
    // first.
    EXPECT_TRUE(core.permissions.empty());
    EXPECT_EQ(core.default_set->members.front(), "core:path:default");
    const auto& window = t.catalogue.at("core:window").permissions;
    EXPECT_TRUE(window.count("allow-set-title") && window.count("deny-set-title"));
    const auto& urls = t.catalogue.at("opener").permissions.at("allow-default-urls");
    // allow-default-urls grants or denies no command; it carries only a scope allow list.
    EXPECT_TRUE(urls.allow.empty() && urls.deny.empty() && urls.scope_allow.has_value());
}

TEST(PermissionTable, OpenerScopeIsTheFourUrlPatterns) {
    const auto& t = table();
    // Only the opener has a plugin scope.
    ASSERT_EQ(t.plugin_scopes.size(), 1u);
    const auto& s = t.plugin_scopes.at("opener");
    ASSERT_EQ(s.allow.size(), 4u);
    EXPECT_EQ(s.allow[0], nlohmann::json({{"url", "mailto:*"}}));
    EXPECT_EQ(s.allow[1], nlohmann::json({{"url", "tel:*"}}));
    EXPECT_EQ(s.allow[2], nlohmann::json({{"url", "http://*"}}));
    EXPECT_EQ(s.allow[3], nlohmann::json({{"url", "https://*"}}));
    EXPECT_TRUE(s.deny.empty());

    struct Case {
        const char* url;
        bool allowed;
    };
    for (auto c : {Case{"https://app.homvale.app/fr/device", true}, Case{"http://localhost:1/", true},
                   Case{"mailto:a@b.c", true}, Case{"tel:+33123", true}, Case{"file:///etc/passwd", false},
                   Case{"javascript:alert(1)", false}, Case{"HTTPS://x", false}, Case{"ftp://x", false}})
        EXPECT_EQ(plugins::url_in_scope(c.url, &s), c.allowed) << c.url;
}

TEST(PermissionTable, CallsAreRouted) {
    const auto& t = table();
    CallOrigin local;
    // remote differs from local by its first field and a remote page URL. other_window keeps the
    // first field true but has the label other, which the main-only pattern of every grant
    // refuses.
    CallOrigin remote{false, "https://evil.example/", "main", "main"};
    CallOrigin other_window{true, "", "other", "other"};
    struct Case {
        const char* name;
        const CallOrigin* origin;
        Route::Kind kind;
        const char* refusal;
    };
    // Names without the plugin: prefix go to the app dispatcher even when unknown, but only for a
    // local origin. A plugin command with no grant, or one called from a remote page or from
    // another window, is refused with the ACL text.
    const Case cases[] = {
        {"get_session", &local, Route::Kind::App, ""},
        {"no_such_command", &local, Route::Kind::App, ""},  // the dispatcher says "not found"
        {"get_session", &remote, Route::Kind::Refused, "Command get_session not allowed by ACL"},
        {"plugin:window|set_title", &local, Route::Kind::Refused, "Command plugin:window|set_title not allowed by ACL"},
        {"plugin:window|close", &local, Route::Kind::Refused, "Command plugin:window|close not allowed by ACL"},
        {"plugin:process|exit", &local, Route::Kind::Refused, "Command plugin:process|exit not allowed by ACL"},
        {"plugin:autostart|enable", &local, Route::Kind::Refused, "Command plugin:autostart|enable not allowed by ACL"},
        {"plugin:dialog|open", &remote, Route::Kind::Refused, "Command plugin:dialog|open not allowed by ACL"},
        {"plugin:dialog|open", &other_window, Route::Kind::Refused, "Command plugin:dialog|open not allowed by ACL"},
        {"plugin:process|restart", &local, Route::Kind::Plugin, ""},
        {"plugin:dialog|open", &local, Route::Kind::Plugin, ""},
    };
    for (const auto& c : cases) {
        Route r = route_call(t, c.name, *c.origin);
        EXPECT_EQ(r.kind, c.kind) << c.name;
        EXPECT_EQ(r.refusal, c.refusal) << c.name;
    }
    Route open = route_call(t, "plugin:dialog|open", local);
    EXPECT_EQ(open.plugin, "dialog");
    EXPECT_EQ(open.command, "open");
    // Both grants of dialog|open travel with the route. The part after plugin: is split at '|'
    // into plugin and command.
    EXPECT_EQ(open.grants.size(), 2u);
    EXPECT_EQ(plugin_not_found("updater"), "plugin updater not found");
    EXPECT_EQ(command_not_found("plugin:updater|check"), "Command plugin:updater|check not found");
}

TEST(PermissionTable, WindowPatterns) {
    struct Case {
        const char* glob;
        const char* label;
        bool match;
    };
    // A pattern must match the whole label: main matches neither main2 nor mai, and m*n does not
    // match mains, while '*' stands for any run of characters.
    for (auto c : {Case{"main", "main", true}, Case{"main", "main2", false}, Case{"main", "mai", false},
                   Case{"*", "anything", true}, Case{"m*n", "main", true}, Case{"m*n", "mains", false},
                   Case{"*-view", "a-view", true}, Case{"pre*", "prefix", true}, Case{"pre*", "pr", false}})
        EXPECT_EQ(Pattern(c.glob).matches(c.label), c.match) << c.glob << " " << c.label;
}

}  // namespace
}  // namespace homvale::shell
