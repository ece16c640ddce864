/*
 * Lists the drive root's folders with a depth-1 PROPFIND and sends each one an OPTIONS request
 * whose body is never read. The Allow header of each answer goes through probe_from_allow into a
 * ZoneProbe, and zone_row combines that probe with the forced lists from settings to make a
 * ZoneInfo. zones_json then serializes the rows for the page. The helpers in the anonymous
 * namespace do the header parsing and the list lookup.
 */
#include "cloud/zones.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "shell/plugins/log.hpp"
#include "webdav/client.hpp"

namespace homvale::cloud {

namespace {

// Returns true for the empty string, because all_of over no characters is true, so an empty Allow
// header still counts as present.
bool visible_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
}

// Strips the six C whitespace characters from both ends; a piece made only of blanks becomes empty
// and never matches PUT.
std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Compares letter by letter with both ASCII cases and no locale, so "PUTS" fails on size and "P T"
// fails on a letter.
bool is_put(std::string_view piece) {
    return piece.size() == 3 && (piece[0] == 'P' || piece[0] == 'p') && (piece[1] == 'U' || piece[1] == 'u') &&
           (piece[2] == 'T' || piece[2] == 't');
}

bool contains(const std::vector<std::string>& list, const std::string& path) {
    return std::find(list.begin(), list.end(), path) != list.end();
}

}  // namespace

ZoneProbe probe_from_allow(std::optional<std::string_view> allow) {
    ZoneProbe p;
    if (!allow || !visible_ascii(*allow)) return p;
    p.allow = std::string(*allow);
    // Once a valid header is present, writability starts false, so an empty Allow header gives
    // false while a missing one keeps the default true.
    p.server_writable = false;
    std::string_view rest = *allow;
    for (;;) {
        auto comma = rest.find(',');
        // For the last piece comma is npos and substr(0, npos) takes the whole rest. Example:
        // "GET, put ,OPTIONS" gives GET, " put " and OPTIONS, and the trimmed "put" matches.
        if (is_put(trim(rest.substr(0, comma)))) p.server_writable = true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return p;
}

ZoneInfo zone_row(std::string path, std::string name, ZoneProbe probe, const std::vector<std::string>& forced_writable,
                  const std::vector<std::string>& forced_readonly) {
    // The lookup is an exact string match, so "/Docs" in a list covers neither "/Docs/" nor a
    // subfolder.
    bool fw = contains(forced_writable, path);
    bool fr = contains(forced_readonly, path);
    ZoneInfo z;
    z.path = std::move(path);
    z.name = std::move(name);
    // Example: a path in both lists gives writable false and forced true, while a server-read-only
    // path listed only as forced writable becomes writable.
    z.writable = (probe.server_writable || fw) && !fr;
    z.serverWritable = probe.server_writable;
    z.forced = fw || fr;
    z.allow = std::move(probe.allow);
    return z;
}

Result<std::vector<ZoneInfo>> list_zones(app::AppState& state) {
    auto client = app::webdav_from_state(state);
    if (!client) return std::move(client).error();
    // The settings are copied once, so every row of this listing is built from the same forced
    // lists.
    const config::Settings settings = app::settings_snapshot(state);
    auto entries = webdav::webdav_propfind(*client, "/", 1);
    if (!entries) return std::move(entries).error();

    std::vector<ZoneInfo> zones;
    for (auto& entry : *entries) {
        // Only folders become zones; files at the root are left out.
        if (!entry.is_dir) continue;
        http::Request probe = webdav::webdav_request(*client, "OPTIONS", entry.path);
        // Only the head matters; the body is never read.
        probe.on_head = [](const http::ResponseHead&) { return http::HeadAction::Stop; };
        auto answer = webdav::webdav_send(*client, std::move(probe));
        ZoneProbe p;
        if (answer) p = probe_from_allow(answer->header("Allow"));
        // The log reads entry.path before the push below moves it out.
        log::logf(log::Level::Info, log::kCommands, "zone {} — Allow: {}", entry.path,
                  p.allow ? *p.allow : std::string("(aucun en-tête)"));
        zones.push_back(zone_row(std::move(entry.path), std::move(entry.name), std::move(p),
                                 settings.forced_writable, settings.forced_readonly));
    }
    return zones;
}

std::string zones_json(const std::vector<ZoneInfo>& zones) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& z : zones) {
        out.push_back({{"path", z.path},
                       {"name", z.name},
                       {"writable", z.writable},
                       {"serverWritable", z.serverWritable},
                       {"forced", z.forced},
                       {"allow", z.allow ? nlohmann::ordered_json(*z.allow) : nlohmann::ordered_json(nullptr)}});
    }
    // The output is compact and keeps non-ASCII as UTF-8; with replace, invalid UTF-8 in a name or
    // path becomes U+FFFD instead of making dump throw.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace homvale::cloud
