#pragma once
// What the download benches share: a large file of bytes that do not compress, and curl's
// download of it, the floor a download is set beside.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/webdav_server.hpp"

namespace homvale::bench {

inline void make_file(const std::filesystem::path& p, std::size_t mib) {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + (i >> 11));
    for (std::size_t i = 0; i < mib; ++i) {
        block[0] = static_cast<char>(i);
        std::fwrite(block.data(), 1, block.size(), f);
    }
    std::fclose(f);
}

// Seconds for `curl -o /dev/null` of `url` on the test drive; ends the bench when curl fails.
inline double curl_seconds(const std::string& url) {
    using homvale::testing::WebDavServer;
    const std::string auth = std::string(WebDavServer::kUser) + ":" + WebDavServer::kPassword;
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("curl", "curl", "-s", "-f", "-o", "/dev/null", "-u", auth.c_str(), url.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "curl failed\n");
        std::exit(1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace homvale::bench
