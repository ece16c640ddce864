#include "support/large_drive_server.hpp"
#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>

namespace homvale::testing {

namespace {

constexpr std::string_view kFiller = " - Rapport annuel 2023 - version finale de l'équipe, relue et validée";
constexpr std::string_view kTime = "<D:getlastmodified>Tue, 15 Dec 2026 10:00:00 GMT</D:getlastmodified>";

// Escapes only space, apostrophe, percent and every byte from 0x80 up, each as '%' and two
// uppercase hex digits, high half first: the UTF-8 bytes 0xC3 0xA9 become "%C3%A9".
std::string encode(std::string_view path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (c == ' ' || c == '\'' || c == '%' || c >= 0x80) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Turns each %XX back into one byte; a '%' with fewer than two characters after it is copied as it
// is.
std::string decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

// The port is known before the thread starts, so url() is right at once.
LargeDriveServer::LargeDriveServer(Shape shape) : shape_(shape) {
    listen_fd_ = listen_on_loopback("large drive server", 16, port_);
    thread_ = std::thread([this] { run(); });
}

// thread_ is joined before mu_ is taken, so no new worker can be added while the workers are
// joined.
LargeDriveServer::~LargeDriveServer() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    std::lock_guard lock(mu_);
    for (auto& w : workers_) w.join();
    ::close(listen_fd_);
}

std::string LargeDriveServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Every name is exactly name_bytes long. If byte `cut` is a UTF-8 continuation byte (10xxxxxx),
// the cut steps back to the lead byte, so an "é" split by the cut is dropped whole and 'x' makes
// up the lost bytes. A name shorter than name_bytes is padded with 'x'.
std::string LargeDriveServer::name(int i) const {
    std::string n = std::to_string(i);
    n += kFiller;
    // Cut between whole characters: the filler's only non-ASCII bytes are its "é".
    std::size_t cut = static_cast<std::size_t>(shape_.name_bytes);
    while (cut < n.size() && (static_cast<unsigned char>(n[cut]) & 0xC0) == 0x80) --cut;
    if (cut < n.size()) n.resize(cut);
    while (n.size() < static_cast<std::size_t>(shape_.name_bytes)) n += 'x';
    return n;
}

// Level l holds the previous level's count times folders, or times files on the last level. With
// the defaults (6 levels, 8 and 8) this gives 8 + 64 + 512 + 4096 + 32768 + 262144 = 299592.
std::uint64_t LargeDriveServer::entries() const {
    std::uint64_t total = 0, at = 1;
    for (int l = 1; l <= shape_.levels; ++l) {
        at *= static_cast<std::uint64_t>(l == shape_.levels ? shape_.files : shape_.folders);
        total += at;
    }
    return total;
}

// An entry at level l has the path "/Z" plus l times "/" and a name, so 2 + l * (1 + name_bytes)
// raw bytes before any escaping: 39 per entry at level 1 with the defaults.
std::uint64_t LargeDriveServer::path_bytes() const {
    std::uint64_t total = 0, at = 1;
    for (int l = 1; l <= shape_.levels; ++l) {
        at *= static_cast<std::uint64_t>(l == shape_.levels ? shape_.files : shape_.folders);
        total += at * (2 + static_cast<std::uint64_t>(l) * (1 + static_cast<std::uint64_t>(shape_.name_bytes)));
    }
    return total;
}

void LargeDriveServer::run() {
    accept_until(listen_fd_, stop_, mu_, workers_, [this](int c) { serve(c); });
}

// Bytes read past one request stay in `in` for the next, so pipelined requests on a kept
// connection are answered in turn.
void LargeDriveServer::serve(int fd) {
    std::string in;
    char buf[16384];
    for (;;) {
        std::size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            // Checking stop_ between 100 ms polls lets the destructor's joins finish while a
            // client keeps an idle connection open.
            if (stop_) return;
            if (::poll(&p, 1, 100) <= 0) continue;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, static_cast<std::size_t>(n));
        }
        const std::string head = in.substr(0, end);
        std::size_t length = 0;
        // Only these two spellings are matched. The offset 17 is the length of
        // "\r\nContent-Length:", and stoul skips the spaces after it. The body is read and thrown
        // away.
        for (const char* h : {"\r\nContent-Length:", "\r\ncontent-length:"})
            if (auto at = head.find(h); at != std::string::npos) length = std::stoul(head.substr(at + 17));
        while (in.size() < end + 4 + length) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, static_cast<std::size_t>(n));
        }
        in.erase(0, end + 4 + length);
        // Counted only once the whole request, body included, has been read.
        ++requests_;

        const auto sp = head.find(' ');
        const std::string method = head.substr(0, sp);
        // The target lies between the first two spaces. Trailing slashes are dropped, so "/Z/a/"
        // and "/Z/a" are the same entry.
        std::string path = decode(head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1));
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        // Depth below the zone, from the path's segments; anything off the tree is not found.
        int depth = -1;
        // Only the number of segments is checked, not their names: "/Z" is depth 0 and "/Z/any" is
        // depth 1.
        if (path == "/Z" || path.starts_with("/Z/")) {
            depth = 0;
            for (std::size_t i = 2; i < path.size(); ++i) depth += path[i] == '/';
        }
        const bool is_file = depth == shape_.levels;
        std::string reply;
        // A path below a file (depth past levels) or outside /Z gets 404.
        if (depth < 0 || depth > shape_.levels) {
            reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        } else if (method == "GET" && is_file) {
            // The ETag hashes the decoded path, as the PROPFIND entries do, so a GET and a listing
            // of the same file give the same tag within one process.
            reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nETag: \"e" + std::to_string(std::hash<std::string>()(path)) +
                    "\"\r\nLast-Modified: Tue, 15 Dec 2026 10:00:00 GMT\r\n\r\n";
        } else if (method == "PROPFIND") {
            // Any request without a "Depth: 0" header gets one level of children; a file never
            // lists any.
            const bool children = head.find("\r\nDepth: 0") == std::string::npos && !is_file;
            std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">";
            // Folders get a trailing "/" on their href and a collection type; files get a length
            // of 0 and an ETag.
            auto entry = [&](const std::string& p, bool dir) {
                body += "<D:response><D:href>";
                body += encode(p);
                body += dir ? "/" : "";
                body += "</D:href><D:propstat><D:prop><D:resourcetype>";
                body += dir ? "<D:collection/>" : "";
                body += "</D:resourcetype>";
                body += kTime;
                if (!dir)
                    body += "<D:getcontentlength>0</D:getcontentlength><D:getetag>\"e" +
                            std::to_string(std::hash<std::string>()(p)) + "\"</D:getetag>";
                body += "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
            };
            entry(path, !is_file);
            if (children) {
                // Below the level just above the last, the children are files.
                const bool last = depth + 1 == shape_.levels;
                const int n = last ? shape_.files : shape_.folders;
                for (int i = 0; i < n; ++i) entry(path + "/" + name(i), !last);
            }
            body += "</D:multistatus>";
            reply = "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml; charset=utf-8\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
        } else {
            // GET on a folder and any method other than GET and PROPFIND land here.
            reply = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
        }
        // A failed send ends the connection; otherwise the loop waits for the next request.
        if (!send_all(fd, reply)) return;
    }
}

}  // namespace homvale::testing
