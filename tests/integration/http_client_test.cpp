// The shared HTTP client against a scripted server on 127.0.0.1: what it refuses before
// connecting, what it sends, and how transport faults and stalls end.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "http/http_client.hpp"
#include "support/scripted_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/webdav_server.hpp"

namespace {

using namespace std::chrono_literals;
using homvale::http::Body;
using homvale::http::ClientOptions;
using homvale::http::Failure;
using homvale::http::HeadAction;
using homvale::http::HttpClient;
using homvale::http::Request;
using Server = homvale::testing::ScriptedHttpServer;

std::shared_ptr<HttpClient> client(std::chrono::milliseconds stall = homvale::http::kStallLimit) {
    ClientOptions o;
    o.stall_limit = stall;
    auto c = HttpClient::create(o);
    EXPECT_TRUE(c.ok());
    return *c;
}

Server::Reply ok_reply(const std::string& body = "ok") { return Server::reply(200, "OK", {}, body); }

TEST(HttpClient, RefusesAddressesAndHeadersBeforeConnecting) {
    Server server({ok_reply()});
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string url;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    const std::vector<Case> cases = {
        {"file:///etc/passwd", {}},
        {"ftp://127.0.0.1:" + port + "/x", {}},
        {"127.0.0.1:" + port + "/x", {}},  // no scheme: never guessed
        {"", {}},
        {"http://", {}},
        {"https://:443/x", {}},
        {server.url() + "/x", {{"X-Token", "abc\r\nInjected: 1"}}},
        {server.url() + "/x", {{"X-Token", "abc\ndef"}}},
        {server.url() + "/x", {{"X-Token", std::string("a\0b", 3)}}},
        {server.url() + "/x", {{"Bad Name", "v"}}},
    };
    auto http = client();
    for (const auto& c : cases) {
        Request r("GET", c.url);
        for (const auto& [n, v] : c.headers) r.header(n, v);
        auto out = http->send(std::move(r));
        ASSERT_FALSE(out.ok()) << c.url;
        EXPECT_EQ(out.failure().stage, Failure::Stage::Build) << c.url;
        auto e = out.failure().to_app_error();
        EXPECT_EQ(e.kind(), homvale::ErrorKind::Other);
        EXPECT_EQ(e.text().rfind("requête invalide : ", 0), 0u) << e.text();
        EXPECT_EQ(e.text().find("Injected"), std::string::npos);
    }
    EXPECT_EQ(server.connections(), 0);
}

TEST(HttpClient, SendsWhatItShouldAndNothingElse) {
    Server server({Server::reply(200, "OK", {{"Set-Cookie", "sid=1; Path=/"}}, "one"), ok_reply("two")});
    auto http = client();
    // A body above 1 MiB is where libcurl would otherwise ask for 100-continue.
    std::string big(2 * 1024 * 1024, 'x');
    Request r("PROPFIND", "http://marie:secret@127.0.0.1:" + std::to_string(server.port()) + "/a%20b?q#frag");
    r.basic_auth("marie", "jeton");
    r.body = Body::bytes(big);
    auto out = http->send(std::move(r));
    ASSERT_TRUE(out.ok()) << out.failure().text;
    EXPECT_EQ(out.response().status, 200);
    EXPECT_EQ(out.response().body, "one");

    Request again("GET", server.url() + "/");
    auto second = http->send(std::move(again));
    ASSERT_TRUE(second.ok());

    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "PROPFIND");
    EXPECT_EQ(seen[0].target, "/a%20b?q");
    EXPECT_EQ(seen[0].header("User-Agent"), "HomvaleDesktop/" HOMVALE_VERSION);
    EXPECT_EQ(seen[0].header("Expect"), "");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(big.size()));
    EXPECT_EQ(seen[0].header("Transfer-Encoding"), "");
    // Only our own header authenticates; the address's user info is dropped.
    EXPECT_EQ(seen[0].header("Authorization"), "Basic " + homvale::http::base64_encode("marie:jeton"));
    EXPECT_EQ(seen[0].body.size(), big.size());
    EXPECT_EQ(seen[1].header("Cookie"), "");
    EXPECT_EQ(seen[1].header("Authorization"), "");
}

TEST(HttpClient, ReturnsRedirectsAndInterimHeadsAsTheyAre) {
    Server server({Server::reply(302, "Found", {{"Location", "/elsewhere"}}),
                   Server::Reply{{{"HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 207 Multi-Status\r\n"
                                   "Content-Type: application/xml\r\nContent-Length: 2\r\n\r\nok",
                                   {}}}}});
    auto http = client();
    auto out = http->send(Request("GET", server.url() + "/here"));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.response().status, 302);
    EXPECT_EQ(out.response().header("location").value_or(""), "/elsewhere");

    auto second = http->send(Request("GET", server.url() + "/next"));
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.response().status, 207);
    EXPECT_EQ(second.response().content_length.value_or(0), 2u);
    EXPECT_EQ(second.response().body, "ok");
    ASSERT_EQ(server.seen().size(), 2u);
    EXPECT_EQ(server.seen()[1].target, "/next");
}

TEST(HttpClient, CopiesShareTheConnectionCache) {
    Server server({Server::Reply{{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", {}}}, false}});
    auto http = client();
    auto copy = http;
    for (int i = 0; i < 3; ++i) {
        auto out = (i % 2 ? copy : http)->send(Request("GET", server.url() + "/" + std::to_string(i)));
        ASSERT_TRUE(out.ok());
    }
    EXPECT_EQ(server.seen().size(), 3u);
    EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClient, ResendsBodiesWhenTheServerDroppedTheKeptConnection) {
    // The first reply keeps the connection; the server then drops it when the next request
    // arrives on it, so that request must go out again, from its first byte, on a new one.
    homvale::testing::TempDir tmp;
    homvale::testing::write_file(tmp.path() / "f", "file body");
    const std::string data = "stream body";
    for (int kind = 0; kind < 3; ++kind) {
        Server server({Server::Reply{{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", {}}}, false},
                       Server::Reply{{}, true}, ok_reply()});
        auto http = client();
        ASSERT_TRUE(http->send(Request("GET", server.url() + "/first")).ok());
        Request r("PUT", server.url() + "/second");
        auto pos = std::make_shared<std::size_t>(0);
        std::string want;
        if (kind == 0) r.body = Body::bytes(want = "memory body");
        if (kind == 1) r.body = Body::file(tmp.path() / "f"), want = "file body";
        if (kind == 2) {
            want = data;
            r.body = Body::stream(
                data.size(),
                [&, pos](char* buf, std::size_t cap) -> homvale::Result<std::size_t> {
                    std::size_t n = std::min(cap, data.size() - *pos);
                    std::memcpy(buf, data.data() + *pos, n);
                    *pos += n;
                    return n;
                },
                [pos] {
                    *pos = 0;
                    return true;
                });
        }
        auto out = http->send(std::move(r));
        ASSERT_TRUE(out.ok()) << kind << ": " << out.failure().text;
        auto seen = server.seen();
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[2].target, "/second");
        EXPECT_EQ(seen[2].body, want);
        EXPECT_EQ(server.connections(), 2);
    }
}

TEST(HttpClient, TransportFaultsAreNetworkFailuresNamingTheUrl) {
    const int port = homvale::testing::free_port();
    auto http = client();
    auto refused = http->send(Request("GET", "http://127.0.0.1:" + std::to_string(port) + "/x"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.failure().stage, Failure::Stage::Send);
    auto e = refused.failure().to_app_error();
    EXPECT_EQ(e.kind(), homvale::ErrorKind::Network);
    EXPECT_EQ(e.text().rfind("error sending request for url (http://127.0.0.1:" + std::to_string(port) + "/x)", 0), 0u)
        << e.text();

    // The body stops short of its stated length and the connection closes.
    Server cut({Server::Reply{{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", {}}}}});
    auto out = http->send(Request("GET", cut.url() + "/f"));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.failure().stage, Failure::Stage::Body);
    EXPECT_EQ(out.failure().text.rfind("request or response body error for url (", 0), 0u) << out.failure().text;

    // Closed before any reply.
    Server silent({Server::Reply{{}}});
    auto none = http->send(Request("GET", silent.url() + "/f"));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.failure().stage, Failure::Stage::Send);
}

TEST(HttpClient, AStalledTransferFailsAndAMovingOneIsNeverCut) {
    // A stall limit far above the trickle's gaps below, and far below the stalls, so that a
    // loaded machine's late wakes tell neither apart wrongly.
    auto http = client(3s);
    // Stalls in the middle of the body.
    Server body_stall({Server::Reply{{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", 120s}}}});
    auto t0 = std::chrono::steady_clock::now();
    auto out = http->send(Request("GET", body_stall.url() + "/f"));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.failure().stage, Failure::Stage::Body);
    EXPECT_NE(out.failure().text.find("timed out"), std::string::npos) << out.failure().text;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);  // the limit ended it, not the stall

    // Never answers the request at all.
    Server head_stall({Server::Reply{{{"", 120s}}}});
    auto none = http->send(Request("GET", head_stall.url() + "/f"));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.failure().stage, Failure::Stage::Send);
    EXPECT_EQ(none.failure().to_app_error().kind(), homvale::ErrorKind::Network);

    // One byte every 250 ms for far longer than the stall limit.
    Server::Reply trickle{{{"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n", 250ms}}};
    for (int i = 0; i < 8; ++i) trickle.steps.push_back({"x", 250ms});
    Server slow({trickle});
    auto done = http->send(Request("GET", slow.url() + "/f"));
    ASSERT_TRUE(done.ok()) << done.failure().text;
    EXPECT_EQ(done.response().body, "xxxxxxxx");
}

TEST(HttpClient, StreamsBodiesBothWaysAndStopsAtTheHead) {
    Server server({ok_reply("response-body"), Server::reply(404, "Not Found", {}, "missing")});
    auto http = client();

    std::string source = "streamed request body";
    std::size_t offset = 0;
    Request up("PUT", server.url() + "/up");
    up.header("Content-Type", "text/plain");
    up.body = Body::stream(source.size(), [&](char* buf, std::size_t cap) -> homvale::Result<std::size_t> {
        std::size_t n = std::min<std::size_t>({cap, 4, source.size() - offset});
        std::memcpy(buf, source.data() + offset, n);
        offset += n;
        return n;
    });
    std::string got;
    up.on_body = [&](std::string_view chunk) -> homvale::Status {
        got.append(chunk);
        return {};
    };
    auto out = http->send(std::move(up));
    ASSERT_TRUE(out.ok()) << out.failure().text;
    EXPECT_EQ(got, "response-body");
    EXPECT_TRUE(out.response().body.empty());
    EXPECT_EQ(server.seen()[0].body, source);
    EXPECT_EQ(server.seen()[0].header("Content-Type"), "text/plain");

    Request get("GET", server.url() + "/missing");
    int heads = 0;
    get.on_head = [&](const homvale::http::ResponseHead& h) {
        ++heads;
        return h.status == 404 ? HeadAction::Stop : HeadAction::Continue;
    };
    auto stopped = http->send(std::move(get));
    ASSERT_TRUE(stopped.ok());
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(stopped.response().status, 404);
    EXPECT_FALSE(stopped.response().body_read);
    EXPECT_TRUE(stopped.response().body.empty());
}

TEST(HttpClient, CallbackErrorsComeBackAsTheirOwnError) {
    Server server({ok_reply("data")});
    auto http = client();
    Request up("PUT", server.url() + "/up");
    up.body = Body::stream(10, [](char*, std::size_t) -> homvale::Result<std::size_t> {
        return homvale::AppError::other("lecture de f : disque absent");
    });
    auto out = http->send(std::move(up));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.failure().stage, Failure::Stage::Callback);
    EXPECT_EQ(out.failure().to_app_error(), homvale::AppError::other("lecture de f : disque absent"));

    Request down("GET", server.url() + "/down");
    down.on_body = [](std::string_view) -> homvale::Status { return homvale::AppError::other("écriture de f : plein"); };
    auto d = http->send(std::move(down));
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.failure().to_app_error(), homvale::AppError::other("écriture de f : plein"));
}

}  // namespace
