#pragma once
// A small in-memory WebDAV drive with the habits of drives that are not Apache (names that
// differ only in case stored as one, no ETags, replies without Content-Length, short bodies),
// run from odd_dav_server.py and stopped by its pid when the object goes.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace homvale::testing {

class OddDavServer {
public:
    struct Habits {
        bool case_insensitive = false;
        bool no_etag = false;
        bool no_length = false;
        bool short_bodies = false;
    };

    explicit OddDavServer(Habits habits);
    ~OddDavServer();
    OddDavServer(const OddDavServer&) = delete;
    OddDavServer& operator=(const OddDavServer&) = delete;

    // "http://127.0.0.1:{port}".
    std::string url() const;
    // One line per request answered: "METHOD /path status" (the path decoded).
    std::vector<std::string> requests() const;

private:
    TempDir dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace homvale::testing
