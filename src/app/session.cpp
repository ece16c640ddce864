/*
 * Rebuilds the active space from the settings' top-level fields, lists it ahead of the dormant
 * spaces, and snapshots the session for the page as compact JSON. It also guards two uses of
 * stored text: naming a space's database file, and handing the local folder to the system opener.
 * The snapshot copies the settings, then reads the client's presence, then the keychain text, each
 * under its own lock in turn.
 */
#include "app/session.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <glib.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/plugins/log.hpp"

namespace homvale::app {

namespace fs = std::filesystem;
using config::Settings;
using config::Space;

std::optional<Space> current_space(const Settings& s) {
    // Both fields are required. A username without a space id gives no active space, and
    // spaces_list then holds only the dormant ones.
    if (!s.space_id || !s.username) return std::nullopt;
    Space space;
    space.id = *s.space_id;
    space.kind = s.space_kind;
    space.org = s.org;
    space.org_id = s.org_id;
    space.username = *s.username;
    space.webdav_url = s.webdav_url;
    space.app_url = s.app_url;
    space.sync_root = s.sync_root;
    space.sync_zone = s.sync_zone;
    space.forced_writable = s.forced_writable;
    space.forced_readonly = s.forced_readonly;
    space.db = config::space_db_name(s);
    return space;
}

std::vector<Space> spaces_list(const Settings& s) {
    std::vector<Space> out;
    // The extra slot is for the active space, when there is one.
    out.reserve(s.dormant.size() + 1);
    if (auto active = current_space(s)) out.push_back(std::move(*active));
    out.insert(out.end(), s.dormant.begin(), s.dormant.end());
    return out;
}

SessionView session_snapshot(AppState& state) {
    Settings s = settings_snapshot(state);
    SessionView v;
    {
        auto client = state.webdav_client.lock();
        v.connected = client->has_value();
    }
    // The client lock is already released here. The keychain text is read only when no client is
    // held, so a stale failure never shows beside a working connection.
    if (!v.connected) v.keychain_error = *state.keychain_failure.lock();
    v.username = s.username;
    v.org = s.org;
    v.webdav_url = s.webdav_url;
    v.app_url = s.app_url;
    v.device_name = s.device_name;
    if (s.sync_root) v.sync_root = config::path_display(*s.sync_root);
    v.sync_zone = s.sync_zone;
    v.notifications = s.notifications;
    v.space_id = s.space_id;
    v.space_kind = s.space_kind;
    // The count is the active space (0 or 1) plus the dormant ones: an active space with two
    // dormant gives 3.
    v.space_count = spaces_list(s).size();
    return v;
}

std::string session_view_json(const SessionView& v) {
    auto opt = [](const std::optional<std::string>& x) {
        return x ? nlohmann::ordered_json(*x) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["connected"] = v.connected;
    o["username"] = opt(v.username);
    o["org"] = opt(v.org);
    o["webdavUrl"] = v.webdav_url;
    o["appUrl"] = v.app_url;
    o["deviceName"] = v.device_name;
    o["syncRoot"] = opt(v.sync_root);
    o["syncZone"] = opt(v.sync_zone);
    o["notifications"] = v.notifications;
    o["spaceId"] = opt(v.space_id);
    o["spaceKind"] = v.space_kind ? nlohmann::ordered_json(std::string(config::space_kind_name(*v.space_kind)))
                                  : nlohmann::ordered_json(nullptr);
    o["spaceCount"] = v.space_count;
    // The key is absent rather than null when there is no error.
    if (v.keychain_error) o["keychainError"] = *v.keychain_error;
    // Writing into memory must not fail: a stray invalid byte becomes U+FFFD.
    return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<fs::path> space_db_path(const fs::path& data_dir, std::string_view name) {
    // Refuses an empty name, "." and "..", any '/' and an embedded NUL, so the joined path names
    // one entry directly inside data_dir. "a/b" is refused, while "..x" passes.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return AppError::state(fmt::format("nom de fichier refusé : {}", name));
    return data_dir / name;
}

void take_pair_at_open(state::StateDb& db, const std::string& webdav_url, const std::optional<fs::path>& sync_root,
                       const std::optional<std::string>& sync_zone) {
    if (!sync_root || !sync_zone) return;
    // The drive as the client names it: without trailing "/".
    std::string drive = webdav_url;
    while (!drive.empty() && drive.back() == '/') drive.pop_back();
    auto taken = state::state_db_take_pair(db, {std::move(drive), *sync_zone, *sync_root});
    // A failure is logged and the open goes on regardless.
    if (!taken) log::logf(log::Level::Warn, log::kSync, "lignes d'état : {}", taken.error().message());
}

Status open_sync_folder(shell::AppHandle& app, AppState& state) {
    auto root = settings_snapshot(state).sync_root;
    if (!root) return AppError::other(std::string(kNoSyncRootMessage));
    auto failed = [](std::string_view why) { return AppError::other(fmt::format("ouverture du dossier : {}", why)); };
    // Only an existing folder, and only as a file:// address: a stored text that the opener
    // could read as a web address or a program's name never reaches it.
    const std::string& native = root->native();
    // A relative path or an embedded NUL is refused before any stat call.
    if (!root->is_absolute() || native.find('\0') != std::string::npos) return failed("chemin de dossier invalide");
    struct stat st{};
    // stat follows symbolic links, so a link to a directory passes the S_ISDIR check below.
    if (::stat(native.c_str(), &st) != 0) return failed(std::system_category().message(errno));
    if (!S_ISDIR(st.st_mode)) return failed(std::system_category().message(ENOTDIR));
    GError* err = nullptr;
    char* uri = g_filename_to_uri(native.c_str(), nullptr, &err);
    if (uri == nullptr) {
        std::string why = err != nullptr ? err->message : "chemin de dossier invalide";
        if (err != nullptr) g_error_free(err);
        return failed(why);
    }
    std::string address(uri);
    g_free(uri);
    // The opener's own error is wrapped with the same "ouverture du dossier" prefix.
    if (auto opened = app.open(address); !opened) return failed(opened.error().message());
    return {};
}

}  // namespace homvale::app
