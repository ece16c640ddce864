#include <unistd.h>

#include <cstdio>

#include "lib/run_app.hpp"

int main(int argc, char** argv) {
    int status = homvale::lib::run_app(argc, argv);
    // Tasks of the run time (the sync loop among them) may still be running: end the process
    // without tearing down what they use.
    std::fflush(nullptr);
    ::_exit(status);
}
