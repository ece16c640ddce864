/*
 * Serves scripted raw HTTP replies on a loopback port from one background thread. The constructor
 * binds to a kernel-chosen port and starts run(), which accepts one connection at a time and calls
 * serve() until it asks to close. serve() parses a request head and body, appends a Seen record
 * under mu_, and then plays the steps of the next Reply. stop_ is shared with the destructor and
 * checked by the polling and pause loops, so a stop ends them within about 50 ms.
 */
#include "support/scripted_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace homvale::testing {

namespace {

// Compares byte by byte after ASCII lowering, so header names match whatever case the client used.
bool iequal(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool send_all(int fd, const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; short
        // writes loop on the remaining bytes.
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string ScriptedHttpServer::Seen::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (iequal(n, name)) return v;
    // A missing header and an empty one both give an empty string.
    return "";
}

ScriptedHttpServer::Reply ScriptedHttpServer::reply(int status, const std::string& reason,
                                                    std::vector<std::pair<std::string, std::string>> headers,
                                                    const std::string& body) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& [n, v] : headers) head += n + ": " + v + "\r\n";
    // Content-Length comes from the body size and follows the given headers: a 2-byte body gives
    // Content-Length: 2.
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return Reply{{Step{head + body, {}}}, true};
}

ScriptedHttpServer::ScriptedHttpServer(std::vector<Reply> replies) : replies_(std::move(replies)) {
    // At least one reply is needed, because serve() falls back to index replies_.size() - 1 as the
    // last reply.
    if (replies_.empty()) throw std::invalid_argument("no scripted reply");
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname then reads which one it chose.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("scripted server: bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
    // Setting stop_ first and shutting the socket down wakes the poll in run(). The join comes
    // before close, so run() has ended before its descriptor goes away.
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
}

std::string ScriptedHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<ScriptedHttpServer::Seen> ScriptedHttpServer::seen() const {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
}

bool ScriptedHttpServer::pause(std::chrono::milliseconds ms) {
    // Sleeps in 10 ms slices so a stop cuts a long scripted pause short; false means the server is
    // stopping.
    auto until = std::chrono::steady_clock::now() + ms;
    while (std::chrono::steady_clock::now() < until) {
        if (stop_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !stop_;
}

void ScriptedHttpServer::run() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 50 ms timeout lets the loop notice stop_ even when no connection arrives.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        // Connections are served one at a time; others wait in the listen backlog of 16 until this
        // one closes.
        while (!stop_ && serve(fd)) {
        }
        ::close(fd);
    }
}

// Reads one request and plays one reply; true when the connection stays open for another.
bool ScriptedHttpServer::serve(int fd) {
    std::string buf;
    std::size_t head_end = std::string::npos;
    char tmp[65536];
    // read_more waits for readable data and appends one recv's worth. It returns false on a stop,
    // a poll error, or when the peer closes.
    auto read_more = [&]() {
        for (;;) {
            if (stop_) return false;
            pollfd p{fd, POLLIN, 0};
            int r = ::poll(&p, 1, 50);
            if (r == 0) continue;
            if (r < 0) return false;
            ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) return false;
            buf.append(tmp, static_cast<std::size_t>(n));
            return true;
        }
    };
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!read_more()) return false;
    Seen seen;
    seen.head = buf.substr(0, head_end);
    std::size_t line_end = seen.head.find("\r\n");
    std::string first = seen.head.substr(0, line_end);
    // For "GET /a HTTP/1.1" the spaces fall at 3 and 6, giving method GET and target /a; with only
    // one space the target stays empty.
    std::size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    seen.method = first.substr(0, sp1);
    seen.target = sp1 != sp2 ? first.substr(sp1 + 1, sp2 - sp1 - 1) : "";
    std::size_t pos = line_end == std::string::npos ? seen.head.size() : line_end + 2;
    while (pos < seen.head.size()) {
        std::size_t e = seen.head.find("\r\n", pos);
        if (e == std::string::npos) e = seen.head.size();
        std::string line = seen.head.substr(pos, e - pos);
        std::size_t c = line.find(':');
        if (c != std::string::npos) {
            std::string v = line.substr(c + 1);
            while (!v.empty() && v.front() == ' ') v.erase(0, 1);
            seen.headers.emplace_back(line.substr(0, c), v);
        }
        pos = e + 2;
    }
    std::size_t length = 0;
    // Without a Content-Length header no body is read.
    if (std::string cl = seen.header("Content-Length"); !cl.empty()) length = std::stoull(cl);
    while (buf.size() < head_end + 4 + length)
        if (!read_more()) break;
    seen.body = buf.substr(head_end + 4, length);
    {
        std::lock_guard<std::mutex> g(mu_);
        seen_.push_back(std::move(seen));
    }
    // With two replies, the third request finds next_ at 2; min gives 1, so the last reply answers
    // again.
    const Reply& reply = replies_[std::min(next_, replies_.size() - 1)];
    ++next_;
    for (const Step& step : reply.steps) {
        // A step with empty bytes is a pure pause. A failed send, or a stop during a pause, ends
        // the connection.
        if (!step.bytes.empty() && !send_all(fd, step.bytes)) return false;
        if (step.pause.count() > 0 && !pause(step.pause)) return false;
    }
    // Keeping the connection open makes run() read the next request from the same socket.
    return !reply.close;
}

}  // namespace homvale::testing
