#pragma once
// Connecting this computer to one space once a user name and a token are known: the drive
// proves the credentials, the service says which organisation the space is, the token goes to
// the keychain, and the space becomes the active one.

#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/session.hpp"
#include "config/settings.hpp"
#include "error/result.hpp"
#include "shell/app_handle.hpp"

namespace homvale::auth {

inline constexpr std::string_view kEmptyFieldsMessage = "Renseignez votre e-mail et votre jeton.";

// White space (Unicode White_Space, no-break spaces included) removed at both ends.
std::string trim_white_space(std::string_view text);

// 16 lower-case hex digits: the first 8 bytes of SHA-256(appUrl "|" username "|" org id or token).
std::string space_id_for(std::string_view app_url, std::string_view username, std::string_view third);

// The first stored space (active first, then dormant) of this user on this application address
// whose organisation id equals `org_id`; none without an id.
std::optional<config::Space> find_stored_space(const config::Settings& settings, std::string_view username,
                                               std::string_view app_url, const std::optional<std::string>& org_id);

Result<app::SessionView> connect_space(shell::AppHandle& app, app::AppState& state,
                                            std::string webdav_url, std::string app_url, std::string username,
                                            std::string token, std::optional<std::string> org);

Result<app::SessionView> connect_with_token(shell::AppHandle& app, app::AppState& state,
                                                 std::string_view username, std::string_view token);

}  // namespace homvale::auth
