#pragma once
// Starting sync passes and the periodic loop.

#include <chrono>
#include <functional>

#include "shell/app_handle.hpp"

namespace homvale::sync {

// The loop checks every `tick`; a quiet folder gets a pass once its sleeps add up to `period`.
struct LoopTiming {
    std::chrono::seconds tick{2};
    std::chrono::seconds period{60};
};

// What one run of the loop acts on; the program's loop binds these to AppState and sync_pass,
// tests to counters and a fake sleep.
struct LoopDriver {
    std::function<bool()> take_dirty;                  // swaps `dirty` to false, gives the old value
    std::function<void()> run_pass;                    // one attempt, awaited
    std::function<bool(std::chrono::seconds)> sleep;   // false ends the loop (tests only)
    // True while the drive asked for no request (optional): no attempt is made, and what was
    // due meanwhile is attempted once it ends.
    std::function<bool()> held_back;
};

// The counting of the loop: an attempt at the first check, when `dirty` was taken, or when
// the sleeps since the previous attempt reach the period; time inside a pass is not counted.
void run_sync_loop(const LoopDriver& driver, LoopTiming timing = {});

// The periodic loop on the program's state; never returns. Only test builds pass other timings.
void sync_loop(shell::AppHandle& app, LoopTiming timing = {});
// The task that spawn_sync_pass starts: one pass, awaited.
void sync_task(shell::AppHandle& app);

// One pass as a task of the run time; returns at once.
void spawn_sync_pass(shell::AppHandle& app);
// The periodic loop, spawned once at start and never awaited.
void spawn_sync_loop(shell::AppHandle& app, LoopTiming timing = {});

}  // namespace homvale::sync
