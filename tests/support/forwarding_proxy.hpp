#pragma once
// A small HTTP forwarding proxy between the client and a real server, on 127.0.0.1 and a free
// port: each connection carries one request (forwarded with "Connection: close"). Rules answer a
// request with another status, before or after the server has carried it out; response bodies
// can be slowed down. Stops by itself when the object goes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace homvale::testing {

class ForwardingProxy {
public:
    struct Rule {
        std::string method;  // "PUT"
        std::string path;    // the request target as sent, without a query ("/Z/a%20b.txt"); empty: any
        int status = 500;    // what the client is answered; 0: the connection is closed unanswered
        bool forward = false;  // true: the server carries the request out first, its answer is dropped
        int times = -1;        // how many requests it answers; -1: every one
        std::vector<std::pair<std::string, std::string>> headers{};  // sent with the rule's answer
        // When set, the rule applies only to requests whose head it accepts.
        std::function<bool(const std::string& head)> when{};
        // When set (with forward), runs once the server has answered, and the client then gets
        // the server's own answer instead of the rule's: a hook between two requests.
        std::function<void()> after{};
    };
    // Changes a server's answer before the client sees it: the head's lines (status line
    // first, Content-Length fixed afterwards) and the whole body.
    using Rewrite = std::function<void(const std::string& method, const std::string& target, std::string& head,
                                       std::string& body)>;

    explicit ForwardingProxy(int upstream_port);
    ~ForwardingProxy();
    ForwardingProxy(const ForwardingProxy&) = delete;
    ForwardingProxy& operator=(const ForwardingProxy&) = delete;

    // "http://127.0.0.1:{port}".
    std::string url() const;
    void add_rule(Rule rule);
    // Every answer of the server goes through `rewrite` (read whole first).
    void set_rewrite(Rewrite rewrite);
    // Every request target is changed by `map` before it reaches the server.
    void set_target_map(std::function<std::string(const std::string&)> map);
    // The request heads seen so far, in order.
    std::vector<std::string> heads() const;
    // Bytes a second of every response from the server, 0 for no limit.
    void set_rate(std::uint64_t bytes_per_second) { rate_.store(bytes_per_second); }
    // How many requests a rule answered, and how many came in at all.
    int answered() const { return answered_.load(); }
    int requests() const { return requests_.load(); }

private:
    void accept_loop();
    void serve(int client);
    bool take_rule(const std::string& method, const std::string& path, const std::string& head, Rule& out);

    int upstream_port_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> rate_{0};
    std::atomic<int> answered_{0};
    std::atomic<int> requests_{0};
    mutable std::mutex mutex_;
    std::vector<Rule> rules_;
    Rewrite rewrite_;
    std::function<std::string(const std::string&)> target_map_;
    std::vector<std::string> heads_;
    std::vector<std::thread> workers_;  // guarded by mutex_
    std::thread acceptor_;
};

}  // namespace homvale::testing
