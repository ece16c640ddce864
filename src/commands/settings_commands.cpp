#include "commands/settings_commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "auth/activation.hpp"
#include "cloud/address.hpp"
#include "commands/dispatch.hpp"
#include "config/settings.hpp"
#include "keychain/keychain.hpp"
#include "shell/plugins/log.hpp"
#include "state/state_db.hpp"
#include "sync/owner.hpp"
#include "sync/scheduler.hpp"
#include "sync/status_store.hpp"
#include "sync/watcher.hpp"
#include "webdav/client.hpp"

namespace homvale::commands {

namespace fs = std::filesystem;
using app::AppState;
using app::SessionView;
using config::Settings;
using config::Space;

namespace {

std::string system_text(int err) { return std::system_category().message(err); }

// The pair stops being the one the database describes: a pass still running writes no more
// rows (the generation moves first, under the settings lock the caller holds), then the rows
// go. Settings, then the database handle, then its connection: the one allowed order.
Status forget_pair(AppState& state) {
    state.pair_generation.fetch_add(1);
    return state::state_db_clear(app::state_db_handle(state));
}

// The client of a space, from its stored token; none when there is no token or no client.
std::optional<webdav::WebDavClient> client_from_token(const Space& space, const Result<std::string>& token) {
    if (!token) return std::nullopt;
    auto client = webdav::webdav_client_new(space.webdav_url, space.username, *token);
    if (!client) return std::nullopt;
    return std::move(*client);
}

// The check activation makes of a stored space's addresses.
Status usable_addresses(const Space& space) {
    HV_TRY(cloud::check_service_address(space.webdav_url, cloud::AddressRole::Drive));
    return cloud::check_service_address(space.app_url, cloud::AddressRole::App);
}

std::vector<std::string> path_components(const fs::path& p) {
    std::vector<std::string> out;
    bool first = true;
    for (const auto& part : p) {
        const std::string& t = part.native();
        // A leading "." of a relative path is kept; elsewhere "." and empty pieces are no step.
        if (t.empty() || (t == "." && !(first && p.is_relative()))) {
            first = false;
            continue;
        }
        first = false;
        out.push_back(t);
    }
    return out;
}

std::string trim_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// A token taken out of the keychain by a disconnection that may still fail.
struct HeldToken {
    std::string account;
    std::string secret;  // as stored
};

// A disconnection that fails after its token went puts the token back, so that the failure it
// reports changes nothing. A keychain that no longer takes it (its daemon gone meanwhile) is said
// in the answer as well: the space stays, without its token, until it is connected again.
AppError put_back(const std::optional<HeldToken>& held, AppError failure) {
    if (!held) return failure;
    auto written = keychain::keychain_write(held->account, held->secret);
    if (written) return failure;
    log::logf(log::Level::Error, log::kCommands, "jeton de l'espace {} non remis dans le trousseau : {}",
              held->account, written.error().message());
    auto sentence = [](std::string text) {
        if (!text.empty() && text.back() != '.') text += '.';
        return text;
    };
    return AppError::other(fmt::format(
        "{} Le jeton de ce compte, retiré du trousseau, n'a pas pu y être remis. {} Il faudra connecter ce compte à "
        "nouveau.",
        sentence(failure.message()), sentence(written.error().message())));
}

void answer_view(shell::Invoke& call, const Result<SessionView>& view) {
    if (view) call.reply.value_json(app::session_view_json(*view));
    else call.reply.error(view.error());
}

}  // namespace

bool same_folder(const fs::path& a, const fs::path& b) {
    return a.native() == b.native() || path_components(a) == path_components(b);
}

namespace {

Result<std::string> token_or_not_connected(Result<std::optional<std::string>> token) {
    if (!token) return std::move(token).error();
    if (!token->has_value()) return AppError::not_connected();
    return std::move(**token);
}

}  // namespace

Result<std::string> space_token(std::string_view space_id) {
    return token_or_not_connected(keychain::keychain_read(space_id));
}

namespace {

// The token of a space being taken up. Without it the space is activated unconnected; a token
// that is missing and a keychain that refuses (locked, out of reach) are logged apart.
Result<std::string> token_to_take_up(const std::string& id) {
    // Not found where no collection could hold it: the keychain was not opened, not a token gone.
    auto token = token_or_not_connected(keychain::keychain_read_known(id));
    if (!token && token.error().kind() == ErrorKind::NotConnected)
        log::logf(log::Level::Warn, log::kCommands, "espace {} sans jeton dans le trousseau", id);
    else if (!token)
        log::logf(log::Level::Warn, log::kCommands, "espace {} non connecté : {}", id, token.error().message());
    return token;
}

// What the window shows of a space taken up without its token: the keychain's refusal; a token
// that is missing is only a space to connect again.
std::optional<std::string> keychain_refusal(const Result<std::string>& token) {
    if (!token && token.error().kind() == ErrorKind::Keychain) return token.error().message();
    return std::nullopt;
}

// The active space left unconnected because the keychain did not give its token: read again,
// now that the user may have unlocked or started the keychain, and with it the space is taken up
// again, without pairing anew. A keychain that still refuses is the answer; a token that is
// not there leaves a space that is only unconnected.
Result<SessionView> take_up_active_again(shell::AppHandle& app, AppState& state, const std::string& id) {
    auto switching = app::BusyGuard::try_take(state.switching);
    if (!switching) return AppError::other(std::string(app::kSwitchingMessage));
    std::optional<Space> space = app::current_space(app::settings_snapshot(state));
    // Another change came first.
    if (!space || space->id != id || state.webdav_client.lock()->has_value()) return app::session_snapshot(state);
    Result<std::string> token = token_to_take_up(id);
    if (!token) {
        *app::expect_state_lock(state.keychain_failure) = keychain_refusal(token);
        if (token.error().kind() == ErrorKind::Keychain) return std::move(token).error();
        return app::session_snapshot(state);
    }
    auto client = webdav::webdav_client_new(space->webdav_url, space->username, std::move(*token));
    if (!client) return std::move(client).error();
    return auth::activate_space_switching(app, state, std::move(*space), std::move(*client));
}

}  // namespace

Result<SessionView> disconnect_space(shell::AppHandle& app, AppState& state) {
    // A change of the active space, held from here to its end: no activation (a connection
    // ending, a switch) comes between the space read here and the settings and client cleared.
    auto switching = app::BusyGuard::try_take(state.switching);
    if (!switching) return AppError::other(std::string(app::kSwitchingMessage));
    const Settings before = app::settings_snapshot(state);

    // Whatever can refuse the disconnection is met before the token goes, so that a refusal
    // changes nothing. A dormant space that cannot be taken up (an address the check refuses, a
    // database that does not open: a hand-edited or damaged file) stays dormant and the next one
    // is tried, so that it never blocks the disconnection.
    std::optional<Space> next;
    state::StateDbHandle next_db;
    for (const Space& candidate : before.dormant) {
        Status usable = usable_addresses(candidate);
        if (usable) {
            auto db = auth::open_space_db(app, candidate);
            if (db) {
                next = candidate;
                next_db = std::move(*db);
                break;
            }
            usable = std::move(db).error();
        }
        log::logf(log::Level::Warn, log::kCommands, "espace {} laissé en attente : {}", candidate.id,
                  usable.error().message());
    }

    // Taking up a space needs `busy`, held from here to its activation; with none to take up,
    // a pass under way keeps its own copies and goes on.
    std::optional<app::BusyGuard> busy;
    if (next) {
        busy = app::BusyGuard::try_take(state.busy);
        if (!busy) return AppError::other(std::string(app::kBusyMessage));
    }

    // The token is kept aside before it goes, for a settings save that fails after.
    std::optional<HeldToken> held;
    if (before.space_id) {
        auto entry = keychain::keychain_entry(*before.space_id);
        if (!entry) return std::move(entry).error();
        auto stored = keychain::keychain_read_stored(entry->account);
        if (!stored) return std::move(stored).error();
        // A missing item counts as deleted.
        HV_TRY(keychain::keychain_delete(entry->account));
        if (*stored) held = HeldToken{entry->account, std::move(**stored)};
    }

    if (!next) {
        Status saved;
        {
            auto s = app::expect_state_lock(state.settings);
            Settings kept = *s;
            s->username.reset();
            s->org.reset();
            s->space_id.reset();
            s->space_kind.reset();
            s->org_id.reset();
            saved = config::save_settings(app, *s);
            // Memory keeps naming the space whose client is still in place.
            if (!saved) *s = std::move(kept);
        }
        // The keychain is never called with a lock held.
        if (!saved) return put_back(held, std::move(saved).error());
        app::expect_state_lock(state.webdav_client)->reset();
        app::expect_state_lock(state.keychain_failure)->reset();
        *app::expect_state_lock(state.sync_status) = sync::SyncStatus{};
        std::unique_ptr<sync::FolderWatcher> watcher;
        {
            auto slot = app::expect_state_lock(state.folder_watcher);
            watcher = std::move(*slot);
        }
        watcher.reset();  // stopped once its lock is given back
        return app::session_snapshot(state);
    }

    Result<std::string> token = token_to_take_up(next->id);
    std::optional<webdav::WebDavClient> client = client_from_token(*next, token);
    // The disconnected space leaves the settings when activation saves them.
    auto view = auth::activate_opened_space(app, state, *busy, std::move(*next), std::move(next_db),
                                            std::move(client), auth::PreviousSpace::Drop, keychain_refusal(token));
    // Still a change under way on a failure: no connection of this account can write its own
    // token and activate before this one is put back.
    if (!view) return put_back(held, std::move(view).error());
    return view;
}

Result<SessionView> switch_space(shell::AppHandle& app, AppState& state, const std::string& id) {
    Settings now = app::settings_snapshot(state);
    if (now.space_id && *now.space_id == id) {
        if (app::current_space(now) && !state.webdav_client.lock()->has_value())
            return take_up_active_again(app, state, id);
        return app::session_snapshot(state);
    }
    auto found = std::find_if(now.dormant.begin(), now.dormant.end(), [&](const Space& s) { return s.id == id; });
    if (found == now.dormant.end()) return AppError::not_found();
    Space space = *found;
    Result<std::string> token = token_to_take_up(id);
    std::optional<webdav::WebDavClient> client = client_from_token(space, token);
    return auth::activate_space(app, state, std::move(space), std::move(client), keychain_refusal(token));
}

Result<SessionView> set_sync_root(shell::AppHandle& app, AppState& state, const std::string& path, bool adopt) {
    // A relative path would mirror whatever the program's working folder is.
    const fs::path folder(path);
    if (path.find('\0') != std::string::npos || !folder.is_absolute())
        return AppError::other(fmt::format(fmt::runtime(kInvalidFolderMessage), config::utf8_lossy(path)));

    if (!adopt) {
        if (auto marker = sync::read_owner_marker(folder)) {
            auto client = app::webdav_from_state(state);
            bool ours = client.ok() && marker->user == client->username &&
                        marker->credential == sync::short_sha256_hex(client->token);
            if (!ours)
                return AppError::wrong_owner(fmt::format(
                    "Ce dossier tient déjà le miroir d'un autre compte ({} · {}). Ses fichiers seraient envoyés dans "
                    "le drive de ce compte-ci. Choisissez un autre dossier, ou confirmez.",
                    marker->user, marker->zone));
            // The marker of a folder this account keeps for another zone or drive address: the
            // pass compares all four fields, so it is rewritten for the current pair, before
            // anything is stored, so that a failed write leaves the command without effect.
            Settings now = app::settings_snapshot(state);
            sync::Owner owner{client->username, client->base_url, now.sync_zone.value_or(marker->zone),
                              sync::short_sha256_hex(client->token)};
            if (owner != *marker) HV_TRY(sync::write_owner_marker(folder, owner));
        }
    }

    {
        auto s = app::expect_state_lock(state.settings);
        // Adoption starts the folder afresh, its marker and its rows alike: rows kept without
        // the marker would read as a folder that went away.
        if (adopt || !s->sync_root || !same_folder(*s->sync_root, folder)) HV_TRY(forget_pair(state));
        s->sync_root = folder;
        HV_TRY(config::save_settings(app, *s));
    }

    if (adopt) {
        const fs::path marker_path = folder / sync::kOwnerMarkerName;
        if (::unlink(marker_path.c_str()) != 0 && errno != ENOENT)
            return AppError::other(fmt::format("suppression de {} : {}", marker_path.string(), system_text(errno)));
    }

    SessionView view = app::session_snapshot(state);
    sync::start_watcher(app);
    sync::spawn_sync_pass(app);
    return view;
}

Result<SessionView> set_sync_zone(shell::AppHandle& app, AppState& state, const std::string& path) {
    {
        auto s = app::expect_state_lock(state.settings);
        if (!s->sync_zone || *s->sync_zone != path) HV_TRY(forget_pair(state));
        s->sync_zone = path;
        HV_TRY(config::save_settings(app, *s));
    }
    SessionView view = app::session_snapshot(state);
    sync::spawn_sync_pass(app);
    return view;
}

Status set_zone_writable(shell::AppHandle& app, AppState& state, const std::string& path,
                         std::optional<bool> writable) {
    auto s = app::expect_state_lock(state.settings);
    std::erase(s->forced_writable, path);
    std::erase(s->forced_readonly, path);
    if (writable) (*writable ? s->forced_writable : s->forced_readonly).push_back(path);
    return config::save_settings(app, *s);
}

Result<SessionView> set_notifications(shell::AppHandle& app, AppState& state, bool enabled) {
    {
        auto s = app::expect_state_lock(state.settings);
        s->notifications = enabled;
        HV_TRY(config::save_settings(app, *s));
    }
    return app::session_snapshot(state);
}

Result<SessionView> set_hosts(shell::AppHandle& app, AppState& state, const std::string& webdav_url,
                              const std::string& app_url) {
    std::string dav = trim_trailing_slashes(webdav_url);
    std::string web = trim_trailing_slashes(app_url);
    // The token follows these addresses: only plain http(s) ones, checked before anything is kept.
    HV_TRY(cloud::check_service_address(dav, cloud::AddressRole::Drive));
    HV_TRY(cloud::check_service_address(web, cloud::AddressRole::App));
    // The client is rebuilt for the space read below: no change of space may come between the
    // read and the client put in place, or that space's client would serve the next one.
    auto switching = app::BusyGuard::try_take(state.switching);
    if (!switching) return AppError::other(std::string(app::kSwitchingMessage));

    {
        auto s = app::expect_state_lock(state.settings);
        bool drive_changed = dav != s->webdav_url;
        s->webdav_url = dav;
        s->app_url = web;
        HV_TRY(config::save_settings(app, *s));
        if (drive_changed) HV_TRY(forget_pair(state));
    }

    Settings now = app::settings_snapshot(state);
    if (now.username && now.space_id) {
        auto token = keychain::keychain_read(*now.space_id);
        if (!token) return std::move(token).error();
        if (token->has_value()) {
            auto client = webdav::webdav_client_new(now.webdav_url, *now.username, std::move(**token));
            if (!client) return std::move(client).error();
            *app::expect_state_lock(state.webdav_client) = std::move(*client);
            app::expect_state_lock(state.keychain_failure)->reset();
        }
    }

    SessionView view = app::session_snapshot(state);
    sync::spawn_sync_pass(app);
    return view;
}

// ---- bodies ---------------------------------------------------------------------------------

void disconnect_command(shell::Invoke& call) {
    auto state = state_arg<AppState>(call);
    if (!state) return;
    answer_view(call, disconnect_space(call.app, *state));
}

void switch_space_command(shell::Invoke& call) {
    auto state = state_arg<AppState>(call);
    if (!state) return;
    auto id = arg_string(call, "id");
    if (!id) return;
    answer_view(call, switch_space(call.app, *state, *id));
}

void set_sync_root_command(shell::Invoke& call) {
    auto state = state_arg<AppState>(call);
    if (!state) return;
    auto path = arg_string(call, "path");
    if (!path) return;
    auto adopt = arg_bool(call, "adopt");
    if (!adopt) return;
    answer_view(call, set_sync_root(call.app, *state, *path, *adopt));
}

void set_sync_zone_command(shell::Invoke& call) {
    auto state = state_arg<AppState>(call);
    if (!state) return;
    auto path = arg_string(call, "path");
    if (!path) return;
    answer_view(call, set_sync_zone(call.app, *state, *path));
}

void set_zone_writable_command(shell::Invoke& call) {
    auto state = state_arg<AppState>(call);
    if (!state) return;
    auto path = arg_string(call, "path");
    if (!path) return;
    auto writable = arg_bool_or_null(call, "writable");
    if (!writable) return;
    answer(call, set_zone_writable(call.app, *state, *path, *writable));
}

void set_notifications_command(shell::Invoke& call) {
    auto state = state_arg<AppState>(call);
    if (!state) return;
    auto enabled = arg_bool(call, "enabled");
    if (!enabled) return;
    answer_view(call, set_notifications(call.app, *state, *enabled));
}

void set_hosts_command(shell::Invoke& call) {
    auto state = state_arg<AppState>(call);
    if (!state) return;
    auto webdav_url = arg_string(call, "webdavUrl");
    if (!webdav_url) return;
    auto app_url = arg_string(call, "appUrl");
    if (!app_url) return;
    answer_view(call, set_hosts(call.app, *state, *webdav_url, *app_url));
}

void reveal_sync_root_command(shell::Invoke& call) {
    auto state = state_arg<AppState>(call);
    if (!state) return;
    answer(call, app::open_sync_folder(call.app, *state));
}

void get_sync_status_command(shell::Invoke& call) {
    auto state = state_arg<AppState>(call);
    if (!state) return;
    call.reply.value_json(sync::sync_status_json(sync::current_sync_status(*state)));
}

}  // namespace homvale::commands
