/*
 * Relays each client connection to the upstream port on loopback, one request per connection. The
 * acceptor thread hands connections to workers through accept_until. serve() reads the head and
 * body, records the head and looks for a rule. It then either answers from the rule alone, or
 * forwards with Connection: close and an optional remapped target. The reply is either streamed
 * back at rate_ or buffered for a rule or a rewrite. Rules, rewrite, target map, heads and workers
 * are shared under mutex_.
 */
#include "support/forwarding_proxy.hpp"
#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace homvale::testing {

namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Reads until the blank line that ends a head; what came after it stays in `rest`.
bool read_head(int fd, std::string& head, std::string& rest) {
    std::string buf;
    char tmp[8192];
    for (;;) {
        auto end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
            head = buf.substr(0, end + 4);
            rest = buf.substr(end + 4);
            return true;
        }
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(n));
    }
}

std::uint64_t content_length(const std::string& head) {
    std::string l = lower(head);
    // Searching the lower-cased head matches any capitalisation, and 17 skips
    // "\r\ncontent-length:". No header counts as an empty body.
    auto at = l.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::stoull(l.substr(at + 17));
}

// The head with its Connection header replaced by "Connection: close".
std::string closing_head(const std::string& head) {
    std::string out;
    std::size_t pos = 0;
    while (pos < head.size()) {
        auto eol = head.find("\r\n", pos);
        std::string line = head.substr(pos, eol - pos);
        pos = eol + 2;
        if (line.empty()) break;
        if (lower(line).rfind("connection:", 0) == 0) continue;
        out += line + "\r\n";
    }
    return out + "Connection: close\r\n\r\n";
}

int connect_local(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // On failure the socket is closed and -1 returned, and serve() then drops the client without
    // an answer.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

ForwardingProxy::ForwardingProxy(int upstream_port) : upstream_port_(upstream_port) {
    listen_fd_ = listen_on_loopback("proxy", 64, port_);
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined before the worker list is taken, so no thread is added after the swap.
// The workers are joined outside the lock because serve() takes mutex_.
ForwardingProxy::~ForwardingProxy() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
}

std::string ForwardingProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ForwardingProxy::add_rule(Rule rule) {
    std::lock_guard lock(mutex_);
    rules_.push_back(std::move(rule));
}

void ForwardingProxy::set_rewrite(Rewrite rewrite) {
    std::lock_guard lock(mutex_);
    rewrite_ = std::move(rewrite);
}

void ForwardingProxy::set_target_map(std::function<std::string(const std::string&)> map) {
    std::lock_guard lock(mutex_);
    target_map_ = std::move(map);
}

std::vector<std::string> ForwardingProxy::heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
}

// The first rule in the order added wins. A count of 0 is spent, and -1 is never decremented.
// Example: times 2 answers two requests, then the rule is skipped. The copy returned already has
// the decrement.
bool ForwardingProxy::take_rule(const std::string& method, const std::string& path, const std::string& head,
                                Rule& out) {
    std::lock_guard lock(mutex_);
    for (auto& r : rules_) {
        if (r.method != method || (!r.path.empty() && r.path != path) || r.times == 0) continue;
        if (r.when && !r.when(head)) continue;
        if (r.times > 0) --r.times;
        out = r;
        return true;
    }
    return false;
}

void ForwardingProxy::accept_loop() {
    accept_until(listen_fd_, stopping_, mutex_, workers_, [this](int c) { serve(c); });
}

// serve() always reads the whole request before anything else, so a rule answer never closes over
// unread bytes.
void ForwardingProxy::serve(int client) {
    std::string head, body;
    if (!read_head(client, head, body)) return;
    ++requests_;
    const std::uint64_t length = content_length(head);
    char tmp[65536];
    while (body.size() < length) {
        ssize_t n = ::recv(client, tmp, sizeof tmp, 0);
        if (n <= 0) return;  // the client gave up on its request: so does the server
        body.append(tmp, static_cast<std::size_t>(n));
    }
    const auto sp1 = head.find(' ');
    const auto sp2 = head.find(' ', sp1 + 1);
    const std::string method = head.substr(0, sp1);
    std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    // Rules match the target without its query, but the target map below gets the full target,
    // query included.
    if (auto q = path.find('?'); q != std::string::npos) path.resize(q);

    {
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
    }
    Rule rule;
    const bool ruled = take_rule(method, path, head, rule);
    // Counts every ruled answer, including status 0, where nothing is written and the client only
    // sees the connection close.
    auto answer_rule = [&] {
        ++answered_;
        if (rule.status == 0) return;
        std::string reply = "HTTP/1.1 " + std::to_string(rule.status) + " Ruled\r\n";
        for (const auto& [n, v] : rule.headers) reply += n + ": " + v + "\r\n";
        reply += "Content-Length: 0\r\nConnection: close\r\n\r\n";
        send_all(client, reply);
    };
    // Without forward, the server never sees the request.
    if (ruled && !rule.forward) {
        answer_rule();
        return;
    }
    Rewrite rewrite;
    std::function<std::string(const std::string&)> target_map;
    {
        std::lock_guard lock(mutex_);
        rewrite = rewrite_;
        target_map = target_map_;
    }
    // The reply is buffered rather than streamed when a rule will replace it or a rewrite must
    // read it whole.
    const bool hooked = ruled && rule.after;
    const bool buffered = ruled || static_cast<bool>(rewrite);

    int up = connect_local(upstream_port_);
    if (up < 0) return;
    std::string out = closing_head(head);
    if (target_map) {
        const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
        // The offsets from the client's head still fit, because closing_head leaves the request
        // line as it was.
        out = out.substr(0, sp1 + 1) + target_map(target) + out.substr(sp2);
    }
    // An answer read whole to be rewritten must not come chunked: ask as HTTP/1.0.
    if (rewrite) {
        const auto eol = out.find("\r\n");
        const auto v = out.rfind(" HTTP/1.1", eol);
        // 9 is the length of " HTTP/1.1", and only the request line is searched.
        if (v != std::string::npos) out.replace(v, 9, " HTTP/1.0");
    }
    // body includes whatever arrived together with the head.
    bool sent = send_all(up, out) && send_all(up, body);
    std::string response;
    while (sent) {
        ssize_t n = ::recv(up, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        if (buffered) {
            response.append(tmp, static_cast<std::size_t>(n));
            continue;
        }
        // Passed on as it comes, at the set rate.
        const auto start = std::chrono::steady_clock::now();
        if (!send_all(client, std::string_view(tmp, static_cast<std::size_t>(n)))) break;
        if (const auto rate = rate_.load(); rate > 0) {
            // The next chunk waits until n bytes would have taken that long at the rate. Example:
            // 65536 bytes at 32768 bytes a second makes it due two seconds after the send began.
            const auto due = start + std::chrono::microseconds(static_cast<std::uint64_t>(n) * 1'000'000 / rate);
            std::this_thread::sleep_until(due);
        }
        // Lets a slowed stream end when the proxy is being destroyed.
        if (stopping_) break;
    }
    ::close(up);
    // The hook runs once the server's answer is complete and its connection is closed, before the
    // client gets anything.
    if (hooked) rule.after();
    // Without a hook, the server's answer is discarded and the client gets the rule's. With a
    // hook, the buffered server answer goes through.
    if (ruled && !hooked) {
        answer_rule();
        return;
    }
    if (!buffered) return;
    if (rewrite) {
        const auto end = response.find("\r\n\r\n");
        // A reply with no blank line is not passed on at all.
        if (end == std::string::npos) return;
        // rhead keeps the last header's CRLF, so the loop below sees every line with its
        // terminator.
        std::string rhead = response.substr(0, end + 2);
        std::string rbody = response.substr(end + 4);
        rewrite(method, path, rhead, rbody);
        // Content-Length as the body now is; the connection ends with the answer.
        std::string fixed;
        std::size_t pos = 0;
        while (pos < rhead.size()) {
            auto eol = rhead.find("\r\n", pos);
            if (eol == std::string::npos) break;
            std::string line = rhead.substr(pos, eol - pos);
            pos = eol + 2;
            const std::string l = lower(line);
            // Length, transfer encoding and connection are dropped and rewritten below to fit the
            // new body.
            if (l.rfind("content-length:", 0) == 0 || l.rfind("transfer-encoding:", 0) == 0 ||
                l.rfind("connection:", 0) == 0)
                continue;
            fixed += line + "\r\n";
        }
        fixed += "Content-Length: " + std::to_string(rbody.size()) + "\r\nConnection: close\r\n\r\n";
        response = fixed + rbody;
    }
    send_all(client, response);
}

}  // namespace homvale::testing
