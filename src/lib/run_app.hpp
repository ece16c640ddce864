#pragma once

namespace homvale::lib {

// The program's entry point: assembles the shell, builds its configuration and runs it.
int run_app(int argc, char** argv);

}  // namespace homvale::lib
