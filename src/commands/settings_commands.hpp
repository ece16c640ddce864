#pragma once
// The session and settings commands: disconnection, switching spaces, the mirrored pair
// (folder, zone, drive address), zone overrides, the notification switch, the folder's
// reveal and the sync status. None of them talks to the service.

#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/session.hpp"
#include "error/result.hpp"
#include "shell/app_handle.hpp"
#include "shell/invoke.hpp"
#include "sync/status.hpp"

namespace homvale::commands {

inline constexpr std::string_view kInvalidFolderMessage = "Chemin de dossier invalide : {}";

// The space's token; NotConnected when the keychain holds none for it, else its Keychain error.
Result<std::string> space_token(std::string_view space_id);

// Deletes the active space's token, then takes up the first dormant space that can be taken
// up or, without one, clears the account fields (folder, zone and addresses stay). A dormant
// space whose addresses are refused or whose database does not open stays dormant, with a
// warning. Refused before the token goes while a pass or an activation holds `busy` and a
// dormant space is to be taken up; a failed settings save leaves memory as it was.
Result<app::SessionView> disconnect_space(shell::AppHandle& app, app::AppState& state);
// Activates the dormant space `id`; the active one's id answers the current view, except when
// that space was left unconnected by the keychain: then its token is read again and, found, the
// space is taken up again with it (the window's retry); a keychain that still refuses is the
// answer, and a token that is not there leaves it unconnected.
Result<app::SessionView> switch_space(shell::AppHandle& app, app::AppState& state, const std::string& id);
// Chooses the local folder (an absolute path). Without `adopt`, a folder whose marker names
// another account is refused with WrongOwner; one of this account kept for another zone or
// drive address gets its marker rewritten for the current pair.
Result<app::SessionView> set_sync_root(shell::AppHandle& app, app::AppState& state, const std::string& path, bool adopt);
Result<app::SessionView> set_sync_zone(shell::AppHandle& app, app::AppState& state, const std::string& path);
// true: forced writable; false: forced read-only; none: neither.
Status set_zone_writable(shell::AppHandle& app, app::AppState& state, const std::string& path,
                         std::optional<bool> writable);
Result<app::SessionView> set_notifications(shell::AppHandle& app, app::AppState& state, bool enabled);
// Both addresses without trailing "/", refused unless plain http(s) addresses with a host.
// Refused, changing nothing, while a change of the active space is under way: the client it
// rebuilds is the active space's.
Result<app::SessionView> set_hosts(shell::AppHandle& app, app::AppState& state, const std::string& webdav_url,
                                   const std::string& app_url);

// Whether two folder texts name the same folder: same bytes, or the same components (a
// trailing or doubled "/" and "." make no difference).
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// The dispatcher's bodies.
void disconnect_command(shell::Invoke& call);
void switch_space_command(shell::Invoke& call);
void set_sync_root_command(shell::Invoke& call);
void set_sync_zone_command(shell::Invoke& call);
void set_zone_writable_command(shell::Invoke& call);
void set_notifications_command(shell::Invoke& call);
void set_hosts_command(shell::Invoke& call);
void reveal_sync_root_command(shell::Invoke& call);
void get_sync_status_command(shell::Invoke& call);

}  // namespace homvale::commands
