// The program as the end-to-end tests run it: the shipped entry point, with the sync loop's
// period taken from HOMVALE_TEST_SYNC_PERIOD (whole seconds, 1 to 3600) so that a test need not
// wait a minute for the next pass. Built for the tests only.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "lib/run_app.hpp"

int main(int argc, char** argv) {
    homvale::lib::StartOptions start;
    if (const char* period = std::getenv("HOMVALE_TEST_SYNC_PERIOD")) {
        char* end = nullptr;
        long s = std::strtol(period, &end, 10);
        if (end != period && *end == '\0' && s > 0 && s <= 3600) start.sync_timing.period = std::chrono::seconds{s};
    }
    int status = homvale::lib::run_app(argc, argv, start);
    std::fflush(nullptr);
    ::_exit(status);
}
