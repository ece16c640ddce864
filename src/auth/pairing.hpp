#pragma once
// Browser pairing's local side: a small HTTP listener on 127.0.0.1 that waits for the browser to
// come back with the account's token, and the page it answers with.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/result.hpp"

namespace homvale::auth {

inline constexpr std::chrono::seconds kPairingTimeout{300};

struct PairingReply {
    std::string token;  // never logged
    std::string username;
    std::optional<std::string> org;
};

// A listening socket on 127.0.0.1 with a port the system chose; closed when the object goes.
class PairingServer {
public:
    // Fails with Other "écoute locale impossible : {}".
    static Result<PairingServer> bind_loopback();

    PairingServer(PairingServer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    PairingServer& operator=(PairingServer&& other) noexcept;
    PairingServer(const PairingServer&) = delete;
    PairingServer& operator=(const PairingServer&) = delete;
    ~PairingServer() { close(); }

    // The bound port; fails with Other "adresse d'écoute inattendue" when the socket's local
    // address is not an IP address.
    Result<std::uint16_t> local_port() const;
    int fd() const { return fd_; }
    void close();

private:
    explicit PairingServer(int fd) : fd_(fd) {}
    int fd_ = -1;
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// The small dark page shown in the browser around `message` (fixed texts, written unescaped).
HttpResponse pairing_reply_page(int status, std::string_view message);

// Waits for the request that carries the token, answering every other request 404, until
// `limit` has passed. Many connections are served side by side without blocking, so idle or
// slow ones (browsers open spare connections) cannot hold up the one that matters.
Result<PairingReply> pairing_listener(PairingServer server, std::string expected_state,
                                      std::chrono::milliseconds limit = kPairingTimeout);

// "5 min", "2 s", "500 ms": a wait as the log says it.
std::string duration_text(std::chrono::milliseconds d);

// Query text after the first "?" as key → value ("+" is a space in values only; invalid UTF-8
// becomes U+FFFD; a repeated key keeps its last value).
std::map<std::string, std::string> parse_query(std::string_view query);
// "%" + two hex digits (either case) → that byte; any other "%" stays; then lossy UTF-8.
std::string percent_decode(std::string_view text);
// Every byte that is not an ASCII letter or digit → "%XX" (upper-case hex).
std::string percent_encode_alnum(std::string_view text);

// 32 bytes from the system's secure random source as 64 lower-case hex digits.
Result<std::string> draw_pairing_state();

// appUrl (trailing "/" removed) + "/fr/device?port=…&state=…&name=…".
std::string device_page_url(std::string_view app_url, std::uint16_t port, std::string_view state,
                            std::string_view device_name);

}  // namespace homvale::auth
