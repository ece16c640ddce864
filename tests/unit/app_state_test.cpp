/*
 * Unit tests of AppState: its starting values, settings snapshots, database handles that outlive a
 * replacement, lock poisoning, the busy-flag guard under scope exit, exceptions, release and
 * contention, and lookup through a test app's managed state.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "app/app_state.hpp"
#include "state/state_db.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "sync/status.hpp"

using homvale::ErrorKind;
using namespace homvale::app;
namespace config = homvale::config;
namespace fs = std::filesystem;

namespace {

AppState fresh_state(homvale::state::StateDbHandle db = nullptr) {
    return AppState(config::settings_default(), std::move(db));
}

// Returns the message of a std::logic_error thrown by fn, or "" when none is thrown; other
// exception types leave the test, so the comparisons below also check that the exception is a
// logic_error.
std::string thrown_message(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::logic_error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(app_state, StartsDisabledUnconnectedAndFree) {
    AppState state(config::settings_default(), nullptr);
    auto client = webdav_from_state(state);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().kind(), ErrorKind::NotConnected);
    EXPECT_EQ(*state.sync_status.lock(), homvale::sync::SyncStatus{});
    EXPECT_EQ(state.sync_status.lock()->phase, homvale::sync::SyncPhase::Disabled);
    EXPECT_EQ(*state.failure_streak.lock(), FailureStreak{});
    EXPECT_FALSE(*state.folder_watcher.lock());
    EXPECT_FALSE(state.busy.load());
    EXPECT_FALSE(state.dirty.load());
}

TEST(app_state, SnapshotIsIndependentOfLaterChanges) {
    AppState state = fresh_state();
    config::Settings before = settings_snapshot(state);
    state.settings.lock()->device_name = "autre";
    EXPECT_NE(before.device_name, "autre");
    EXPECT_EQ(settings_snapshot(state).device_name, "autre");
}

TEST(app_state, DatabaseHandleOutlivesReplacement) {
    homvale::testing::TempDir dir;
    auto a = homvale::state::state_db_open(dir.path() / "a.db");
    auto b = homvale::state::state_db_open(dir.path() / "b.db");
    ASSERT_TRUE(a.ok() && b.ok());
    std::weak_ptr<homvale::state::StateDb> old = *a;
    // The weak pointer tracks the first database without keeping it open.
    AppState state = fresh_state(std::move(*a));

    auto held = state_db_handle(state);
    *state.state_db.lock() = std::move(*b);
    ASSERT_FALSE(old.expired());
    ASSERT_TRUE(homvale::state::state_db_upsert(held, homvale::state::StateRow{"x", false, {}, {}, {}, {}}).ok());
    auto rows = homvale::state::state_db_rows(held);
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows->size(), 1u);
    EXPECT_TRUE(homvale::state::state_db_rows(state_db_handle(state))->empty());
    held.reset();
    EXPECT_TRUE(old.expired());  // the last handle closed it
}

TEST(app_state, ExceptionEscapingAHeldLockPoisonsIt) {
    AppState state = fresh_state();
    // Caught inside the scope of the guard: no poisoning.
    {
        // The exception never leaves the guard's scope, so the lock is released normally.
        auto lock = state.settings.lock();
        try {
            throw std::runtime_error("inner");
        } catch (const std::runtime_error&) {
        }
    }
    EXPECT_FALSE(state.settings.poisoned());
    EXPECT_NO_THROW(settings_snapshot(state));

    // Here the exception passes through the live guard from expect_state_lock, after a half-done
    // write.
    EXPECT_THROW(
        {
            auto lock = expect_state_lock(state.settings);
            lock->device_name = "half-done";
            throw std::runtime_error("programming error");
        },
        std::runtime_error);
    EXPECT_TRUE(state.settings.poisoned());
    // After poisoning, both reading and locking refuse with the same message instead of exposing
    // the half-done value.
    EXPECT_EQ(thrown_message([&] { settings_snapshot(state); }), "state lock poisoned");
    EXPECT_EQ(thrown_message([&] { (void)expect_state_lock(state.settings); }), "state lock poisoned");
    // The other members keep working.
    EXPECT_FALSE(webdav_from_state(state).ok());
}

TEST(app_state, BusyGuardGivesTheFlagBackOnEveryPath) {
    std::atomic<bool> busy{false};
    {
        auto guard = BusyGuard::try_take(busy);
        ASSERT_TRUE(guard.has_value());
        EXPECT_TRUE(busy.load());
        EXPECT_FALSE(BusyGuard::try_take(busy).has_value());
        EXPECT_TRUE(busy.load());  // a refused take leaves it with its holder
    }
    EXPECT_FALSE(busy.load());

    try {
        auto guard = BusyGuard::try_take(busy);
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(busy.load());

    // Explicit release path: once released, the guard's destructor must leave the flag to whoever
    // took it next.
    auto guard = BusyGuard::try_take(busy);
    guard->release();
    EXPECT_FALSE(busy.load());
    auto other = BusyGuard::try_take(busy);
    ASSERT_TRUE(other.has_value());
    guard.reset();  // an already released guard must not free someone else's flag
    EXPECT_TRUE(busy.load());
}

TEST(app_state, OnlyOneContenderTakesBusy) {
    std::atomic<bool> busy{false};
    std::atomic<int> winners{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so the vector needs no lock; guards stay alive until
    // the end so the winner cannot release before the others try.
    std::vector<std::optional<BusyGuard>> guards(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            guards[i] = BusyGuard::try_take(busy);
            if (guards[i]) ++winners;
        });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
}

TEST(app_state, LookupBeforeRegistrationNamesTheType) {
    homvale::testing::TestApp app;
    // Before manage(), lookup throws a logic_error naming the type.
    EXPECT_EQ(thrown_message([&] { app_state(app); }),
              "state() called before manage() for homvale_desktop_lib::app::AppState");
    auto state = std::make_shared<AppState>(config::settings_default(), nullptr);
    EXPECT_TRUE(app.state().manage(state));
    // A second registration of the same type is refused, and lookup keeps returning the first
    // object.
    EXPECT_FALSE(app.state().manage(std::make_shared<AppState>(config::settings_default(), nullptr)));
    EXPECT_EQ(app_state(app).get(), state.get());
}
