#pragma once
// A small HTTP forwarding proxy between the client and a real server, on 127.0.0.1 and a free
// port: each connection carries one request (forwarded with "Connection: close"). Rules answer a
// request with another status, before or after the server has carried it out; response bodies
// can be slowed down. Stops by itself when the object goes.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace homvale::testing {

class ForwardingProxy {
public:
    struct Rule {
        std::string method;  // "PUT"
        std::string path;    // the request target as sent, without a query ("/Z/a%20b.txt")
        int status = 500;    // what the client is answered
        bool forward = false;  // true: the server carries the request out first, its answer is dropped
        int times = -1;        // how many requests it answers; -1: every one
    };

    explicit ForwardingProxy(int upstream_port);
    ~ForwardingProxy();
    ForwardingProxy(const ForwardingProxy&) = delete;
    ForwardingProxy& operator=(const ForwardingProxy&) = delete;

    // "http://127.0.0.1:{port}".
    std::string url() const;
    void add_rule(Rule rule);
    // Bytes a second of every response from the server, 0 for no limit.
    void set_rate(std::uint64_t bytes_per_second) { rate_.store(bytes_per_second); }
    // How many requests a rule answered, and how many came in at all.
    int answered() const { return answered_.load(); }
    int requests() const { return requests_.load(); }

private:
    void accept_loop();
    void serve(int client);
    bool take_rule(const std::string& method, const std::string& path, Rule& out);

    int upstream_port_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> rate_{0};
    std::atomic<int> answered_{0};
    std::atomic<int> requests_{0};
    std::mutex mutex_;
    std::vector<Rule> rules_;
    std::vector<std::thread> workers_;  // guarded by mutex_
    std::thread acceptor_;
};

}  // namespace homvale::testing
