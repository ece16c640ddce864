#pragma once
// What a process and the processes below it use, read from /proc: CPU time so far and memory,
// for the benchmarks that count a running program and its web view's processes.

#include <sys/types.h>

#include <map>
#include <string>

namespace homvale::testing {

struct ProcessUsage {
    pid_t ppid = -1;
    long long ticks = 0;  // own user + system time, and that of reaped children
    long long rss_kib = 0;   // resident now
    long long peak_kib = 0;  // the most it was ever resident (VmHWM)
    std::string name;
};

// The process and its descendants, as they are now.
std::map<pid_t, ProcessUsage> process_tree(pid_t root);

// Ticks used since `before` by the processes of `after` (a process new since then counts from
// zero); with `only`, by that one process alone, or without it (`except`).
long long ticks_used(const std::map<pid_t, ProcessUsage>& before, const std::map<pid_t, ProcessUsage>& after);
long long ticks_used(const std::map<pid_t, ProcessUsage>& before, const std::map<pid_t, ProcessUsage>& after,
                     pid_t pid, bool only);

// The one-minute load average.
double load_average_1();

}  // namespace homvale::testing
