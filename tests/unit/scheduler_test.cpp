// The periodic loop's counting, driven by a fake sleep: no real waits.
#include <gtest/gtest.h>

#include <set>

#include "sync/scheduler.hpp"

using namespace std::chrono_literals;
using homvale::sync::LoopDriver;
using homvale::sync::LoopTiming;

namespace {

// Runs the loop for `checks` checks. `dirty_before` holds the checks before which the watcher
// raised `dirty`; `dirty_during_pass` the checks whose pass sees a new change. Gives the checks
// that attempted a pass, and the fake clock's reading at each attempt.
struct Run {
    std::vector<int> attempts;
    std::vector<std::int64_t> attempt_times;
};

Run run_loop(int checks, std::set<int> dirty_before, std::set<int> dirty_during_pass = {},
             std::chrono::seconds pass_length = 0s, LoopTiming timing = {}) {
    Run run;
    int check = 0;
    bool dirty = false;
    std::int64_t clock = 0;
    LoopDriver d;
    d.take_dirty = [&] {
        if (dirty_before.count(check)) dirty = true;
        return std::exchange(dirty, false);
    };
    d.run_pass = [&] {
        run.attempts.push_back(check);
        run.attempt_times.push_back(clock);
        clock += pass_length.count();
        if (dirty_during_pass.count(check)) dirty = true;
    };
    d.sleep = [&](std::chrono::seconds s) {
        EXPECT_EQ(s, timing.tick);
        clock += s.count();
        return ++check < checks;
    };
    homvale::sync::run_sync_loop(d, timing);
    return run;
}

TEST(SchedulerLoop, AttemptsAtStartOnChangesAndAfterSixtySecondsOfSleep) {
    struct Case {
        const char* name;
        std::set<int> dirty_before;
        std::set<int> dirty_during_pass;
        std::vector<int> attempts;
    } cases[] = {
        {"quiet folder: start, then every 30 sleeps", {}, {}, {0, 30, 60}},
        {"a change restarts the count", {5}, {}, {0, 5, 35, 65}},
        {"change at the first check is taken by the first attempt", {0}, {}, {0, 30, 60}},
        {"change during the loop's own pass gives one more at the next check", {}, {0}, {0, 1, 31, 61}},
        {"changes at consecutive checks", {3, 4}, {}, {0, 3, 4, 34, 64}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_loop(70, c.dirty_before, c.dirty_during_pass).attempts, c.attempts) << c.name;
    }
}

TEST(SchedulerLoop, TimeInsideAPassIsNotCounted) {
    auto run = run_loop(61, {}, {}, 45s);
    ASSERT_EQ(run.attempts, (std::vector<int>{0, 30, 60}));
    // Each attempt starts 60 s of sleep after the end of the previous one.
    EXPECT_EQ(run.attempt_times, (std::vector<std::int64_t>{0, 105, 210}));
}

TEST(SchedulerLoop, TakesDirtyOnEveryCheck) {
    int takes = 0;
    int sleeps = 0;
    LoopDriver d;
    d.take_dirty = [&] { ++takes; return false; };
    d.run_pass = [] {};
    d.sleep = [&](std::chrono::seconds) { return ++sleeps < 10; };
    homvale::sync::run_sync_loop(d);
    EXPECT_EQ(takes, 10);
}

// While the drive asks for no request, the loop attempts nothing; what fell due meanwhile (the
// start, a change, the period) is attempted at the first check after the hold ends.
TEST(SchedulerLoop, NoAttemptWhileTheDriveAsksToWait) {
    struct Case {
        const char* name;
        std::set<int> held;  // checks at which the hold is on
        std::set<int> dirty_before;
        std::vector<int> attempts;
    } cases[] = {
        {"held from the start", {0, 1, 2, 3}, {}, {4, 34, 64}},
        {"a change while held", {10, 11, 12}, {11}, {0, 13, 43}},
        {"the period ends while held", {29, 30, 31}, {}, {0, 32, 62}},
        {"held but nothing due", {5, 6, 7}, {}, {0, 30, 60}},
    };
    for (const auto& c : cases) {
        std::vector<int> attempts;
        int check = 0;
        bool dirty = false;
        LoopDriver d;
        d.take_dirty = [&] {
            if (c.dirty_before.count(check)) dirty = true;
            return std::exchange(dirty, false);
        };
        d.run_pass = [&] { attempts.push_back(check); };
        d.held_back = [&] { return c.held.count(check) > 0; };
        d.sleep = [&](std::chrono::seconds) { return ++check < 70; };
        homvale::sync::run_sync_loop(d);
        EXPECT_EQ(attempts, c.attempts) << c.name;
    }
}

}  // namespace
