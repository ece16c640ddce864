#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "auth/pairing.hpp"

using namespace homvale;
using namespace homvale::auth;
using namespace std::chrono_literals;

namespace {

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// One GET as a browser sends it; the whole answer (the listener closes after it).
std::string get(std::uint16_t port, const std::string& target) {
    int fd = connect_to(port);
    if (fd < 0) return "refused";
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

struct Listening {
    std::uint16_t port = 0;
    std::string state;
    std::future<Result<PairingReply>> done;
};

Listening start(std::chrono::milliseconds limit = 20s) {
    auto server = PairingServer::bind_loopback();
    EXPECT_TRUE(server.ok());
    Listening l;
    l.port = *server->local_port();
    l.state = *draw_pairing_state();
    l.done = std::async(std::launch::async, [s = std::move(*server), st = l.state, limit]() mutable {
        return pairing_listener(std::move(s), st, limit);
    });
    return l;
}

}  // namespace

TEST(PairingListener, StrayAndIdleConnectionsDoNotStallTheCallback) {
    auto l = start();
    // Spare connections a browser keeps open, one of them with half a request head.
    std::vector<int> idle;
    for (int i = 0; i < 100; ++i) idle.push_back(connect_to(l.port));
    ::send(idle[0], "GET /?token=x&sta", 17, MSG_NOSIGNAL);

    auto favicon = get(l.port, "/favicon.ico");
    EXPECT_EQ(favicon.rfind("HTTP/1.1 404 ", 0), 0u) << favicon;
    EXPECT_NE(favicon.find("Requête inattendue."), std::string::npos);
    EXPECT_NE(favicon.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    EXPECT_EQ(get(l.port, "/no-query").rfind("HTTP/1.1 404 ", 0), 0u);
    EXPECT_EQ(get(l.port, "/?state=" + l.state + "&username=m").rfind("HTTP/1.1 404 ", 0), 0u);
    EXPECT_EQ(l.done.wait_for(0ms), std::future_status::timeout);

    auto ok = get(l.port, "/any/path?token=t%2Bk+1&username=marie%40exemple.fr&state=" + l.state);
    EXPECT_EQ(ok.rfind("HTTP/1.1 200 ", 0), 0u) << ok;
    EXPECT_NE(ok.find("Appareil autorisé. Vous pouvez fermer cet onglet et revenir à Homvale."), std::string::npos);
    auto reply = l.done.get();
    ASSERT_TRUE(reply.ok()) << reply.error().debug();
    EXPECT_EQ(reply->token, "t+k 1");
    EXPECT_EQ(reply->username, "marie@exemple.fr");
    EXPECT_FALSE(reply->org.has_value());
    for (int fd : idle) ::close(fd);
    EXPECT_EQ(get(l.port, "/?token=late"), "refused");
}

TEST(PairingListener, DecisiveRequestsEndTheWait) {
    struct Case {
        std::string query;  // {S} stands for the expected state
        std::string status;
        std::string page;
        ErrorKind kind;
        std::string text;
    };
    const Case cases[] = {
        {"token=t&username=u", "400", "Jeton d'état invalide.", ErrorKind::Other,
         "La réponse du navigateur ne correspond pas à la demande (état invalide)."},
        {"token=t&username=u&state={UPPER}", "400", "Jeton d'état invalide.", ErrorKind::Other,
         "La réponse du navigateur ne correspond pas à la demande (état invalide)."},
        {"token=t&username=u&state={S}0", "400", "Jeton d'état invalide.", ErrorKind::Other,
         "La réponse du navigateur ne correspond pas à la demande (état invalide)."},
        {"token=t&state={S}", "400", "Réponse incomplète.", ErrorKind::Protocol, "callback sans username"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto l = start();
        std::string upper = l.state;
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        std::string q = c.query;
        if (auto p = q.find("{S}"); p != std::string::npos) q.replace(p, 3, l.state);
        if (auto p = q.find("{UPPER}"); p != std::string::npos) q.replace(p, 7, upper);
        auto answer = get(l.port, "/?" + q);
        EXPECT_EQ(answer.rfind("HTTP/1.1 " + c.status + " ", 0), 0u) << answer;
        EXPECT_NE(answer.find(c.page), std::string::npos);
        auto r = l.done.get();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().text(), c.text);
    }
}

TEST(PairingListener, EmptyValuesPassAndOrgIsKept) {
    auto l = start();
    auto answer = get(l.port, "/?token=&username=&org=Famille%20Martin&state=" + l.state);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u);
    auto r = l.done.get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->token, "");
    EXPECT_EQ(r->username, "");
    EXPECT_EQ(r->org, "Famille Martin");
}

TEST(PairingListener, DeadlineEndsTheWaitAndClosesThePort) {
    auto l = start(400ms);
    int idle = connect_to(l.port);
    EXPECT_EQ(get(l.port, "/favicon.ico").rfind("HTTP/1.1 404 ", 0), 0u);
    auto begun = std::chrono::steady_clock::now();
    auto r = l.done.get();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);  // the deadline ended it
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), AppError::other("Délai dépassé : aucune réponse du navigateur."));
    EXPECT_EQ(get(l.port, "/?token=t&username=u&state=" + l.state), "refused");
    ::close(idle);
}
