/*
 * Answers listing requests on loopback, one connection at a time, on a background thread. run()
 * polls the listening socket so stop_ is seen, accepts, calls serve() and closes. For the tree
 * kinds, serve() drains the request, derives the folder from the target and sends one complete
 * multistatus with a Content-Length. For the streaming kinds, it sends a 207 head with no length
 * and then repeats one block until a write fails or stop_ is set. requests_ and sent_ are atomics
 * that the test thread reads while this thread writes them.
 */
#include "support/endless_listing_server.hpp"
#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>
#include <stdexcept>

namespace homvale::testing {

EndlessListingServer::EndlessListingServer(Kind kind) : kind_(kind) {
    listen_fd_ = listen_on_loopback("endless server", 16, port_);
    thread_ = std::thread([this] { run(); });
}

// stop_ is set first, and shutdown wakes the poll or accept. The join comes before close, so the
// descriptor is never closed while run() may still use it.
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
        // The 100 ms timeout bounds how long a set stop_ goes unnoticed when no client comes.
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
    // A client that closes before the blank line gets no answer and is not counted in requests_.
    while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        head.append(buf, static_cast<std::size_t>(n));
    }
    ++requests_;
    if (kind_ == Kind::WideTree || kind_ == Kind::LinkLoop || kind_ == Kind::LongTags) {
        // Read the request body too: closing over unread bytes would reset the connection
        // before the client has read the answer.
        std::size_t length = 0;
        // 17 is the length of "\r\nContent-Length:", so the substring starts at the value, and
        // stoul skips its leading spaces. If both spellings occur, the lower-case one wins.
        for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"})
            if (auto at = head.find(name); at != std::string::npos) length = std::stoul(head.substr(at + 17));
        const std::size_t end = head.find("\r\n\r\n") + 4;
        // Body bytes that arrived with the head already count. Example: a head buffer of 300 bytes
        // whose blank line ends at 250, with length 100, starts got at 50 and reads until it
        // reaches 100.
        for (std::size_t got = head.size() - end; got < length;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            got += static_cast<std::size_t>(n);
        }
        // The folder asked for, without its trailing "/": the listing names it, then its content.
        const auto sp = head.find(' ');
        // The target lies between the first two spaces: "PROPFIND /Z/a/ HTTP/1.1" gives "/Z/a/",
        // then "/Z/a". The size check keeps a lone "/".
        std::string folder = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        // The wide tree's folders are dated by their level: no level lists as the one above.
        std::size_t level = 0;
        // The level is the number of slashes: "/Z/a" gives 2. LinkLoop forces 0, so every one of
        // its listings carries the same date.
        for (char ch : folder) level += ch == '/' ? 1 : 0;
        if (kind_ == Kind::LinkLoop) level = 0;
        char date[64];
        // Hour is 10 plus level/60 mod 10, and minute is level mod 60. Level 2 gives 10:02 and
        // level 61 gives 11:01, so nearby levels never share a time.
        std::snprintf(date, sizeof date, "Tue, 15 Dec 2026 %02zu:%02zu:00 GMT", 10 + level / 60 % 10, level % 60);
        const std::string props = std::string("<D:getlastmodified>") + date + "</D:getlastmodified>";
        std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">";
        auto entry = [&](const std::string& href, bool dir, const std::string& extra) {
            body += "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop><D:resourcetype>" +
                    (dir ? "<D:collection/>" : "") + "</D:resourcetype>" + props + extra +
                    "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
        };
        // Each listing names the folder itself first, then its content.
        entry(folder + "/", true, "");
        if (kind_ == Kind::LongTags) {
            // The tags go out as they are written, never held as one body.
            static const std::string tag = "\"" + std::string(1'000'000, 't') + "\"";
            // One less than the slash count: "/Z" is level 0 and "/Z/suite" is level 1. The sizes
            // level*1000+i therefore differ from one level to the next.
            const int level = static_cast<int>(std::count(folder.begin(), folder.end(), '/')) - 1;
            std::vector<std::string> pieces{std::move(body)};
            for (int i = 0; i < kLongTagFiles; ++i) {
                body.clear();
                entry(folder + "/f" + std::to_string(i) + ".txt", false,
                      "<D:getcontentlength>" + std::to_string(level * 1000 + i) + "</D:getcontentlength><D:getetag>");
                // The extra text ends with an opening getetag tag, so the part before the first
                // prop close ends just where the tag belongs. The empty piece marks that spot, and
                // the next piece closes the tag and carries the rest.
                pieces.push_back(body.substr(0, body.find("</D:prop>")));
                pieces.emplace_back();  // the tag
                pieces.push_back("</D:getetag>" + body.substr(body.find("</D:prop>")));
            }
            body.clear();
            // Only levels below kLongTagLevels-1 list a "suite" folder, so the chain holds
            // kLongTagLevels levels, numbered from 0.
            if (level + 1 < kLongTagLevels) entry(folder + "/suite/", true, "");
            body += "</D:multistatus>";
            pieces.push_back(std::move(body));
            std::size_t length = 0;
            // Each empty piece counts as the tag's size, so the Content-Length matches the bytes
            // that the loop below writes.
            for (const auto& p : pieces) length += p.empty() ? tag.size() : p.size();
            if (!send_all(fd, "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml; charset=utf-8\r\n"
                              "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n"))
                return;
            for (const auto& p : pieces) {
                if (!send_all(fd, p.empty() ? tag : p)) return;
                sent_ += p.empty() ? tag.size() : p.size();
            }
            return;
        }
        char name[32];
        // WideTree lists folders d00000 to d19999. LinkLoop lists files f00000.txt onward, with
        // sizes 100+i and etags "e"+i.
        for (int i = 0; i < 20'000; ++i) {
            if (kind_ == Kind::WideTree) {
                std::snprintf(name, sizeof name, "/d%05d/", i);
                entry(folder + name, true, "");
            } else {
                std::snprintf(name, sizeof name, "/f%05d.txt", i);
                entry(folder + name, false,
                      "<D:getcontentlength>" + std::to_string(100 + i) + "</D:getcontentlength><D:getetag>\"e" +
                          std::to_string(i) + "\"</D:getetag>");
            }
        }
        // "boucle" is listed at level 0 like everything in LinkLoop, so its own listing is the
        // same again, one folder deeper each time.
        if (kind_ == Kind::LinkLoop) entry(folder + "/boucle/", true, "");
        body += "</D:multistatus>";
        // sent_ grows only when both the head and the body were written in full.
        if (send_all(fd, "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml; charset=utf-8\r\n"
                         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n") &&
            send_all(fd, body))
            sent_ += body.size();
        return;
    }
    // With no Content-Length and Connection: close, the body ends only when the connection ends.
    // This head already opens the multistatus and lists /Z/.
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
        // Opens an href and never closes it, so the repeated 64 KiB of 'a' keeps growing one text
        // value.
        if (!send_all(fd, "<D:response><D:href>/Z/")) return;
        block.assign(64 * 1024, 'a');
    } else {
        // One block is 1000 XML comments, and the same block is repeated.
        for (int i = 0; i < 1000; ++i) block += "<!-- rien -->";
    }
    while (!stop_ && send_all(fd, block)) sent_ += block.size();
}

}  // namespace homvale::testing
