#include "support/vault_standin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "http/http_client.hpp"

namespace homvale::testing {

namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Returns the value of one hex digit in either case, or -1 for any other character.
int hexv(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A %XX escape is decoded only when two hex digits follow the percent sign; anything else is
// copied as is, and plus becomes a space only when asked, as for query values.
std::string pct_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexv(s[i + 1]) >= 0 && hexv(s[i + 2]) >= 0) {
            out += static_cast<char>(hexv(s[i + 1]) * 16 + hexv(s[i + 2]));
            i += 2;
        } else if (plus_is_space && s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

// Keeps unreserved characters, and slash when asked, and writes every other byte as %XX in
// uppercase hex; e.g. a space becomes %20 and the two UTF-8 bytes of é become %C3%A9.
std::string pct_encode(std::string_view s, bool keep_slash) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// Splits on & and then at the first =; pieces without = are dropped and a repeated key keeps its
// last value. Keys are decoded without plus-to-space, values with it.
std::map<std::string, std::string> query_map(std::string_view q) {
    std::map<std::string, std::string> out;
    while (!q.empty()) {
        auto amp = q.find('&');
        auto piece = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
        auto eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        out[pct_decode(piece.substr(0, eq), false)] = pct_decode(piece.substr(eq + 1), true);
    }
    return out;
}

std::string base64(std::string_view s) {
    // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a NUL, so one extra byte
    // is reserved and the result trimmed to the returned count; e.g. 5 bytes give 8 characters.
    std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Escapes the four characters that matter in element text and double-quoted attributes; single
// quotes pass through unchanged.
std::string xml_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string_view reason(int status) { return http::reason_phrase(static_cast<std::uint16_t>(status)); }

// Loops because send may take only part of the data; MSG_NOSIGNAL turns a closed peer into a false
// return instead of SIGPIPE, and EINTR retries.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Allow header of an OPTIONS reply when no set_options entry covers the path.
const char* kDefaultAllow = "OPTIONS, GET, HEAD, PUT, DELETE, PROPFIND, MKCOL, MOVE";

// The password of a Basic credential, when the header holds one.
std::optional<std::string> basic_password(const std::string& header) {
    // Only whole 4-character Base64 groups are accepted; EVP_DecodeBlock gives 3 bytes per group,
    // so 12 characters yield 9 bytes before padding is taken off.
    if (header.rfind("Basic ", 0) != 0) return std::nullopt;
    std::string in = header.substr(6);
    if (in.empty() || in.size() % 4 != 0) return std::nullopt;
    std::string out(in.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    if (n < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    while (!in.empty() && in.back() == '=') {  // the decoder counts padding as zero bytes
        in.pop_back();
        if (!out.empty()) out.pop_back();
    }
    // Everything after the first colon is the password, so the password may itself contain colons.
    auto colon = out.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return out.substr(colon + 1);
}

// Unix time in whole seconds, used for the created, used, revoked and expiry stamps.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// An empty optional becomes JSON null, so absent fields still appear in replies as null.
template <class T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
    if (!v) return nullptr;
    return *v;
}

VaultStandin::Reply json_reply(const nlohmann::ordered_json& j, int status = 200) {
    VaultStandin::Reply r;
    r.status = status;
    r.body = j.dump();
    return r;
}

// A 404 whose error text names what was missing; e.g. not_found("link") gives {"error":"unknown
// link"}.
VaultStandin::Reply not_found(std::string_view what) {
    return json_reply({{"error", fmt::format("unknown {}", what)}}, 404);
}

// ordered_json keeps the keys in this order in the reply; the row's path is not part of the
// output.
nlohmann::ordered_json link_json(const VaultStandin::LinkRow& l) {
    return {{"id", l.id},
            {"url", l.url},
            {"createdAt", opt(l.created_at)},
            {"expiresAt", opt(l.expires_at)},
            {"lastAccessAt", opt(l.last_access_at)},
            {"accessCount", l.access_count},
            {"scope", l.scope},
            {"level", l.level},
            {"requireEmail", l.require_email},
            {"hasPassword", l.has_password}};
}

// Gives an empty string when the key is missing or not a string, so a lookup by id or slug then
// matches only rows whose field is empty.
std::string text_of(const nlohmann::json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The name must be given lowercase, as serve stores names; a missing header reads the same as an
// empty one.
std::string VaultStandin::Request::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

VaultStandin::VaultStandin(int port) {
    // Replies of a small household space, enough to click through the whole program.
    set_action_json("space", R"({"id":"org-martin","name":"Famille Martin","kind":"family"})");
    set_action_json("processing", R"({"processing":[{"id":"p1","name":"facture-eau.pdf","bytes":48213,"stage":"analyse","since":1767225600}]})");
    set_action_json("devices", R"({"devices":[{"id":"d1","label":"Poste de travail","createdAt":1767225600,"lastUsedAt":1767229200,"revokedAt":null,"current":true}]})");
    set_action_json("revokeDevice", R"({"ok":true})");
    set_action_json("guides", R"({"guides":[{"slug":"bien-demarrer","title":"Bien démarrer","subtitle":"Les premiers pas","category":"Essentiel"}]})");
    set_action_json("guide", R"({"slug":"bien-demarrer","title":"Bien démarrer","subtitle":"Les premiers pas","content":"Choisissez une zone puis un dossier."})");
    set_action_json("links", R"({"links":[]})");
    set_action_json("revokeLink", R"({"ok":true})");
    set_action_json("share", R"({"url":"http://127.0.0.1/s/abc","filename":"document.pdf"})");
    set_action_json("storage", R"({"usedBytes":1048576,"quotaBytes":10737418240})");

    // Both accept_loop and Stall faults poll the read end of this pipe, so one write from the
    // destructor wakes them all.
    if (::pipe(wake_) != 0) throw std::runtime_error("pipe failed");
    // Listens on loopback only; a port of 0 lets the kernel choose, and getsockname then reads the
    // real port back into port_.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error(fmt::format("stand-in cannot listen on port {}: {}", port, std::strerror(errno)));
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The acceptor starts only after port_ is known, since it may serve requests at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is woken and joined first so no new worker appears, then open connections are shut
// down so blocked recv calls return, and only then are the workers joined and the descriptors
// closed.
VaultStandin::~VaultStandin() {
    stopping_ = true;
    char b = 1;
    // The byte is never read back, so it stays readable and ends every current and later poll on
    // the pipe, including those of stalled replies.
    [[maybe_unused]] auto w = ::write(wake_[1], &b, 1);
    acceptor_.join();
    std::vector<Worker> workers;
    {
        std::lock_guard lock(mutex_);
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
        // Workers are moved out under the lock but joined outside it, since each worker's finish
        // step takes mutex_ itself.
        workers.swap(workers_);
    }
    for (auto& w : workers) w.thread.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string VaultStandin::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void VaultStandin::set_api_token(std::string token) {
    std::lock_guard lock(mutex_);
    api_token_ = std::move(token);
}
void VaultStandin::set_action(const std::string& action, Reply reply) {
    std::lock_guard lock(mutex_);
    actions_[action] = std::move(reply);
}
// The text is stored without checking that it is JSON, so a test can serve any body.
void VaultStandin::set_action_json(const std::string& action, std::string json, int status) {
    Reply r;
    r.status = status;
    r.body = std::move(json);
    set_action(action, std::move(r));
}
void VaultStandin::set_pairing(Pairing pairing) {
    std::lock_guard lock(mutex_);
    pairing_ = std::move(pairing);
}
void VaultStandin::set_devices(std::vector<DeviceRow> devices) {
    std::lock_guard lock(mutex_);
    devices_ = std::move(devices);
}
void VaultStandin::set_guides(std::vector<GuideRow> guides) {
    std::lock_guard lock(mutex_);
    guides_ = std::move(guides);
}
void VaultStandin::set_links(std::vector<LinkRow> links) {
    std::lock_guard lock(mutex_);
    links_ = std::move(links);
}
std::vector<VaultStandin::DeviceRow> VaultStandin::devices() const {
    std::lock_guard lock(mutex_);
    // Without a set_devices call the table is unset and an empty list comes back.
    return devices_.value_or(std::vector<DeviceRow>{});
}
std::vector<VaultStandin::LinkRow> VaultStandin::links() const {
    std::lock_guard lock(mutex_);
    return links_.value_or(std::vector<LinkRow>{});
}
void VaultStandin::set_drive_credentials(std::string user, std::string password) {
    std::lock_guard lock(mutex_);
    drive_user_ = std::move(user);
    drive_password_ = std::move(password);
}
void VaultStandin::set_drive_entries(std::vector<DriveEntry> entries) {
    std::lock_guard lock(mutex_);
    entries_ = std::move(entries);
}
void VaultStandin::set_options(const std::string& path, Options options) {
    std::lock_guard lock(mutex_);
    options_[path] = std::move(options);
}
// Trailing slashes are stripped so upstream plus a request target starting with / does not double
// the slash.
void VaultStandin::set_drive_upstream(std::string base_url) {
    std::lock_guard lock(mutex_);
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    upstream_ = std::move(base_url);
}
// A later fault for the same action replaces the earlier one.
void VaultStandin::fault_action(const std::string& action, Fault fault) {
    std::lock_guard lock(mutex_);
    action_faults_[action] = fault;
}
void VaultStandin::fault_path(const std::string& path, Fault fault) {
    std::lock_guard lock(mutex_);
    path_faults_[path] = fault;
}
void VaultStandin::clear_faults() {
    std::lock_guard lock(mutex_);
    action_faults_.clear();
    path_faults_.clear();
}

std::vector<VaultStandin::Request> VaultStandin::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}
// Matches the decoded path only, whatever the method or query, on a copy of the recorded list.
std::vector<VaultStandin::Request> VaultStandin::requests_to(const std::string& path) const {
    std::vector<Request> out;
    for (auto& r : requests()) {
        if (r.path == path) out.push_back(r);
    }
    return out;
}
// Bodies of every recorded request to the API path in arrival order, including refused and faulted
// ones.
std::vector<std::string> VaultStandin::api_bodies() const {
    std::vector<std::string> out;
    for (auto& r : requests_to(kApiPath)) out.push_back(r.body);
    return out;
}
void VaultStandin::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

void VaultStandin::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A byte on the wake pipe or the stopping_ flag ends the loop even when a connection is
        // also waiting.
        if (stopping_ || (fds[1].revents & POLLIN)) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept, e.g. a peer that left before being accepted, just goes back to polling.
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        // Threads that ended are joined as new ones come, so a long session does not pile them up.
        std::erase_if(workers_, [](Worker& w) {
            if (!*w.done) return false;
            w.thread.join();
            return true;
        });
        // The descriptor is listed so the destructor can shut it down; serve's finish step removes
        // it again.
        open_fds_.push_back(fd);
        // done is shared with the thread so later accepts can tell which workers ended and join
        // them without blocking.
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers_.push_back({std::thread([this, fd, done] {
                                serve(fd);
                                *done = true;
                            }),
                            done});
    }
}

// A fault with times 0 applies to every request; a positive count goes down on each use and the
// entry is removed after its last, e.g. times 2 fires twice. Callers hold mutex_.
std::optional<VaultStandin::Fault> VaultStandin::take_fault(std::map<std::string, Fault>& table,
                                                             const std::string& key) {
    auto it = table.find(key);
    if (it == table.end()) return std::nullopt;
    Fault f = it->second;
    if (it->second.times > 0 && --it->second.times == 0) table.erase(it);
    return f;
}

void VaultStandin::serve(int fd) {
    std::string in;
    char buf[8192];
    // The descriptor leaves open_fds_ under the lock before it is closed, so the destructor never
    // shuts down one that finish has already closed.
    auto finish = [&] {
        std::lock_guard lock(mutex_);
        std::erase(open_fds_, fd);
        ::close(fd);
    };
    // One request per connection, answered with Connection: close.
    std::size_t head_end = std::string::npos;
    // Reads until the blank line that ends the head; a closed socket or more than 1 MiB received
    // first ends the connection without any reply.
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return finish();
        in.append(buf, static_cast<std::size_t>(n));
        if (in.size() > (1u << 20)) return finish();
    }
    Request req;
    std::string_view head(in.data(), head_end);
    auto line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    // The request line must contain two spaces, with the method before the first and the target
    // between them; the version after the second is ignored.
    auto sp1 = line.find(' ');
    auto sp2 = line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return finish();
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
    while (!rest.empty()) {
        auto e = rest.find("\r\n");
        std::string_view h = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
        auto colon = h.find(':');
        // Header lines without a colon are skipped; names are lowercased, values trimmed of spaces
        // and tabs, and a repeated name keeps its last value.
        if (colon == std::string_view::npos) continue;
        std::string_view value = h.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        req.headers[lower(std::string(h.substr(0, colon)))] = std::string(value);
    }
    std::size_t length = 0;
    // A Content-Length that does not parse closes the connection without reply; without the header
    // the body is taken as empty.
    if (auto cl = req.header("content-length"); !cl.empty()) {
        try {
            length = std::stoul(cl);
        } catch (const std::exception&) {
            return finish();
        }
    }
    // A client waiting on Expect: 100-continue gets the interim answer before the body is read.
    if (lower(req.header("expect")) == "100-continue" && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
        return finish();
    }
    req.body = in.substr(head_end + 4);
    while (req.body.size() < length) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return finish();
        req.body.append(buf, static_cast<std::size_t>(n));
    }
    // Any bytes received beyond Content-Length are dropped from the body.
    req.body.resize(std::min(req.body.size(), length));
    std::string_view target = req.target;
    if (auto scheme = target.find("://"); scheme != std::string_view::npos) {
        auto slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    // path is the decoded target without its query, while req.target keeps the raw form.
    req.path = pct_decode(target.substr(0, target.find('?')), false);

    std::optional<Fault> fault;
    // route sets fault, and the request is recorded before any fault acts, so even a cut or
    // stalled request shows up in requests().
    Reply reply = route(req, fault);
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
    }
    // Cut closes the connection without sending anything.
    if (fault && fault->kind == FaultKind::Cut) return finish();
    // Stall waits up to the fault's duration, waking early when the destructor writes to the pipe,
    // then closes with no reply.
    if (fault && fault->kind == FaultKind::Stall) {
        pollfd p{wake_[0], POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(fault->stall.count()));
        return finish();
    }
    // Status keeps the route's headers but replaces the status and body with an error naming the
    // injected code.
    if (fault && fault->kind == FaultKind::Status) {
        reply.status = fault->status;
        reply.body = fmt::format(R"({{"error":"injected {}"}})", fault->status);
    }
    // Malformed keeps the status and headers but sends JSON that breaks off midway.
    if (fault && fault->kind == FaultKind::Malformed) reply.body = R"({"broken": [1, 2,)";

    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason(reply.status));
    if (!reply.content_type.empty()) out += fmt::format("Content-Type: {}\r\n", reply.content_type);
    for (const auto& [k, v] : reply.headers) out += fmt::format("{}: {}\r\n", k, v);
    out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", reply.body.size());
    // HEAD gets the same head, Content-Length included, but no body.
    if (req.method != "HEAD") out += reply.body;
    // A failed send is not reported; the connection is wound down the same way.
    send_all(fd, out);
    ::shutdown(fd, SHUT_WR);
    // Let the client read everything before the socket goes.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 2000);
    finish();
}

// API posts get their fault inside api, by action first; every other request takes a path fault
// here, so a path fault also covers pairing pages and drive requests.
VaultStandin::Reply VaultStandin::route(const Request& req, std::optional<Fault>& fault) {
    if (req.path == kApiPath && req.method == "POST") return api(req, fault);
    {
        std::lock_guard lock(mutex_);
        fault = take_fault(path_faults_, req.path);
    }
    if (req.path == kDevicePath && req.method == "GET") return device_page(req);
    return drive(req);
}

VaultStandin::Reply VaultStandin::api(const Request& req, std::optional<Fault>& fault) {
    // An unparsable body or one without a string action falls under the action ?, answered only if
    // a test set a reply or fault under that name.
    std::string action = "?";
    nlohmann::json body;
    try {
        body = nlohmann::json::parse(req.body);
        if (body.is_object() && body.contains("action") && body["action"].is_string()) {
            action = body["action"].get<std::string>();
        }
    } catch (const std::exception&) {
    }
    std::lock_guard lock(mutex_);
    // An action fault wins; a path fault is used up only when no action fault applies.
    fault = take_fault(action_faults_, action);
    if (!fault) fault = take_fault(path_faults_, req.path);
    Reply unauthorized;
    unauthorized.status = 401;
    unauthorized.body = R"({"error":"unauthorized"})";
    const std::string auth = req.header("authorization");
    const std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
    // Access is open when no API token is set; otherwise the header must be Bearer plus that
    // token, or carry the token of a device not yet revoked.
    bool accepted = api_token_.empty() || auth == "Bearer " + api_token_;
    if (devices_) {
        for (const auto& d : *devices_) accepted = accepted || (!d.token.empty() && d.token == token && !d.revoked_at);
    }
    // A token found only on revoked devices is refused even when it also equals the API token.
    if (!accepted || token_revoked(token)) return unauthorized;
    // Live tables answer first; the canned actions_ reply is used only when account_action returns
    // nothing.
    if (auto live = account_action(action, body, token)) return *live;
    auto it = actions_.find(action);
    if (it == actions_.end()) {
        Reply r;
        r.status = 400;
        r.body = R"({"error":"unknown action"})";
        return r;
    }
    Reply r = it->second;
    if (action == "share" && r.status == 200 && body.contains("path") && body["path"].is_string()) {
        // Name the shared file after the request, as the service does.
        auto path = body["path"].get<std::string>();
        // For a path without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole path
        // becomes the name; e.g. /a/b.pdf gives b.pdf.
        auto name = path.substr(path.rfind('/') + 1);
        try {
            auto j = nlohmann::json::parse(r.body);
            if (j.is_object() && j.contains("filename")) {
                j["filename"] = name;
                r.body = j.dump();
            }
        } catch (const std::exception&) {
        }
    }
    return r;
}

// A token counts as revoked only when every device carrying it is revoked; an unrevoked one means
// it was paired again. An empty token or unset table never counts as revoked.
bool VaultStandin::token_revoked(const std::string& token) const {
    if (!devices_ || token.empty()) return false;
    bool revoked = false;
    for (const auto& d : *devices_) {
        if (d.token != token) continue;
        if (!d.revoked_at) return false;  // paired again since
        revoked = true;
    }
    return revoked;
}

// Answers from the live tables while the caller holds mutex_; returns nothing when the table is
// unset or the action is none of these, so api falls back to canned replies.
std::optional<VaultStandin::Reply> VaultStandin::account_action(const std::string& action,
                                                                const nlohmann::json& body,
                                                                const std::string& token) {
    if (devices_ && action == "devices") {
        auto list = nlohmann::ordered_json::array();
        for (const auto& d : *devices_) {
            list.push_back({{"id", d.id},
                            {"label", opt(d.label)},
                            {"createdAt", opt(d.created_at)},
                            {"lastUsedAt", opt(d.last_used_at)},
                            {"revokedAt", opt(d.revoked_at)},
                            {"current", !d.token.empty() && d.token == token && !d.revoked_at}});
        }
        return json_reply({{"devices", list}});
    }
    if (devices_ && action == "revokeDevice") {
        const std::string id = text_of(body, "id");
        for (auto& d : *devices_) {
            if (d.id != id) continue;
            // Revoking twice keeps the first revocation time and still answers ok.
            if (!d.revoked_at) d.revoked_at = now_seconds();
            return json_reply({{"ok", true}});
        }
        return not_found("device");
    }
    if (guides_ && action == "guides") {
        auto list = nlohmann::ordered_json::array();
        for (const auto& g : *guides_) {
            list.push_back(
                {{"slug", g.slug}, {"title", g.title}, {"subtitle", opt(g.subtitle)}, {"category", opt(g.category)}});
        }
        return json_reply({{"guides", list}});
    }
    if (guides_ && action == "guide") {
        const std::string slug = text_of(body, "slug");
        for (const auto& g : *guides_) {
            if (g.slug == slug) {
                return json_reply(
                    {{"slug", g.slug}, {"title", g.title}, {"subtitle", opt(g.subtitle)}, {"content", g.content}});
            }
        }
        return not_found("guide");
    }
    if (links_ && action == "links") {
        const std::string path = text_of(body, "path");
        auto list = nlohmann::ordered_json::array();
        for (const auto& l : *links_) {
            // Only links whose path equals the requested one are listed; with no path given, only
            // links with an empty path match.
            if (l.path == path) list.push_back(link_json(l));
        }
        return json_reply({{"links", list}});
    }
    if (links_ && action == "revokeLink") {
        const std::string id = text_of(body, "id");
        // Removes every link carrying that id, and answers 404 when none did.
        auto gone = std::erase_if(*links_, [&](const LinkRow& l) { return l.id == id; });
        if (gone == 0) return not_found("link");
        return json_reply({{"ok", true}});
    }
    if (links_ && action == "share") {
        const std::string path = text_of(body, "path");
        if (path.empty() || path.front() != '/') return json_reply({{"error", "bad path"}}, 400);
        LinkRow l;
        l.id = fmt::format("l{}", next_link_++);
        l.path = path;
        l.url = fmt::format("{}/s/{}", url(), l.id);
        l.created_at = now_seconds();
        // expiryDays must be an unsigned JSON number; e.g. 7 sets expires_at to created_at +
        // 604800 seconds, and any other type leaves no expiry.
        if (auto days = body.find("expiryDays"); days != body.end() && days->is_number_unsigned()) {
            l.expires_at = *l.created_at + static_cast<std::int64_t>(days->get<std::uint64_t>()) * 86400;
        }
        l.scope = text_of(body, "scope");
        l.level = text_of(body, "level");
        auto email = body.find("requireEmail");
        l.require_email = email != body.end() && email->is_boolean() && email->get<bool>();
        auto password = body.find("password");
        // Only whether a password string was sent is kept, never its text.
        l.has_password = password != body.end() && password->is_string();
        links_->push_back(l);
        return json_reply({{"url", l.url}, {"filename", path.substr(path.rfind('/') + 1)}});
    }
    return std::nullopt;
}

VaultStandin::Reply VaultStandin::device_page(const Request& req) {
    auto q = req.target.find('?');
    auto keys = query_map(q == std::string::npos ? std::string_view{} : std::string_view(req.target).substr(q + 1));
    Pairing p;
    {
        std::lock_guard lock(mutex_);
        p = pairing_;
        // Pairing makes a device of this computer, unless its token already names a live one.
        if (devices_ && keys.count("port") && keys.count("state")) {
            bool live = std::any_of(devices_->begin(), devices_->end(),
                                    [&](const DeviceRow& d) { return d.token == p.token && !d.revoked_at; });
            if (!live) {
                auto now = now_seconds();
                // New ids follow the table size, so a single existing row gives d2; revoked rows
                // remain and count too. The label comes from the name query key when present.
                devices_->push_back({fmt::format("d{}", devices_->size() + 1),
                                     keys.count("name") ? std::optional(keys["name"]) : std::nullopt, now, now,
                                     std::nullopt, p.token});
            }
        }
    }
    Reply r;
    auto port = keys.find("port");
    // Without both port and state the page answers 400 and no redirect is made; the device table
    // is left unchanged in that case too.
    if (port == keys.end() || keys.find("state") == keys.end()) {
        r.status = 400;
        r.content_type = "text/html; charset=utf-8";
        r.body = "<p>Lien d'appairage incomplet.</p>";
        return r;
    }
    // The redirect goes to the client's loopback callback on the given port with the pairing
    // token, then username and org when configured, the state (the configured one overriding the
    // request's) and any extra pairs, all percent-encoded.
    std::string cb = fmt::format("http://127.0.0.1:{}/?token={}", port->second, pct_encode(p.token, false));
    if (p.send_username) cb += "&username=" + pct_encode(p.username, false);
    if (p.org) cb += "&org=" + pct_encode(*p.org, false);
    cb += "&state=" + pct_encode(p.state.value_or(keys["state"]), false);
    for (const auto& [k, v] : p.extra) cb += "&" + pct_encode(k, false) + "=" + pct_encode(v, false);
    r.status = 302;
    r.content_type = "text/html; charset=utf-8";
    r.headers.emplace_back("Location", cb);
    // Both the device name and the callback URL are escaped, since they come from the request and
    // the settings.
    r.body = fmt::format("<p>Appareil « {} » autorisé. <a href=\"{}\">Continuer</a></p>", xml_escape(keys["name"]),
                         xml_escape(cb));
    return r;
}

VaultStandin::Reply VaultStandin::drive(const Request& req) {
    std::unique_lock lock(mutex_);
    // A revoked device's token opens nothing, whatever drive stands behind.
    if (auto password = basic_password(req.header("authorization")); password && token_revoked(*password)) {
        Reply r;
        r.status = 401;
        r.content_type = "text/plain";
        r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"drive\"");
        return r;
    }
    // Every method but OPTIONS goes upstream when one is set; the upstream is copied and the lock
    // released so the forwarded request runs without holding mutex_.
    if (!upstream_.empty() && req.method != "OPTIONS") {
        std::string upstream = upstream_;
        lock.unlock();
        return forward(req, upstream);
    }
    Reply r;
    r.content_type = "text/plain";
    // The header must equal Basic plus the Base64 of user:password exactly; any other credential
    // gets 401 with a challenge.
    if (req.header("authorization") != "Basic " + base64(drive_user_ + ":" + drive_password_)) {
        r.status = 401;
        r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"drive\"");
        return r;
    }
    std::string path = req.path;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (req.method == "OPTIONS") {
        Options o;
        o.allow = kDefaultAllow;
        // A set_options entry replaces the default as a whole, so an entry without allow sends no
        // Allow header.
        if (auto it = options_.find(path); it != options_.end()) o = it->second;
        r.status = o.status;
        if (o.allow) r.headers.emplace_back("Allow", *o.allow);
        r.headers.emplace_back("DAV", "1, 2");
        return r;
    }
    // Only the root can be listed; PROPFIND elsewhere and every other method get 404.
    if (req.method == "PROPFIND" && path == "/") {
        std::string depth = req.header("depth");
        std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n";
        auto item = [&](const std::string& p, bool dir, std::uint64_t size, const std::optional<std::string>& name) {
            // hrefs keep their slashes, gain a trailing slash for collections other than the root,
            // and are escaped for XML after percent-encoding.
            xml += "<D:response><D:href>" + xml_escape(pct_encode(p, true)) + (dir && p != "/" ? "/" : "") +
                   "</D:href><D:propstat><D:prop>";
            if (name) xml += "<D:displayname>" + xml_escape(*name) + "</D:displayname>";
            xml += dir ? "<D:resourcetype><D:collection/></D:resourcetype>" : "<D:resourcetype/>";
            if (!dir) xml += fmt::format("<D:getcontentlength>{}</D:getcontentlength>", size);
            xml += "<D:getlastmodified>Thu, 01 Jan 2026 00:00:00 GMT</D:getlastmodified>";
            xml += "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>\n";
        };
        item("/", true, 0, std::nullopt);
        // Depth 0 lists the root alone; any other value, or no header, adds every configured
        // entry.
        if (depth != "0") {
            for (const auto& e : entries_) item(e.path, e.collection, e.size, e.display_name);
        }
        xml += "</D:multistatus>";
        r.status = 207;
        r.content_type = "application/xml; charset=utf-8";
        r.body = std::move(xml);
        return r;
    }
    r.status = 404;
    return r;
}

VaultStandin::Reply VaultStandin::forward(const Request& req, const std::string& upstream) {
    // A single client is made on first use and shared by every later forward; if creation fails,
    // that call throws.
    static const auto client = [] {
        auto c = http::HttpClient::create();
        if (!c) throw std::runtime_error("stand-in: no HTTP client");
        return *c;
    }();
    http::Request out(req.method, upstream + req.target);
    for (const auto& [name, value] : req.headers) {
        // Host, user-agent and the connection and framing headers are left out of the copy.
        if (name == "host" || name == "connection" || name == "content-length" || name == "transfer-encoding" ||
            name == "expect" || name == "user-agent" || name == "keep-alive") {
            continue;
        }
        std::string v = value;
        if (name == "destination" && v.rfind(url(), 0) == 0) v = upstream + v.substr(url().size());
        out.header(name, v, name == "authorization");
    }
    // A body is sent when one arrived or a Content-Length was given, so an explicit empty upload
    // keeps its empty body.
    if (!req.body.empty() || req.headers.count("content-length")) out.body = http::Body::bytes(req.body);
    auto outcome = client->send(std::move(out));
    Reply r;
    // A transport failure becomes a 502 carrying the failure text as its body.
    if (!outcome.ok()) {
        r.status = 502;
        r.content_type = "text/plain";
        r.body = outcome.failure().text;
        return r;
    }
    auto& resp = outcome.response();
    r.status = resp.status;
    // The content type stays empty so the upstream Content-Type passes through once, among the
    // copied headers.
    r.content_type.clear();
    for (const auto& [name, value] : resp.headers) {
        std::string n = lower(name);
        // Framing headers are dropped because serve writes its own Content-Length and Connection:
        // close.
        if (n == "content-length" || n == "transfer-encoding" || n == "connection" || n == "keep-alive") continue;
        r.headers.emplace_back(name, value);
    }
    r.body = std::move(resp.body);
    return r;
}

}  // namespace homvale::testing
