#include "sync/scheduler.hpp"

#include <thread>

#include "app/app_state.hpp"
#include "sync/events.hpp"
#include "sync/runner.hpp"

namespace homvale::sync {

void run_sync_loop(const LoopDriver& driver, LoopTiming timing) {
    std::chrono::seconds elapsed{0};
    bool due_while_held = false;
    for (;;) {
        // Taken on every check, so a change seen during a skipped attempt is not replayed.
        bool taken = driver.take_dirty();
        // elapsed is zero only at the very first check: sleeps always add to it.
        const bool due = taken || due_while_held || elapsed >= timing.period || elapsed.count() == 0;
        if (due && driver.held_back && driver.held_back()) {
            due_while_held = true;
        } else if (due) {
            driver.run_pass();
            elapsed = std::chrono::seconds{0};
            due_while_held = false;
        }
        if (!driver.sleep(timing.tick)) return;
        elapsed += timing.tick;
    }
}

void sync_loop(shell::AppHandle& app, LoopTiming timing) {
    LoopDriver driver;
    // AppState is fetched on every check, as the record may only be registered later.
    driver.take_dirty = [&app] { return app::app_state(app)->dirty.exchange(false); };
    driver.run_pass = [&app] { sync_pass(app); };
    driver.held_back = [&app] {
        return static_cast<std::int64_t>(unix_now()) < app::app_state(app)->sync_not_before.load();
    };
    driver.sleep = [](std::chrono::seconds s) {
        std::this_thread::sleep_for(s);
        return true;
    };
    run_sync_loop(driver, timing);
}

void sync_task(shell::AppHandle& app) { sync_pass(app); }

// The shell's handle lives as long as the program, so the tasks hold it by reference.
void spawn_sync_pass(shell::AppHandle& app) {
    shell::AppHandle* handle = &app;
    app.spawn([handle] { sync_task(*handle); });
}

void spawn_sync_loop(shell::AppHandle& app, LoopTiming timing) {
    shell::AppHandle* handle = &app;
    app.spawn_blocking([handle, timing] { sync_loop(*handle, timing); });
}

}  // namespace homvale::sync
