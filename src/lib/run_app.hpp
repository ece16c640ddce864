#pragma once

namespace homvale::lib {

// The program's entry point: assembles the shell, builds its configuration on a thread with an
// 8 MiB stack, then builds and runs the shell. Returns the exit status.
int run_app(int argc, char** argv);

}  // namespace homvale::lib
