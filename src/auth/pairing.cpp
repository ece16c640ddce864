#include "auth/pairing.hpp"

#include "config/settings.hpp"
#include "shell/plugins/log.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace homvale::auth {

namespace {

using Clock = std::chrono::steady_clock;

// Enough for any browser's request head; a longer one is dropped unanswered.
constexpr std::size_t kMaxRequestHead = 16 * 1024;
// Spare connections beyond this evict the oldest, so a flood cannot exhaust descriptors.
constexpr std::size_t kMaxConnections = 64;
// How long the decisive answer may take to leave before the listener closes anyway.
constexpr std::chrono::milliseconds kFinalFlush{1000};

std::string errno_text(int err) { return std::strerror(err); }

// One accepted client. `in` collects bytes until the request head is complete, and `out` holds
// what is left of the answer once sent. An fd of -1 marks the connection as closed, so it is
// removed after the current round.
struct Connection {
    int fd = -1;
    std::string in;
    std::string out;
    bool answered = false;
};

// Setting fd to -1 makes a second call do nothing, including the one from the listener's CloseAll.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Covers the statuses judge passes to pairing_reply_page; any other status gets "Unknown".
std::string_view reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        default: return "Unknown";
    }
}

// Connection: close tells the browser that no second request follows on this socket.
// Content-Length counts body bytes, not characters.
std::string serialise(const HttpResponse& r) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason_phrase(r.status));
    for (const auto& [k, v] : r.headers) out += fmt::format("{}: {}\r\n", k, v);
    out += fmt::format("Content-Length: {}\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n", r.body.size());
    out += r.body;
    return out;
}

// The URL of a request head's first line ("METHOD URL VERSION").
std::string_view request_url(std::string_view head) {
    // "GET /?token=a&state=b HTTP/1.1" gives "/?token=a&state=b". A first line with no space gives
    // an empty URL, which judge answers as a request without a token.
    std::string_view line = head.substr(0, head.find_first_of("\r\n"));
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) return {};
    line.remove_prefix(sp + 1);
    return line.substr(0, line.find(' '));
}

// Where a complete request head ends, or npos.
std::size_t head_end(const std::string& in) {
    // The CRLF blank line is looked for first, and a bare LF pair is accepted as well. For "GET /
    // HTTP/1.1\r\n\r\n" the CRLF pair is at 14, so the head ends at 18.
    auto crlf = in.find("\r\n\r\n");
    if (crlf != std::string::npos) return crlf + 4;
    auto lf = in.find("\n\n");
    if (lf != std::string::npos) return lf + 2;
    return std::string::npos;
}

// A -1 from either digit makes percent_decode keep the '%' as a literal character.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A decisive answer is sent and then `outcome` is returned, which ends the listener. A
// non-decisive one is only sent, and listening goes on; `outcome` is set only on decisive answers.
struct Decision {
    bool decisive = false;
    HttpResponse response;
    std::optional<Result<PairingReply>> outcome;
    // What the log says of it: never a value of the query (the token, the state).
    log::Level level = log::Level::Debug;
    std::string log_line;
};

// Checks run in order: token, then state, then username. A request without a token is the only
// kind that leaves listening open.
Decision judge(std::string_view url, const std::string& expected_state) {
    auto q = url.find('?');
    auto keys = parse_query(q == std::string_view::npos ? std::string_view{} : url.substr(q + 1));
    Decision d;
    auto token = keys.find("token");
    if (token == keys.end()) {
        d.response = pairing_reply_page(404, "Requête inattendue.");
        d.log_line = "appairage : requête sans jeton, répondue 404";
        return d;
    }
    // From here every path ends the pairing, refused or accepted, so one request with a token and
    // a wrong state ends it with an error.
    d.decisive = true;
    auto state = keys.find("state");
    // Exact bytes, and no early exit on the first differing byte.
    bool state_ok = state != keys.end() && state->second.size() == expected_state.size() &&
                    CRYPTO_memcmp(state->second.data(), expected_state.data(), expected_state.size()) == 0;
    if (!state_ok) {
        d.response = pairing_reply_page(400, "Jeton d'état invalide.");
        d.outcome = Result<PairingReply>(
            AppError::other("La réponse du navigateur ne correspond pas à la demande (état invalide)."));
        d.level = log::Level::Warn;
        d.log_line = "appairage refusé : la réponse du navigateur porte un état invalide";
        return d;
    }
    auto username = keys.find("username");
    if (username == keys.end()) {
        d.response = pairing_reply_page(400, "Réponse incomplète.");
        d.outcome = Result<PairingReply>(AppError::protocol("callback sans username"));
        d.level = log::Level::Warn;
        d.log_line = "appairage refusé : la réponse du navigateur ne donne pas de nom d'utilisateur";
        return d;
    }
    PairingReply reply;
    reply.token = token->second;
    reply.username = username->second;
    // `org` is optional; when absent, reply.org stays empty.
    if (auto org = keys.find("org"); org != keys.end()) reply.org = org->second;
    d.response = pairing_reply_page(200, "Appareil autorisé. Vous pouvez fermer cet onglet et revenir à Homvale.");
    d.level = log::Level::Info;
    d.log_line = fmt::format("appairage : le navigateur a rapporté le jeton du compte {}", reply.username);
    d.outcome = Result<PairingReply>(std::move(reply));
    return d;
}

AppError interrupted(const std::string& why) {
    log::logf(log::Level::Warn, log::kAuth, "appairage abandonné : écoute locale interrompue : {}", why);
    return AppError::other("écoute locale interrompue : " + why);
}

// Sends what is left of `out`; false once the peer is gone or the socket is full.
bool send_some(int fd, std::string& out) {
    // Returns true only once `out` is empty. A send of 0 bytes or an error other than EINTR
    // returns false and leaves errno for the caller, which tells EAGAIN (socket full) from a gone
    // peer. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
    while (!out.empty()) {
        ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            out.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
    return true;
}

// The decisive answer: best effort within a short grace, then the caller closes everything.
void flush_final(int fd, std::string out) {
    // On EAGAIN it waits for POLLOUT with the time left, at least 1 ms. Any other error stops
    // trying at once. Shutting the write side marks the end of the answer; the descriptor itself
    // is closed by the listener's CloseAll.
    auto until = Clock::now() + kFinalFlush;
    while (!out.empty() && Clock::now() < until) {
        if (send_some(fd, out)) break;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return;
        pollfd p{fd, POLLOUT, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1)));
    }
    ::shutdown(fd, SHUT_WR);
}

}  // namespace

// The socket already held is closed before the other is taken. `other` is left with -1, so closing
// it later does nothing.
PairingServer& PairingServer::operator=(PairingServer&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Result<PairingServer> PairingServer::bind_loopback() {
    // Port 0 lets the kernel choose a free port. Binding to the loopback address keeps the socket
    // reachable from this machine only. Non-blocking mode lets the accept loop stop at EAGAIN.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return AppError::other("écoute locale impossible : " + errno_text(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        // errno is saved before close(), which may overwrite it.
        int err = errno;
        ::close(fd);
        return AppError::other("écoute locale impossible : " + errno_text(err));
    }
    return PairingServer(fd);
}

// Reads back the port the kernel chose at bind. The IPv6 branch covers a socket of that family,
// though bind_loopback only makes IPv4 ones.
Result<std::uint16_t> PairingServer::local_port() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return AppError::other("adresse d'écoute inattendue");
    }
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return AppError::other("adresse d'écoute inattendue");
}

void PairingServer::close() { close_fd(fd_); }

HttpResponse pairing_reply_page(int status, std::string_view message) {
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    r.body =
        "<!doctype html><meta charset=\"utf-8\"><title>Homvale</title>\n"
        "<style>\n"
        "body{margin:0;height:100vh;display:flex;align-items:center;justify-content:center;\n"
        "background:#0f2137;color:#eef2f8;font:16px/1.5 Montserrat,system-ui,sans-serif}\n"
        ".card{max-width:380px;padding:34px 32px;border:1px solid rgba(255,255,255,.1);\n"
        "border-radius:16px;background:rgba(255,255,255,.04);text-align:center}\n"
        ".mark{width:38px;height:38px;margin:0 auto 16px;border-radius:11px;background:#1d3a57;\n"
        "color:#fff;display:flex;align-items:center;justify-content:center;font-weight:700}\n"
        "p{margin:0;color:#9fb0c6;font-size:15px}\n"
        "</style>\n"
        "<div class=\"card\"><div class=\"mark\">B</div><p>";
    r.body += message;
    r.body += "</p></div>";
    return r;
}

// The deadline is fixed once at entry and does not move when requests arrive.
Result<PairingReply> pairing_listener(PairingServer server, std::string expected_state,
                                      std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::deque<Connection> conns;
    // Runs on every return: a decisive connection is closed here after flush_final, and every
    // spare connection too.
    struct CloseAll {
        std::deque<Connection>& c;
        ~CloseAll() {
            for (auto& x : c) close_fd(x.fd);
        }
    } close_all{conns};

    std::vector<pollfd> fds;
    for (;;) {
        auto now = Clock::now();
        if (now >= deadline) {
            log::logf(log::Level::Warn, log::kAuth, "appairage abandonné : aucune réponse du navigateur en {}",
                      duration_text(limit));
            return AppError::other("Délai dépassé : aucune réponse du navigateur.");
        }
        // ceil keeps a sub-millisecond remainder from turning into a 0 ms busy poll. For example,
        // 2500.3 ms left gives 2501, capped to 1000 so the deadline is checked every second.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        int wait_ms = static_cast<int>(std::min<long long>(left, 1000));

        fds.clear();
        // fds[0] is the listening socket and fds[i+1] belongs to conns[i]. This pairing holds
        // because conns only grows or shrinks after the loop over it.
        fds.push_back({server.fd(), POLLIN, 0});
        for (const auto& c : conns) {
            // An answered connection waits to be writable to send the rest; any other waits for
            // input.
            short ev = c.answered ? POLLOUT : POLLIN;
            fds.push_back({c.fd, ev, 0});
        }
        int ready = ::poll(fds.data(), fds.size(), wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return interrupted(errno_text(errno));
        }
        // On timeout, the next round checks the deadline again.
        if (ready == 0) continue;

        // Existing connections first, in arrival order; new ones are polled next round.
        std::size_t count = conns.size();
        // Only connections that existed when fds was built are visited; later ones have no entry
        // in fds yet.
        for (std::size_t i = 0; i < count; ++i) {
            Connection& c = conns[i];
            short rev = fds[i + 1].revents;
            if (rev == 0 || c.fd < 0) continue;
            if (c.answered) {
                // The connection closes on a hard send error or once fully sent. On EAGAIN it
                // stays open and waits for the next POLLOUT.
                if (!send_some(c.fd, c.out) && errno != EAGAIN && errno != EWOULDBLOCK) close_fd(c.fd);
                else if (c.out.empty()) close_fd(c.fd);
                continue;
            }
            char buf[4096];
            ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            // A spurious wakeup leaves the connection as it is. A read of 0 means the peer closed,
            // and it is dropped below.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n <= 0) {
                close_fd(c.fd);
                continue;
            }
            c.in.append(buf, static_cast<std::size_t>(n));
            std::size_t end = head_end(c.in);
            if (end == std::string::npos) {
                // Past 16 KiB with no blank line yet, the connection is dropped with no answer.
                if (c.in.size() > kMaxRequestHead) close_fd(c.fd);
                continue;
            }
            // Only the first line of the head is judged; headers and any body are ignored.
            Decision d = judge(request_url(std::string_view(c.in).substr(0, end)), expected_state);
            if (log::enabled(d.level)) log::write(d.level, log::kAuth, d.log_line);
            std::string wire = serialise(d.response);
            if (d.decisive) {
                // Return at once. The outcome is always set when decisive, and other connections
                // are closed by CloseAll.
                flush_final(c.fd, std::move(wire));
                return std::move(*d.outcome);
            }
            // Non-decisive: the reading side is shut, so later input from this client is never
            // read.
            c.answered = true;
            c.in.clear();
            c.out = std::move(wire);
            ::shutdown(c.fd, SHUT_RD);
            if (!send_some(c.fd, c.out) && errno != EAGAIN && errno != EWOULDBLOCK) close_fd(c.fd);
            else if (c.out.empty()) close_fd(c.fd);
        }
        // Closed connections are removed only after the loop, so the indices into fds stay valid
        // during it.
        std::erase_if(conns, [](const Connection& c) { return c.fd < 0; });

        // An error on the listening socket ends the pairing instead of polling it again.
        if (fds[0].revents & (POLLERR | POLLNVAL)) {
            return interrupted("socket d'écoute en erreur");
        }
        if (fds[0].revents & POLLIN) {
            for (;;) {
                // Accepts every pending connection until EAGAIN, since the socket is non-blocking.
                int fd = ::accept4(server.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                    // A connection that went before it was taken, or a momentary lack of
                    // descriptors: the listener goes on.
                    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EMFILE ||
                        errno == ENFILE || errno == ENOBUFS || errno == ENOMEM || errno == EPERM) {
                        // These errors may pass, so accepting stops for this round and resumes on
                        // the next readiness.
                        break;
                    }
                    return interrupted(errno_text(errno));
                }
                // At 64 connections a 65th closes and drops the oldest, the front of the deque.
                if (conns.size() >= kMaxConnections) {
                    close_fd(conns.front().fd);
                    conns.pop_front();
                }
                conns.push_back(Connection{fd, {}, {}, false});
            }
        }
    }
}

// 120000 gives "2 min", 90000 gives "90 s" and 1500 gives "1500 ms". Zero gives "0 s", because the
// minute branch needs a positive count.
std::string duration_text(std::chrono::milliseconds d) {
    auto ms = d.count();
    if (ms > 0 && ms % 60000 == 0) return fmt::format("{} min", ms / 60000);
    if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
    return fmt::format("{} ms", ms);
}

// "%41" is decoded as one byte. An escape with a non-hex digit, or one cut short at the end, is
// kept as it stands. The raw bytes then pass through config::utf8_lossy.
std::string percent_decode(std::string_view text) {
    std::string raw;
    raw.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                raw += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        raw += text[i];
    }
    return config::utf8_lossy(raw);
}

// Pieces without '=' are dropped. '+' becomes a space in values only, not in keys. For a repeated
// key the last one wins, so "a=1&a=2" gives a="2", and "token=" still counts as present with an
// empty value.
std::map<std::string, std::string> parse_query(std::string_view query) {
    std::map<std::string, std::string> out;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        auto eq = piece.find('=');
        if (!piece.empty() && eq != std::string_view::npos) {
            std::string value(piece.substr(eq + 1));
            std::replace(value.begin(), value.end(), '+', ' ');
            out[percent_decode(piece.substr(0, eq))] = percent_decode(value);
        }
    }
    return out;
}

// Every byte other than an ASCII letter or digit becomes an upper-case %XX, so a space becomes
// "%20". Space is reserved for the worst case of three characters per byte.
std::string percent_encode_alnum(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (keep) out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// 32 random bytes become 64 lower-case hex digits. Fails when RAND_bytes does not report success.
Result<std::string> draw_pairing_state() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return AppError::other("source aléatoire indisponible");
    std::string out;
    out.reserve(64);
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// Trailing slashes are stripped so that an app_url ending in '/' does not produce "//fr/device".
// The hex state passes through the encoder unchanged.
std::string device_page_url(std::string_view app_url, std::uint16_t port, std::string_view state,
                            std::string_view device_name) {
    while (!app_url.empty() && app_url.back() == '/') app_url.remove_suffix(1);
    return fmt::format("{}/fr/device?port={}&state={}&name={}", app_url, port, percent_encode_alnum(state),
                       percent_encode_alnum(device_name));
}

}  // namespace homvale::auth
