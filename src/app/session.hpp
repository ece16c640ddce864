#pragma once
// Connected spaces: the active one rebuilt from the settings, the list of all of them,
// and the session view the page receives.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "config/settings.hpp"
#include "error/result.hpp"
#include "shell/app_handle.hpp"

namespace homvale::app {

inline constexpr std::string_view kBusyMessage = "Une synchronisation est en cours. Réessayez dans un instant.";
inline constexpr std::string_view kSwitchingMessage =
    "Un changement de compte est déjà en cours. Réessayez dans un instant.";
inline constexpr std::string_view kNoSyncRootMessage = "Aucun dossier local choisi.";

// The active space from the top-level fields; none unless `spaceId` and `username` are set.
std::optional<config::Space> current_space(const config::Settings& settings);
// The active space (when there is one), then the dormant spaces in stored order.
std::vector<config::Space> spaces_list(const config::Settings& settings);

// The account as the page sees it; member order is the JSON key order.
struct SessionView {
    bool connected = false;  // a client is held, whatever the settings say
    std::optional<std::string> username;
    std::optional<std::string> org;
    std::string webdav_url;
    std::string app_url;
    std::string device_name;
    std::optional<std::string> sync_root;  // display text: invalid UTF-8 shown as U+FFFD
    std::optional<std::string> sync_zone;
    bool notifications = true;
    std::optional<std::string> space_id;
    std::optional<config::SpaceKind> space_kind;
    std::uint64_t space_count = 0;
    // Only while unconnected: the keychain's refusal that keeps the active space so, with what
    // to do (written as "keychainError" only when there is one).
    std::optional<std::string> keychain_error;

    bool operator==(const SessionView&) const = default;
};

// One lock at a time: a copy of the settings, then the client's presence.
SessionView session_snapshot(AppState& state);
// Compact JSON, no white space outside strings.
std::string session_view_json(const SessionView& view);

// Opens the local folder with the system's default handler, as a file:// address; a folder
// that is not there (or a stored path that is not absolute) is "ouverture du dossier : {}".
Status open_sync_folder(shell::AppHandle& app, AppState& state);

// The database file of a space inside the data folder; refuses a name that is not a plain
// file name (a separator, "." or ".."), since names also come from the service.
Result<std::filesystem::path> space_db_path(const std::filesystem::path& data_dir, std::string_view db_name);

// A database just opened for these fields, when it names no pair yet (written before pairs
// were kept), becomes theirs with its rows: a later change of the pair that fails to empty the
// rows is then still seen by the pass. Nothing without a folder or a zone; a failure is only
// logged (the first pass takes the pair then).
void take_pair_at_open(state::StateDb& db, const std::string& webdav_url,
                       const std::optional<std::filesystem::path>& sync_root,
                       const std::optional<std::string>& sync_zone);

}  // namespace homvale::app
