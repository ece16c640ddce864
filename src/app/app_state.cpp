/*
 * Implements the shared record's ordered teardown, the accessors that copy one member out while
 * holding only that member's lock, and BusyGuard's taking of a flag. Each accessor takes one lock
 * and releases it when it returns, so none of them nests locks.
 */
#include "app/app_state.hpp"

namespace homvale::app {

AppState::AppState(config::Settings initial_settings, state::StateDbHandle db,
                   std::optional<webdav::WebDavClient> client)
    : settings(std::move(initial_settings)), webdav_client(std::move(client)), state_db(std::move(db)) {}

AppState::~AppState() {
    // C++ would release in reverse; the record's members go in declaration order instead.
    // Poisoned members are left to their own destructors.
    auto release = [](auto& member, auto&& reset) {
        // A poisoned member's lock() would throw from inside this destructor, so it is skipped and
        // its value is left to the member's own destructor.
        if (member.poisoned()) return;
        auto lock = member.lock();
        reset(*lock);
    };
    // Each reset runs under the member's own lock, so a thread still holding that lock finishes
    // before the value goes.
    release(webdav_client, [](auto& v) { v.reset(); });
    release(state_db, [](auto& v) { v.reset(); });
    release(folder_watcher, [](auto& v) { v.reset(); });
}

std::shared_ptr<AppState> app_state(shell::AppHandle& app) { return app.state().get<AppState>(); }

config::Settings settings_snapshot(AppState& state) {
    auto lock = state.settings.lock();
    return *lock;
}

Result<webdav::WebDavClient> webdav_from_state(AppState& state) {
    auto lock = state.webdav_client.lock();
    if (!lock->has_value()) return AppError::not_connected();
    return **lock;
}

state::StateDbHandle state_db_handle(AppState& state) {
    auto lock = state.state_db.lock();
    return *lock;
}

std::optional<BusyGuard> BusyGuard::try_take(std::atomic<bool>& flag) {
    bool expected = false;
    // The exchange succeeds only when the flag was false, so of two callers racing for the same
    // flag exactly one gets a guard.
    if (!flag.compare_exchange_strong(expected, true)) return std::nullopt;
    return BusyGuard(flag);
}

}  // namespace homvale::app
