#include "auth/connect.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "auth/activation.hpp"
#include "cloud/actions.hpp"
#include "cloud/address.hpp"
#include "cloud/client.hpp"
#include "keychain/keychain.hpp"
#include "shell/plugins/log.hpp"
#include "webdav/client.hpp"

namespace homvale::auth {

namespace {

// Length of the White_Space character at the start of `s` (0 when none).
std::size_t leading_space(std::string_view s) {
    if (s.empty()) return 0;
    auto c = static_cast<unsigned char>(s[0]);
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
    auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
    if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
    if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 ||
                                       at(2) == 0xAF)) {
        return 3;  // U+2000..200A, 2028, 2029, 202F
    }
    if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
    return 0;
}

// Length of the White_Space character at the end of `s` (0 when none).
std::size_t trailing_space(std::string_view s) {
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        std::string_view tail = s.substr(s.size() - len);
        if (leading_space(tail) == len) return len;
    }
    return 0;
}

}  // namespace

std::string trim_white_space(std::string_view text) {
    while (std::size_t n = leading_space(text)) text.remove_prefix(n);
    while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
    return std::string(text);
}

std::string space_id_for(std::string_view app_url, std::string_view username, std::string_view third) {
    std::string input = fmt::format("{}|{}|{}", app_url, username, third);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(input.data(), input.size(), md, &n, EVP_sha256(), nullptr);
    std::string id;
    for (int i = 0; i < 8; ++i) id += fmt::format("{:02x}", md[i]);
    return id;
}

std::optional<config::Space> find_stored_space(const config::Settings& settings, std::string_view username,
                                               std::string_view app_url, const std::optional<std::string>& org_id) {
    if (!org_id) return std::nullopt;
    for (auto& space : app::spaces_list(settings)) {
        if (space.username == username && space.app_url == app_url && space.org_id && *space.org_id == *org_id) {
            return space;
        }
    }
    return std::nullopt;
}

Result<app::SessionView> connect_space(shell::AppHandle& app, app::AppState& state,
                                            std::string webdav_url, std::string app_url, std::string username,
                                            std::string token, std::optional<std::string> org) {
    // Addresses from the settings or the service: plain http(s) without credentials, checked
    // before the token goes anywhere.
    HV_TRY(cloud::check_service_address(webdav_url, cloud::AddressRole::Drive));
    HV_TRY(cloud::check_service_address(app_url, cloud::AddressRole::App));

    // 1. Taken before any request, for the stored-space lookup.
    const config::Settings copy = app::settings_snapshot(state);

    // 2, 3. The drive proves the credentials.
    auto client = webdav::webdav_client_new(webdav_url, username, token);
    if (!client) return std::move(client).error();
    auto listing = webdav::webdav_propfind(*client, "/", 0);
    if (!listing) return std::move(listing).error();

    // 4, 5. Who the space is; any failure only leaves it unknown.
    std::optional<cloud::SpaceInfo> info;
    if (auto cloud_client = cloud::cloud_client_new(app_url, token)) {
        if (auto reply = cloud::cloud_post<cloud::SpaceInfo>(*cloud_client, cloud::body_space())) {
            info = std::move(*reply);
        }
    }

    // 6, 7.
    std::optional<config::SpaceKind> kind;
    std::optional<std::string> org_id;
    if (info) {
        org_id = info->id;
        if (info->kind == "family") kind = config::SpaceKind::Family;
        else if (info->kind == "business") kind = config::SpaceKind::Business;
        else log::logf(log::Level::Info, log::kCommands, "nature d'espace inconnue : {}", info->kind);
    }
    std::optional<std::string> org_name = info && info->name ? info->name : org;

    // 8, 9.
    std::optional<config::Space> stored = find_stored_space(copy, username, app_url, org_id);
    std::string id = stored ? stored->id : space_id_for(app_url, username, info ? info->id : token);

    // 10. The keychain holds the token before the settings know the space. The change of space
    // starts here, held on to the activation, so that no disconnection comes between the two and
    // takes this token away or clears the space just activated. When another change holds it the
    // connection is refused before the write: a refused connection leaves no token behind.
    auto entry = keychain::keychain_entry(id);
    if (!entry) return std::move(entry).error();
    auto switching = app::BusyGuard::try_take(state.switching);
    if (!switching) return AppError::other(std::string(app::kSwitchingMessage));
    HV_TRY(keychain::keychain_write(id, token));

    // 11, 12.
    config::Space space;
    space.id = id;
    space.kind = kind;
    space.org = std::move(org_name);
    space.org_id = std::move(org_id);
    space.username = std::move(username);
    space.webdav_url = std::move(webdav_url);
    space.app_url = std::move(app_url);
    if (stored) {
        space.sync_root = std::move(stored->sync_root);
        space.sync_zone = std::move(stored->sync_zone);
        space.forced_writable = std::move(stored->forced_writable);
        space.forced_readonly = std::move(stored->forced_readonly);
        space.db = std::move(stored->db);
    } else {
        space.db = fmt::format("state-{}.db", id);
    }

    // 13. Refused (a pass holds `busy`, say), a space listed nowhere keeps no token: nothing would
    // ever take it away. A listed space keeps the one just written, its account's own.
    auto view = auth::activate_space_switching(app, state, std::move(space), std::move(*client));
    if (!view && !stored) {
        if (Status removed = keychain::keychain_delete(id); !removed.ok())
            log::logf(log::Level::Warn, log::kCommands, "jeton d'une connexion refusée non retiré du trousseau : {}",
                      removed.error().debug());
    }
    return view;
}

Result<app::SessionView> connect_with_token(shell::AppHandle& app, app::AppState& state,
                                                 std::string_view username, std::string_view token) {
    std::string user = trim_white_space(username);
    std::string secret = trim_white_space(token);
    if (user.empty() || secret.empty()) return AppError::other(std::string(kEmptyFieldsMessage));
    config::Settings copy = app::settings_snapshot(state);
    return connect_space(app, state, std::move(copy.webdav_url), std::move(copy.app_url), std::move(user),
                         std::move(secret), std::nullopt);
}

}  // namespace homvale::auth
