// The dispatcher's own two bodies: the session view and the list of spaces.
#include <fmt/format.h>

#include "app/app_state.hpp"
#include "commands/dispatch.hpp"
#include "app/session.hpp"
#include "config/settings.hpp"

namespace homvale::commands {

namespace {

// Gives the string as a quoted, escaped JSON string; nlohmann's dump throws on invalid UTF-8,
// which list_spaces catches.
std::string text(const std::string& s) { return nlohmann::json(s).dump(); }

std::string optional_text(const std::optional<std::string>& s) { return s ? text(*s) : "null"; }

// Writes ,"key":["a","b"] (no comma for an object's first member).
void string_list_entry(std::string& out, std::string_view key, const std::vector<std::string>& list) {
    // `out` is never empty here, since callers have already written the opening '{'. Any earlier
    // member ends in another character and gets the comma.
    if (out.back() != '{') out += ',';
    out += text(std::string(key));
    out += ":[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        out += text(list[i]);
    }
    out += ']';
}

// Builds the array by hand, one object per space: two spaces give "[{...},{...}]", and none gives
// "[]".
Result<std::string> spaces_json(const std::vector<config::Space>& spaces) {
    std::string out = "[";
    for (std::size_t i = 0; i < spaces.size(); ++i) {
        const auto& s = spaces[i];
        std::string sync_root = "null";
        if (s.sync_root) {
            std::string raw = s.sync_root->string();
            // The sync folder is checked before any of this space is written. The error drops the
            // whole text rather than letting dump throw.
            if (!config::is_valid_utf8(raw)) return AppError::other("path contains invalid UTF-8 characters");
            sync_root = text(raw);
        }
        if (i) out += ',';
        out += '{';
        out += "\"id\":" + text(s.id);
        // A space with no kind gives null, as the optional fields do.
        out += ",\"kind\":" + (s.kind ? text(std::string(config::space_kind_name(*s.kind))) : std::string("null"));
        out += ",\"org\":" + optional_text(s.org);
        out += ",\"orgId\":" + optional_text(s.org_id);
        out += ",\"username\":" + text(s.username);
        out += ",\"webdavUrl\":" + text(s.webdav_url);
        out += ",\"appUrl\":" + text(s.app_url);
        out += ",\"syncRoot\":" + sync_root;
        out += ",\"syncZone\":" + optional_text(s.sync_zone);
        string_list_entry(out, "forcedWritable", s.forced_writable);
        string_list_entry(out, "forcedReadonly", s.forced_readonly);
        out += ",\"db\":" + text(s.db);
        out += '}';
    }
    out += ']';
    return out;
}

}  // namespace

void get_session(shell::Invoke& call) {
    auto state = state_arg<app::AppState>(call);
    if (!state) return;
    call.reply.value_json(app::session_view_json(app::session_snapshot(*state)));
}

void list_spaces(shell::Invoke& call) {
    auto state = state_arg<app::AppState>(call);
    if (!state) return;
    std::vector<config::Space> spaces;
    {
        // The spaces come from a snapshot copy of the settings, so the JSON is built without
        // touching the shared state.
        config::Settings copy = app::settings_snapshot(*state);
        spaces = app::spaces_list(copy);
    }
    // Any other field holding invalid UTF-8 makes dump throw, and that exception becomes an error
    // here.
    Result<std::string> json = [&]() -> Result<std::string> {
        try {
            return spaces_json(spaces);
        } catch (const nlohmann::json::exception& e) {
            return AppError::other(e.what());
        }
    }();
    // A text that cannot be written is the writer's refusal, not an application error.
    if (!json) call.reply.refuse(json.error().message());
    else call.reply.value_json(*json);
}

}  // namespace homvale::commands
