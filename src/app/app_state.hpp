#pragma once
// The one record of shared mutable state: one lock per member, two atomic flags.
//
// Lock discipline: hold one member's lock at a time, only for a copy, a store or an in-memory
// edit; never across a network request or a keychain call. The one allowed nesting is
// `settings`, then `state_db`, then the database's own connection lock.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "app/sync_parts.hpp"
#include "config/settings.hpp"
#include "error/result.hpp"
#include "shell/app_handle.hpp"
#include "state/state_db.hpp"
#include "webdav/client.hpp"

namespace homvale::app {

inline constexpr std::string_view kPoisonedMessage = "state lock poisoned";

// A value behind a mutex that marks itself poisoned when an exception escapes while the lock
// is held; every later lock then throws std::logic_error("state lock poisoned"). A poisoned
// lock is a programming error, never an AppError.
template <class T>
class Guarded {
public:
    class Lock {
    public:
        Lock(Lock&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_) {}
        Lock& operator=(Lock&&) = delete;
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

        ~Lock() {
            if (owner_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
                owner_->poisoned_.store(true);
        }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class Guarded;
        explicit Lock(Guarded& owner)
            : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}

        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Blocks until the lock is free; throws when the lock is poisoned.
    [[nodiscard]] Lock lock() {
        Lock guard(*this);
        if (poisoned_.load()) throw std::logic_error(std::string(kPoisonedMessage));
        return guard;
    }

    bool poisoned() const { return poisoned_.load(); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

// The current run of failed sync passes.
struct FailureStreak {
    std::optional<std::uint64_t> first_failure_at;  // Unix seconds of the first failure of the run
    bool notified = false;                          // the failing notice was raised for this run

    bool operator==(const FailureStreak&) const = default;
};

class AppState {
public:
    // The name a lookup before registration reports.
    static constexpr std::string_view kStateTypeName = "homvale_desktop_lib::app::AppState";

    AppState(config::Settings initial_settings, state::StateDbHandle db,
             std::optional<webdav::WebDavClient> client = std::nullopt);
    // Releases the members in declaration order.
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    Guarded<config::Settings> settings;
    Guarded<std::optional<webdav::WebDavClient>> webdav_client;
    Guarded<state::StateDbHandle> state_db;
    Guarded<SyncStatus> sync_status;
    Guarded<std::unique_ptr<FolderWatcher>> folder_watcher;
    Guarded<FailureStreak> failure_streak;
    // Why the active space has no client when the keychain could not give its token (locked,
    // without a collection, out of reach): that error's French text, for the window. Written
    // with the client, by whoever holds `switching` (or the setup, before anyone else runs).
    Guarded<std::optional<std::string>> keychain_failure;
    std::atomic<bool> busy{false};   // a sync pass or a space activation is under way
    // A change of the active space is under way: an activation (a connection from its keychain
    // write on, a switch) or a disconnection. One at a time, so that none undoes another; a
    // disconnection that takes up no space runs beside a pass and so does not take `busy`.
    std::atomic<bool> switching{false};
    std::atomic<bool> dirty{false};  // the watcher saw a local change since the last check
    // Unix seconds before which the periodic loop starts no pass: the drive asked to slow down.
    std::atomic<std::int64_t> sync_not_before{0};
    // Moves on, under the settings lock and before the state database is emptied, each time
    // the mirrored pair changes (folder, zone or drive address). A pass that began under
    // another value writes no more rows and stops at its next step.
    std::atomic<std::uint64_t> pair_generation{0};
};

// The registered AppState; throws "state() called before manage() for ..." before registration.
std::shared_ptr<AppState> app_state(shell::AppHandle& app);

// A copy of the whole record; the lock is held only for the copy.
config::Settings settings_snapshot(AppState& state);
// A copy of the active client (sharing its HTTP client), or NotConnected.
Result<webdav::WebDavClient> webdav_from_state(AppState& state);
// A new reference to the current database; it stays valid after the member is replaced.
state::StateDbHandle state_db_handle(AppState& state);

// Takes a member's lock for a direct store or edit; throws on a poisoned lock.
template <class T>
[[nodiscard]] typename Guarded<T>::Lock expect_state_lock(Guarded<T>& member) {
    return member.lock();
}

// The fence of a pass that begins now: its rows count only while the pair stays the same.
inline state::WriteFence pair_fence(AppState& state) {
    return {&state.pair_generation, state.pair_generation.load()};
}

// Holds `busy` for one sync pass or one activation, or `switching` for one change of the active
// space; gives it back on every path out.
class BusyGuard {
public:
    // Takes the flag (false -> true) or returns none when it is already taken.
    static std::optional<BusyGuard> try_take(std::atomic<bool>& flag);

    BusyGuard(BusyGuard&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    BusyGuard& operator=(BusyGuard&& other) noexcept {
        if (this != &other) {
            release();
            flag_ = std::exchange(other.flag_, nullptr);
        }
        return *this;
    }
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;
    ~BusyGuard() { release(); }

    // Gives the flag back early; later calls do nothing.
    void release() {
        if (flag_ != nullptr) std::exchange(flag_, nullptr)->exchange(false);
    }

private:
    explicit BusyGuard(std::atomic<bool>& flag) : flag_(&flag) {}
    std::atomic<bool>* flag_;
};

}  // namespace homvale::app
