// Serves the made-up large drive of the test support (tests/support/large_drive_server.hpp) until
// its standard input closes, for scripts/bench-sync-pass --large. Prints the drive's address, its
// entries and the bytes of their paths on one line.
//
//   large_drive_serve LEVELS FOLDERS FILES NAME_BYTES
#include <cstdio>
#include <cstdlib>

#include "support/large_drive_server.hpp"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s LEVELS FOLDERS FILES NAME_BYTES\n", argv[0]);
        return 2;
    }
    homvale::testing::LargeDriveServer::Shape shape{std::atoi(argv[1]), std::atoi(argv[2]), std::atoi(argv[3]),
                                                    std::atoi(argv[4])};
    homvale::testing::LargeDriveServer server(shape);
    std::printf("%s %llu %llu\n", server.url().c_str(), static_cast<unsigned long long>(server.entries()),
                static_cast<unsigned long long>(server.path_bytes()));
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
}
