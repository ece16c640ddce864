/*
 * Parses version and address text and assembles the shell's fixed configuration. parse_semver and
 * parse_url split their input at separators and throw std::invalid_argument on any malformed part.
 * build_shell_config fills a ShellConfig in numbered steps from fixed values, the embedded policy,
 * updater settings, icon and permission table, and the page table passed in. It runs the program's
 * own version text through parse_semver, so a version text that is not strict MAJOR.MINOR.PATCH
 * makes it throw.
 */
#include "shell/config.hpp"

#include <charconv>
#include <stdexcept>

#include "shell/embedded.hpp"
#include "shell/paths.hpp"
#include "version/version.hpp"

namespace homvale::shell {

namespace {

// One numeric part must be non-empty digits with no leading zero ("0" passes, "01" throws), and it
// must convert whole. "1a", "-1" and values past 64 bits therefore throw.
std::uint64_t number(std::string_view s, std::string_view whole) {
    std::uint64_t v = 0;
    if (s.empty() || (s.size() > 1 && s[0] == '0')) throw std::invalid_argument("bad version " + std::string(whole));
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) throw std::invalid_argument("bad version " + std::string(whole));
    return v;
}

}  // namespace

SemVer parse_semver(std::string_view text) {
    SemVer v;
    std::string_view core = text;
    // The build part is cut first, at the first '+', so a '-' inside build metadata ("1.0.0+b-2")
    // is not read as a pre-release.
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        if (v.build.empty()) throw std::invalid_argument("bad version " + std::string(text));
        core = core.substr(0, plus);
    }
    // The pre-release part runs from the first '-' of what is left: "1.2.3-rc.1+x" gives pre
    // "rc.1", build "x" and core "1.2.3".
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(core.substr(dash + 1));
        if (v.pre.empty()) throw std::invalid_argument("bad version " + std::string(text));
        core = core.substr(0, dash);
    }
    auto d1 = core.find('.');
    auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
    if (d2 == std::string_view::npos || core.find('.', d2 + 1) != std::string_view::npos)
        throw std::invalid_argument("bad version " + std::string(text));
    v.major = number(core.substr(0, d1), text);
    v.minor = number(core.substr(d1 + 1, d2 - d1 - 1), text);
    v.patch = number(core.substr(d2 + 1), text);
    return v;
}

Url parse_url(std::string_view text) {
    Url u;
    // The scheme is everything before the first "://" and must not be empty.
    auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) throw std::invalid_argument("bad url " + std::string(text));
    u.scheme = std::string(text.substr(0, sep));
    auto rest = text.substr(sep + 3);
    auto slash = rest.find('/');
    auto authority = rest.substr(0, slash);
    u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    // The last colon separates the port, which must be all digits up to 65535, so "host:" and
    // "host:70000" throw. Without a colon the port stays 0.
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
        auto port = authority.substr(colon + 1);
        unsigned v = 0;
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
        if (ec != std::errc() || p != port.data() + port.size() || v > 65535)
            throw std::invalid_argument("bad url " + std::string(text));
        u.port = static_cast<std::uint16_t>(v);
        authority = authority.substr(0, colon);
    }
    if (authority.empty()) throw std::invalid_argument("bad url " + std::string(text));
    u.host = std::string(authority);
    return u;
}

ShellConfig build_shell_config(PageAssets assets) {
    ShellConfig c;
    // 1. identity
    c.product_name = std::string(kProductName);
    c.version = std::string(version::version_text());
    c.identifier = std::string(kAppId);
    // 2. the one window; every other key keeps the shell's default
    WindowConfig w;
    w.label = "main";
    w.url = "index.html";
    w.title = "Homvale";
    w.width = 1180;
    w.height = 760;
    w.min_width = 940;
    w.min_height = 600;
    w.center = true;
    c.windows.push_back(std::move(w));
    // 3. security
    c.security.csp = std::string(embedded::kCsp);
    // 4. build settings
    c.build.dev_url = parse_url("http://localhost:1420/");
    c.build.frontend_dist = "../dist";
    // 5. packaging
    c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
    c.bundle.minimum_system_version = "10.13";
    c.bundle.dmg_width = 660;
    c.bundle.dmg_height = 400;
    c.bundle.dmg_app_x = 180;
    c.bundle.dmg_app_y = 170;
    c.bundle.dmg_link_x = 480;
    c.bundle.dmg_link_y = 170;
    // 6. plugin settings, key by key
    auto source = nlohmann::ordered_json::parse(embedded::kUpdaterJson);
    // Only these three keys are copied, in this order. at() throws if one is missing from the
    // embedded text, and any other key is dropped.
    nlohmann::ordered_json updater = nlohmann::ordered_json::object();
    for (const char* key : {"_comment", "endpoints", "pubkey"}) updater[key] = source.at(key);
    c.plugins = nlohmann::ordered_json::object();
    c.plugins["updater"] = std::move(updater);
    // 7. the page table
    c.assets = std::move(assets);
    // 8. the package record
    c.package.name = c.product_name;
    // The same version text as the identity above, now parsed. If it is not strict semver, the
    // exception leaves build_shell_config.
    c.package.version = parse_semver(version::version_text());
    c.package.description = "Homvale \u2014 your household's document vault, on your desktop";
    c.package.package_name = "homvale-desktop";
    // 9. the permission table
    c.permissions = build_permission_table();
    // 10. the default window icon, in place in the program's data
    c.default_window_icon = IconImage{embedded::kDefaultIconWidth, embedded::kDefaultIconHeight, embedded::kDefaultIconRgba};
    return c;
}

}  // namespace homvale::shell
