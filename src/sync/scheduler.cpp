#include "sync/scheduler.hpp"

#include <cstdlib>
#include <string_view>
#include <thread>

#include "app/app_state.hpp"
#include "sync/runner.hpp"

namespace homvale::sync {

void run_sync_loop(const LoopDriver& driver, LoopTiming timing) {
    std::chrono::seconds elapsed{0};
    for (;;) {
        // Taken on every check, so a change seen during a skipped attempt is not replayed.
        bool taken = driver.take_dirty();
        // elapsed is zero only at the very first check: sleeps always add to it.
        if (taken || elapsed >= timing.period || elapsed.count() == 0) {
            driver.run_pass();
            elapsed = std::chrono::seconds{0};
        }
        if (!driver.sleep(timing.tick)) return;
        elapsed += timing.tick;
    }
}

LoopTiming loop_timing_from_env() {
    LoopTiming timing;
    const char* mode = std::getenv("HOMVALE_TEST_MODE");
    const char* period = std::getenv("HOMVALE_TEST_SYNC_PERIOD");
    if (!mode || std::string_view(mode) != "1" || !period) return timing;
    char* end = nullptr;
    long s = std::strtol(period, &end, 10);
    if (end != period && *end == '\0' && s > 0 && s <= 3600) timing.period = std::chrono::seconds{s};
    return timing;
}

void sync_loop(shell::AppHandle& app) {
    LoopDriver driver;
    // AppState is fetched on every check, as the record may only be registered later.
    driver.take_dirty = [&app] { return app::app_state(app)->dirty.exchange(false); };
    driver.run_pass = [&app] { sync_pass(app); };
    driver.sleep = [](std::chrono::seconds s) {
        std::this_thread::sleep_for(s);
        return true;
    };
    run_sync_loop(driver, loop_timing_from_env());
}

void sync_task(shell::AppHandle& app) { sync_pass(app); }

// The shell's handle lives as long as the program, so the tasks hold it by reference.
void spawn_sync_pass(shell::AppHandle& app) {
    shell::AppHandle* handle = &app;
    app.spawn([handle] { sync_task(*handle); });
}

void spawn_sync_loop(shell::AppHandle& app) {
    shell::AppHandle* handle = &app;
    app.spawn_blocking([handle] { sync_loop(*handle); });
}

}  // namespace homvale::sync
