#pragma once
// An HTTPS server for updater tests on 127.0.0.1 and a free port: a throw-away test CA (made
// at start, trusted only by clients that name ca_file()), a server certificate it signed for
// 127.0.0.1, and a table of routes by path. A route may cut its body short after announcing
// its full length. Stops when the object goes.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace homvale::testing {

class HttpsServer {
public:
    struct Route {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        // Sends only this many body bytes (after a Content-Length of the whole), then closes.
        std::optional<std::size_t> cut_after;
        // No Content-Length: the body ends when the connection closes.
        bool unannounced = false;
    };

    HttpsServer();
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // "https://127.0.0.1:{port}".
    std::string url() const;
    const std::filesystem::path& ca_file() const { return ca_file_; }
    void route(const std::string& path, Route r);
    // Paths asked for, in order.
    std::vector<std::string> seen() const;

private:
    void run();
    void serve(int fd);

    TempDir dir_{"homvale-https"};
    std::filesystem::path ca_file_;
    SSL_CTX* ctx_ = nullptr;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::map<std::string, Route> routes_;
    std::vector<std::string> seen_;
    std::thread thread_;
};

}  // namespace homvale::testing
