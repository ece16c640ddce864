#pragma once

#include "sync/scheduler.hpp"

namespace homvale::lib {

// What a test build of the program may change; the shipped program runs on the defaults.
struct StartOptions {
    sync::LoopTiming sync_timing;
};

// The program's entry point: assembles the shell, builds its configuration on a thread with an
// 8 MiB stack, then builds and runs the shell. Returns the exit status.
int run_app(int argc, char** argv, const StartOptions& start = {});

}  // namespace homvale::lib
