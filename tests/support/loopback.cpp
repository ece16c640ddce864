#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace homvale::testing {

int listen_on_loopback(std::string_view who, int backlog, int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Also catches a failed socket(), whose -1 went through setsockopt unchecked.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error(std::string(who) + ": bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

void accept_until(int listen_fd, const std::atomic<bool>& stop, std::mutex& mu, std::vector<std::thread>& workers,
                  std::function<void(int)> serve) {
    while (!stop) {
        pollfd p{listen_fd, POLLIN, 0};
        // The 100 ms poll lets the loop see `stop` even when no client connects; a failed accept
        // is skipped.
        if (::poll(&p, 1, 100) <= 0) continue;
        int c = ::accept(listen_fd, nullptr, nullptr);
        if (c < 0) continue;
        // mu keeps the vector steady against the caller joining it. Each worker closes its
        // connection once serve returns.
        std::lock_guard lock(mu);
        workers.emplace_back([serve, c] {
            serve(c);
            ::close(c);
        });
    }
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. Any return of zero or
        // less, EINTR included, gives false.
        ssize_t k = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (k <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(k));
    }
    return true;
}

}  // namespace homvale::testing
