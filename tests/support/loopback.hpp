#pragma once
// What the test servers written in the project share: a listening socket on 127.0.0.1 with a
// free port, and a send that goes on until everything is out.

#include <atomic>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace homvale::testing {

// Listens on 127.0.0.1 at a port the system picks; gives the socket and sets `port`. Throws,
// naming `who`, when it cannot.
int listen_on_loopback(std::string_view who, int backlog, int& port);

// Accepts connections on `listen_fd` until `stop`, each served by `serve` on a thread of its own
// (kept in `workers`, under `mu`, for the caller to join) and closed after.
void accept_until(int listen_fd, const std::atomic<bool>& stop, std::mutex& mu, std::vector<std::thread>& workers,
                  std::function<void(int)> serve);

// Sends all of `data`; false once the peer is gone.
bool send_all(int fd, std::string_view data);

}  // namespace homvale::testing
