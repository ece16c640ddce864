// The WebDAV client against a scripted server: statuses Apache does not give, transport faults,
// replies that are not complete listings, other charsets, and what reaches the log.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "shell/plugins/log.hpp"
#include "support/scripted_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/webdav_server.hpp"
#include "webdav/client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using homvale::AppError;
using homvale::ErrorKind;
using homvale::testing::read_file;
using homvale::testing::TempDir;
using Server = homvale::testing::ScriptedHttpServer;
using namespace homvale::webdav;

// A known token, so the log test can search for it.
const char* kToken = "jeton-secret-42";

// The stall limit defaults to the HTTP layer's own, and can be shortened for the stalled-download
// case.
WebDavClient connect(const std::string& url, std::chrono::milliseconds stall = homvale::http::kStallLimit) {
    homvale::http::ClientOptions o;
    o.stall_limit = stall;
    auto c = webdav_client_new(url, "marie", kToken, o);
    EXPECT_TRUE(c.ok());
    return *c;
}

// The reason phrase is "Multi-Status" for 207 and "OK" for any other status.
Server::Reply multistatus(const std::string& body, const std::string& content_type = "application/xml; charset=utf-8",
                          int status = 207) {
    return Server::reply(status, status == 207 ? "Multi-Status" : "OK", {{"Content-Type", content_type}}, body);
}

std::string doc(const std::string& responses) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">" + responses +
           "</D:multistatus>";
}

// Only `href` and `resourcetype` are given, so listed entries have no size or date.
std::string entry(const std::string& href, bool dir = false) {
    return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop><D:resourcetype>" +
           (dir ? "<D:collection/>" : "") + "</D:resourcetype></D:prop></D:propstat></D:response>";
}

TEST(WebdavFaults, StatusesMapToTheirKindsAndRedirectsAreNotFollowed) {
    struct Case {
        int status;
        const char* reason;
        std::optional<AppError> want;
    };
    // 403 maps to read-only and 507 to quota exceeded, while other failures, redirects included,
    // keep their status. 204 and 207 count as success for DELETE.
    const Case cases[] = {
        {401, "Unauthorized", AppError::unauthorized()}, {403, "Forbidden", AppError::read_only()},
        {507, "Insufficient Storage", AppError::quota_exceeded()}, {500, "Internal Server Error", AppError::http(500)},
        {503, "Service Unavailable", AppError::http(503)}, {301, "Moved Permanently", AppError::http(301)},
        {302, "Found", AppError::http(302)}, {204, "No Content", std::nullopt}, {207, "Multi-Status", std::nullopt},
    };
    for (const auto& c : cases) {
        // Each server holds one reply, with a Location header that a redirect could follow.
        Server server({Server::reply(c.status, c.reason, {{"Location", "/ailleurs"}}, "corps")});
        auto client = connect(server.url());
        auto st = webdav_delete(client, "/x");
        if (c.want) {
            ASSERT_FALSE(st.ok()) << c.status;
            EXPECT_EQ(st.error(), *c.want);
        } else {
            EXPECT_TRUE(st.ok()) << c.status;
        }
        // Exactly one request reached the server, so no redirect was followed and nothing was
        // retried.
        EXPECT_EQ(server.seen().size(), 1u) << c.status;
    }
}

TEST(WebdavFaults, AFailingStatusNeverReachesTheFileAndAShortOneKeepsTheConnection) {
    TempDir tmp;
    // The 404 body is "introuvé": seven ASCII bytes plus two for "é", which matches Content-Length
    // 9.
    Server server({Server::Reply{{{"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nintrouvé", {}}}, false},
                   Server::Reply{{{"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\ncontenu", {}}}, false}});
    auto client = connect(server.url());
    std::string sunk;
    auto missing = webdav_get(client, "/absent", [&](std::string_view c) -> homvale::Status {
        sunk.append(c);
        return {};
    });
    EXPECT_EQ(missing.error(), AppError::not_found());
    // The sink is never called when the status fails.
    EXPECT_TRUE(sunk.empty());
    auto got = webdav_download(client, "/f", tmp.path() / "f");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(read_file(tmp.path() / "f"), "contenu");
    // The 404 body was read in full, so the download reused the same connection.
    EXPECT_EQ(server.connections(), 1);
}

TEST(WebdavFaults, ACutOrStalledDownloadIsNetworkAndLeavesThePartialFile) {
    TempDir tmp;
    // 100 bytes are announced but only 10 sent before the connection ends. The result is a Network
    // error, and the 10 bytes stay in the file.
    Server cut({Server::Reply{{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", {}}}}});
    auto client = connect(cut.url());
    auto got = webdav_download(client, "/f.bin", tmp.path() / "f.part");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), ErrorKind::Network);
    EXPECT_EQ(read_file(tmp.path() / "f.part"), "0123456789");

    // Five bytes are sent, then the server waits 120 s. The 500 ms stall limit must end the
    // transfer first.
    Server stalled({Server::Reply{{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n01234", 120s}}}});
    auto slow = connect(stalled.url(), 500ms);
    const auto t0 = std::chrono::steady_clock::now();
    auto stuck = webdav_download(slow, "/f.bin", tmp.path() / "g.part");
    ASSERT_FALSE(stuck.ok());
    EXPECT_EQ(stuck.error().kind(), ErrorKind::Network);
    EXPECT_NE(stuck.error().text().find("timed out"), std::string::npos) << stuck.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);  // the limit ended it, not the stall
    EXPECT_EQ(read_file(tmp.path() / "g.part"), "01234");

    Server failing({Server::reply(503, "Service Unavailable", {}, "en panne")});
    auto down = connect(failing.url());
    auto none = webdav_download(down, "/f.bin", tmp.path() / "h.part");
    EXPECT_EQ(none.error(), AppError::http(503));
    // A failing status arrives before any body, so no file is created.
    EXPECT_FALSE(fs::exists(tmp.path() / "h.part"));
}

TEST(WebdavFaults, APropfindReplyThatIsNotACompleteListingIsProtocol) {
    const std::string full = doc(entry("/Documents/", true) + entry("/Documents/a.txt"));
    const std::string after_first_response = full.substr(0, full.find("<D:response>", 60));
    struct Case {
        Server::Reply reply;
        std::string text_start;
    };
    const std::vector<Case> cases = {
        {multistatus(""), "XML mal formé"},
        {multistatus(after_first_response), "XML mal formé"},
        {multistatus(full.substr(0, full.size() - 3)), "XML mal formé"},
        {multistatus("<html><body>Connexion requise</body></html>", "text/html", 200), "l'élément racine"},
        {Server::reply(204, "No Content"), "PROPFIND a répondu 204 No Content au lieu de 207"},
        {Server::reply(201, "Created", {}, full), "PROPFIND a répondu 201 Created au lieu de 207"},
    };
    // Every case must fail as Protocol, with error text that starts with the expected words.
    for (const auto& c : cases) {
        Server server({c.reply});
        auto client = connect(server.url());
        auto listed = webdav_propfind(client, "/Documents", 1);
        ASSERT_FALSE(listed.ok()) << c.text_start;
        EXPECT_EQ(listed.error().kind(), ErrorKind::Protocol);
        EXPECT_EQ(listed.error().text().rfind(c.text_start, 0), 0u) << listed.error().text();
    }
}

TEST(WebdavFaults, ListingRequestAndSelfEntry) {
    // The listing holds the folder itself, a file, a folder differing only in case, and an href
    // where %65 encodes "e".
    const std::string body = doc(entry("/Documents/", true) + entry("/Documents/a.txt") + entry("/documents/", true) +
                                 entry("/Docum%65nts/x"));
    Server server({multistatus(body)});
    auto client = connect(server.url());
    // Asking with or without a trailing slash gives the same listing: the self entry is dropped,
    // slashes are trimmed and "%65" is decoded.
    for (const char* path : {"/Documents", "/Documents/"}) {
        auto listed = webdav_propfind(client, path, 1);
        ASSERT_TRUE(listed.ok()) << listed.error().message();
        ASSERT_EQ(listed->size(), 3u);
        EXPECT_EQ((*listed)[0].path, "/Documents/a.txt");
        EXPECT_EQ((*listed)[1].path, "/documents");  // another case is another item
        EXPECT_EQ((*listed)[2].path, "/Documents/x");
    }
    auto self = webdav_stat(client, "/Documents");
    ASSERT_TRUE(self.ok() && self->has_value());
    // The self entry from a depth-0 request comes with no size and no date.
    EXPECT_EQ(**self, (DavEntry{"/Documents", "Documents", true, std::nullopt, std::nullopt}));

    auto seen = server.seen();
    // Two listings and one stat: the listings send Depth 1 and the stat sends Depth 0, each with
    // the fixed PROPFIND body.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "PROPFIND");
    EXPECT_EQ(seen[0].header("Depth"), "1");
    EXPECT_EQ(seen[2].header("Depth"), "0");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/xml; charset=utf-8");
    EXPECT_EQ(seen[0].body, kPropfindBody);
    EXPECT_EQ(seen[0].body.size(), 214u);
}

TEST(WebdavFaults, ADriveUnderAPathListsRemotePaths) {
    // Hrefs as a drive at /mon drive/ writes them, encoded differently, and one outside the drive.
    const std::string body = doc(entry("/mon%20drive/Z/", true) + entry("/mon drive/Z/a.txt") +
                                 entry("http://127.0.0.1/mon%20drive/Z/sous/", true) + entry("/mon%20drivex/Z/b") +
                                 entry("/Z/c"));
    Server server({multistatus(body)});
    auto client = connect(server.url() + "/mon%20drive/");
    // Only "/Z/a.txt" and "/Z/sous" survive. The self entry, the lookalike and the outside path
    // are dropped, and each kept path is relative to the drive.
    auto listed = webdav_propfind(client, "/Z", 1);
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].path, "/Z/a.txt");
    EXPECT_EQ((*listed)[1].path, "/Z/sous");
    EXPECT_TRUE((*listed)[1].is_dir);
    // The request target keeps the base path's encoding and has no trailing slash.
    EXPECT_EQ(server.seen()[0].target, "/mon%20drive/Z");
}

TEST(WebdavFaults, ConditionalWritesCarryTheirHeadersAndA412IsNoError) {
    Server server({Server::reply(412, "Precondition Failed", {}, "non"), Server::reply(204, "No Content")});
    auto client = connect(server.url());
    // An empty upload under If-Match. The 412 is a `WriteOutcome`, not an error.
    auto put = webdav_put_if(client, "/a.txt", 0, [](char*, std::size_t) -> homvale::Result<std::size_t> { return std::size_t{0}; },
                             {}, Precondition::if_match("\"x-1\""));
    ASSERT_TRUE(put.ok()) << put.error().message();
    EXPECT_EQ(*put, WriteOutcome::PreconditionFailed);
    // `if_absent` sends "If-None-Match: *".
    auto del = webdav_delete_if(client, "/b.txt", Precondition::if_absent());
    ASSERT_TRUE(del.ok());
    EXPECT_EQ(*del, WriteOutcome::Done);
    // An unconditional write carries neither header.
    auto plain = webdav_delete_if(client, "/c.txt", Precondition::none());
    ASSERT_TRUE(plain.ok());
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].header("If-Match"), "\"x-1\"");
    EXPECT_EQ(seen[0].header("If-None-Match"), "");
    EXPECT_EQ(seen[1].header("If-None-Match"), "*");
    EXPECT_EQ(seen[1].header("If-Match"), "");
    EXPECT_EQ(seen[2].header("If-Match"), "");
}

TEST(WebdavFaults, BodiesOfSuccessfulWritesAreDrainedNotKept) {
    // A reply announcing 50 MB and a chunked one that never ends: both stop after the bound.
    const std::string big(200 * 1024, 'x');
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 4; ++i) chunked += fmt::format("{:x}\r\n{}\r\n", 64 * 1024, std::string(64 * 1024, 'y'));
    // The first reply announces 50 000 000 bytes but sends 200 KiB. The second sends four 64 KiB
    // chunks with no final chunk. Both are then held open for 60 s.
    const Server::Reply replies[] = {
        {{{"HTTP/1.1 200 OK\r\nContent-Length: 50000000\r\n\r\n" + big, 60s}}, true},
        {{{chunked, 60s}}, true},
    };
    using Op = homvale::Status (*)(const WebDavClient&);
    // DELETE, MKCOL and MOVE must each return success without reading these bodies to the end.
    const Op ops[] = {+[](const WebDavClient& c) { return webdav_delete(c, "/x"); },
                      +[](const WebDavClient& c) { return webdav_mkcol(c, "/x"); },
                      +[](const WebDavClient& c) { return webdav_move(c, "/x", "/y"); }};
    const auto start = std::chrono::steady_clock::now();
    for (const auto& reply : replies) {
        for (Op op : ops) {
            // Each case has a fresh server and client.
            Server server({reply});
            auto s = op(connect(server.url()));
            EXPECT_TRUE(s.ok()) << s.error().message();
        }
    }
    // Far below the minute the server would hold each of the six replies open.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 120s);
}

TEST(WebdavFaults, TheReplyCharsetIsHonoured) {
    const std::string latin1 = doc("<D:response><D:href>/caf\xE9</D:href></D:response>");
    struct Case {
        Server::Reply reply;
        std::string want;
    };
    // UTF-16LE with a byte-order mark; \x01 stands for "é" (one unit, U+00E9).
    std::string utf16 = "\xFF\xFE";
    // Builds UTF-16LE by following each ASCII byte with a zero byte.
    for (char ch : doc(entry("/\x01t\x01"))) {
        utf16 += ch == '\x01' ? '\xE9' : ch;
        utf16 += '\0';
    }
    // A declared ISO-8859-1 charset is used to convert. The same bytes with no charset declared
    // give a different path. The byte-order mark wins over a declared windows-1252.
    const std::vector<Case> cases = {
        {multistatus(latin1, "application/xml; charset=ISO-8859-1"), "/café"},
        {multistatus(latin1, "application/xml"), "/caf\xEF\xBF\xBD"},
        {multistatus(utf16, "application/xml; charset=windows-1252"), "/été"},
    };
    for (const auto& c : cases) {
        Server server({c.reply});
        auto client = connect(server.url());
        auto listed = webdav_propfind(client, "/", 1);
        ASSERT_TRUE(listed.ok()) << listed.error().message();
        ASSERT_EQ(listed->size(), 1u);
        EXPECT_EQ((*listed)[0].path, c.want);
    }
}

class WebdavLog : public ::testing::Test {
protected:
    // Logs only to the temporary folder, at the given level. `TearDown` shuts logging down so the
    // next test can start it again.
    void start(homvale::log::Level level) {
        homvale::log::LogSettings s;
        s.level = level;
        s.to_stdout = false;
        s.directory = dir.path();
        ASSERT_TRUE(homvale::log::init(s).ok());
    }
    void TearDown() override { homvale::log::shutdown(); }
    std::string text() { return read_file(dir.path() / "homvale.log"); }
    TempDir dir;
};

TEST_F(WebdavLog, OneLinePerResponseAndNeverACredential) {
    start(homvale::log::Level::Info);
    // The logged reason is the standard phrase for the status, not the server's own: "Not Found"
    // for 404 and "<unknown status code>" for 599.
    Server server({Server::reply(404, "Nope", {}, "absent"), Server::reply(599, "Odd", {}, "")});
    auto client = connect(server.url() + "/base/");
    EXPECT_EQ(webdav_delete(client, "/a b").error(), AppError::not_found());
    EXPECT_EQ(webdav_mkcol(client, "/c").error(), AppError::http(599));

    // Failures before any response write nothing.
    const int port = homvale::testing::free_port();
    // A client on a free port that nothing listens on, expected to fail as Network without a log
    // line.
    auto refused = connect("http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(webdav_delete(refused, "/x").error().kind(), ErrorKind::Network);
    // Without a scheme the URL is rejected as Other, before anything is sent.
    auto malformed = connect("drive.example/dav");
    auto st = webdav_mkcol(malformed, "/x");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), ErrorKind::Other);
    EXPECT_EQ(st.error().text().rfind("requête invalide : ", 0), 0u);
    auto ftp = connect("ftp://127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(webdav_delete(ftp, "/x").error().kind(), ErrorKind::Other);
    // Only the first two requests reached the server; the ftp one did not.
    EXPECT_EQ(server.seen().size(), 2u);

    const std::string log = text();
    EXPECT_NE(log.find("[homvale_desktop_lib::webdav][INFO] DELETE " + server.url() + "/base/a%20b → 404 Not Found\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("MKCOL " + server.url() + "/base/c → 599 <unknown status code>\n"), std::string::npos) << log;
    // Exactly two lines: one per response, none for failures that had no response.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    EXPECT_EQ(log.find(kToken), std::string::npos);
    // Neither the token nor the Basic credential built from the user and token may appear.
    EXPECT_EQ(log.find(homvale::http::base64_encode(std::string("marie:") + kToken)), std::string::npos);
}

TEST_F(WebdavLog, TheDebugLineCutsTheReplyAtACharacterBoundary) {
    start(homvale::log::Level::Debug);
    std::string body = doc(entry("/a"));
    // A comment of 1400 bytes is inserted, so the body is longer than what the debug line keeps.
    body.insert(body.find("</D:multistatus>"), "<!--" + std::string(1400, 'x') + "-->");
    const std::size_t before = 1399;  // "é" then spans bytes 1399 and 1400
    body.replace(before - 1, 1, " ");
    body.insert(before, "\xC3\xA9");
    body.erase(1399 + 2, 1);
    // With the two-byte character at bytes 1399 and 1400, the logged reply must end at byte 1399
    // instead of keeping half of it.
    ASSERT_EQ(body.substr(1399, 2), "\xC3\xA9");
    Server server({multistatus(body)});
    auto client = connect(server.url());
    ASSERT_TRUE(webdav_propfind(client, "/Dossier", 1).ok());
    const std::string log = text();
    EXPECT_NE(log.find("PROPFIND /Dossier ← " + body.substr(0, 1399) + "\n"), std::string::npos) << log;
}

}  // namespace
