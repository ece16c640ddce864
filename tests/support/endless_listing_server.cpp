#include "support/endless_listing_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace homvale::testing {

namespace {

bool send_all(int fd, const std::string& s) {
    const char* p = s.data();
    std::size_t n = s.size();
    while (n > 0) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

}  // namespace

EndlessListingServer::EndlessListingServer(Kind kind) : kind_(kind) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
        throw std::runtime_error("endless server: bind/listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
}

EndlessListingServer::~EndlessListingServer() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
}

std::string EndlessListingServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void EndlessListingServer::run() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int c = ::accept(listen_fd_, nullptr, nullptr);
        if (c < 0) continue;
        serve(c);
        ::close(c);
    }
}

void EndlessListingServer::serve(int fd) {
    // The request itself does not matter: read what came, answer.
    char buf[8192];
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        head.append(buf, static_cast<std::size_t>(n));
    }
    if (!send_all(fd, "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml; charset=utf-8\r\n"
                      "Connection: close\r\n\r\n<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                      "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/Z/</D:href>"
                      "<D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop>"
                      "</D:propstat></D:response>"))
        return;
    std::string block;
    if (kind_ == Kind::Entries) {
        for (int i = 0; i < 200; ++i)
            block += "<D:response><D:href>/Z/f" + std::to_string(i) +
                     "</D:href><D:propstat><D:prop><D:getcontentlength>1</D:getcontentlength></D:prop>"
                     "</D:propstat></D:response>";
    } else if (kind_ == Kind::Text) {
        if (!send_all(fd, "<D:response><D:href>/Z/")) return;
        block.assign(64 * 1024, 'a');
    } else {
        for (int i = 0; i < 1000; ++i) block += "<!-- rien -->";
    }
    while (!stop_ && send_all(fd, block)) sent_ += block.size();
}

}  // namespace homvale::testing
