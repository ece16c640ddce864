#pragma once
// A tiny HTTP server for fault tests: one thread on 127.0.0.1 and a free port that answers each
// request with the next scripted raw reply (bytes, pauses, then close or keep the connection).
// It records every request it read. Stops by itself when the object goes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace homvale::testing {

class ScriptedHttpServer {
public:
    struct Step {
        std::string bytes;                       // written as they stand
        std::chrono::milliseconds pause{0};      // then wait this long
    };
    struct Reply {
        std::vector<Step> steps;
        bool close = true;  // close the connection after the reply
    };
    struct Seen {
        std::string method, target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::string head;  // the raw request head
        std::string header(const std::string& name) const;  // first match, ASCII case-insensitive
    };

    // A complete reply: status line with `reason`, the headers, Content-Length, the body.
    static Reply reply(int status, const std::string& reason,
                       std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& body = "");

    // Replies are used in order; the last one answers every later request.
    explicit ScriptedHttpServer(std::vector<Reply> replies);
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    // "http://127.0.0.1:{port}".
    std::string url() const;
    int port() const { return port_; }
    std::vector<Seen> seen() const;
    // Connections accepted so far.
    int connections() const { return connections_.load(); }

private:
    void run();
    bool serve(int fd);
    bool pause(std::chrono::milliseconds ms);

    std::vector<Reply> replies_;
    std::size_t next_ = 0;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mu_;
    std::vector<Seen> seen_;
    std::thread thread_;
};

}  // namespace homvale::testing
