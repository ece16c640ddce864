// The program as the end-to-end tests run it: the shipped entry point, with the sync loop's
// period taken from HOMVALE_TEST_SYNC_PERIOD (whole seconds, 1 to 3600) so that a test need not
// wait a minute for the next pass, and the updater pointed at the test's own endpoint, key and
// CA (HOMVALE_TEST_UPDATER_ENDPOINT, _PUBKEY, _CA). Built for the tests only.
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
    if (const char* e = std::getenv("HOMVALE_TEST_UPDATER_ENDPOINT")) start.updater.endpoint = e;
    if (const char* k = std::getenv("HOMVALE_TEST_UPDATER_PUBKEY")) start.updater.pubkey = k;
    if (const char* ca = std::getenv("HOMVALE_TEST_UPDATER_CA")) start.updater.ca_file = ca;
    int status = homvale::lib::run_app(argc, argv, start);
    std::fflush(nullptr);
    ::_exit(status);
}
