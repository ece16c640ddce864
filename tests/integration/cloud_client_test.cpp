/*
 * Runs the cloud client against the standin service, one test for each concern. Each body builder
 * posts its exact JSON, and cloud_post<T> reads the reply into record type T. HTTP statuses,
 * transport faults and unreadable replies map to their ErrorKind, and cloud_client_new refuses
 * addresses that are not plain http or https without user info. cloud_client_from_state needs both
 * an active space id and that space's stored token. Logging goes to a temporary directory, so the
 * tests can check that requests are logged by action and status and that the token never appears.
 */
#include <gtest/gtest.h>

#include <functional>

#include "cloud/actions.hpp"
#include "cloud/client.hpp"
#include "app/app_state.hpp"
#include "keychain/keychain.hpp"
#include "shell/plugins/log.hpp"
#include "support/temp_dir.hpp"
#include "support/vault_standin.hpp"
#include "support/webdav_server.hpp"

using namespace homvale;
using namespace homvale::cloud;
using homvale::testing::VaultStandin;
using namespace std::chrono_literals;

namespace {

class CloudClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::LogSettings s;
        s.to_stdout = false;
        s.directory = logs.path();
        ASSERT_TRUE(log::init(s).ok());
    }
    void TearDown() override { log::shutdown(); }

    // The default token is the one the standin accepts; the 401 cases below build a client with a
    // different one.
    CloudClient client(const std::string& token = "jeton-de-test") {
        // The address ends in "//", yet the endpoint is expected as standin.url() +
        // "/api/drive/desktop", so trailing slashes are dropped before the path is added.
        auto c = cloud_client_new(standin.url() + "//", token);
        EXPECT_TRUE(c.ok());
        return *c;
    }
    std::string log_text() const { return homvale::testing::read_file(logs.path() / "homvale.log"); }

    homvale::testing::TempDir logs;
    VaultStandin standin;
};

}  // namespace

TEST_F(CloudClientTest, EveryActionPostsItsBodyAndReadsItsRecord) {
    auto c = client();
    EXPECT_EQ(c.endpoint, standin.url() + "/api/drive/desktop");
    // Positional fields: external scope, copy level, 30 expiry days, no password, email required.
    // On the wire these become "expiryDays":30, "password":null and "requireEmail":true.
    ShareOptions month{ShareScope::External, ShareLevel::Copy, 30, std::nullopt, true};
    struct Case {
        nlohmann::json body;
        std::string wire;
        std::function<bool()> post;
    };
    std::vector<Case> cases;
    // The tag value is only used for its type, which picks the record T that cloud_post reads the
    // reply into. The lambda keeps c by reference and body by value, so the cases must run while c
    // is alive.
    auto add = [&](nlohmann::json body, std::string wire, auto record_tag) {
        using T = decltype(record_tag);
        cases.push_back({body, std::move(wire), [&c, body] { return cloud_post<T>(c, body).ok(); }});
    };
    add(body_processing(), R"({"action":"processing"})", ProcessingList{});
    add(body_devices(), R"({"action":"devices"})", Devices{});
    add(body_revoke_device("d1"), R"({"action":"revokeDevice","id":"d1"})", AnyJson{});
    add(body_guides(), R"({"action":"guides"})", Guides{});
    add(body_guide("bien-demarrer"), R"({"action":"guide","slug":"bien-demarrer"})", Guide{});
    add(body_links("/"), R"({"action":"links","path":"/"})", Links{});
    add(body_revoke_link("l1"), R"({"action":"revokeLink","id":"l1"})", AnyJson{});
    // The keys on the wire are in alphabetical order, which is the order nlohmann::json's default
    // object keeps, and the accented path is sent as UTF-8.
    add(body_share("/Documents/été.pdf", month),
        R"({"action":"share","expiryDays":30,"level":"copy","password":null,"path":"/Documents/été.pdf","requireEmail":true,"scope":"external"})",
        NewShare{});
    add(body_storage(), R"({"action":"storage"})", Storage{});
    add(body_space(), R"({"action":"space"})", SpaceInfo{});
    // All posts run before the recorded requests are checked, so seen[i] pairs with cases[i] by
    // order alone.
    for (auto& cs : cases) EXPECT_TRUE(cs.post()) << cs.wire;

    auto seen = standin.requests_to(VaultStandin::kApiPath);
    ASSERT_EQ(seen.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(seen[i].body, cases[i].wire);
        EXPECT_EQ(seen[i].method, "POST");
        EXPECT_EQ(seen[i].header("authorization"), "Bearer jeton-de-test");
        EXPECT_EQ(seen[i].header("content-type"), "application/json");
        // The User-Agent is "HomvaleDesktop/" followed by the HOMVALE_VERSION macro.
        EXPECT_EQ(seen[i].header("user-agent"), "HomvaleDesktop/" HOMVALE_VERSION);
    }
    // filename comes from the standin's share reply for this path.
    auto share = cloud_post<NewShare>(c, body_share("/Documents/été.pdf", month));
    EXPECT_EQ(share->filename, "été.pdf");
    auto space = cloud_post<SpaceInfo>(c, body_space());
    EXPECT_EQ(*space, (SpaceInfo{"org-martin", "Famille Martin", "family"}));
    // Log lines have the form "POST <endpoint> [action] → <status line>", and the token is never
    // in them.
    EXPECT_NE(log_text().find("POST " + c.endpoint + " [space] → 200 OK"), std::string::npos);
    EXPECT_EQ(log_text().find("jeton-de-test"), std::string::npos);
}

TEST_F(CloudClientTest, StatusesFaultsAndUnreadableRepliesMapToTheirKinds) {
    auto c = client();
    // A reply of {} lacks the links list, which makes a Protocol error. rfind(prefix, 0) == 0
    // checks that the message starts with the prefix.
    standin.set_action_json("links", "{}");
    auto empty = cloud_post<Links>(c, body_links("/x"));
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().kind(), ErrorKind::Protocol);
    EXPECT_EQ(empty.error().text().rfind("réponse de « links » illisible : ", 0), 0u) << empty.error().text();

    // A 204 with no body is unreadable even for AnyJson, while a body of null is accepted.
    VaultStandin::Reply no_content;
    no_content.status = 204;
    standin.set_action("revokeLink", no_content);
    auto revoked = cloud_post<AnyJson>(c, body_revoke_link("l1"));
    ASSERT_FALSE(revoked.ok());
    EXPECT_EQ(revoked.error().text().rfind("réponse de « revokeLink » illisible", 0), 0u);
    standin.set_action_json("revokeLink", "null");
    EXPECT_TRUE(cloud_post<AnyJson>(c, body_revoke_link("l1")).ok());

    // The status map on one action: 500 gives http(500), 423 gives locked, a malformed reply gives
    // Protocol, and a cut connection gives Network.
    standin.fault_action("storage", {VaultStandin::FaultKind::Status, 500});
    EXPECT_EQ(cloud_post<Storage>(c, body_storage()).error(), AppError::http(500));
    EXPECT_NE(log_text().find("[storage] → 500 Internal Server Error"), std::string::npos);
    standin.fault_action("storage", {VaultStandin::FaultKind::Status, 423});
    EXPECT_EQ(cloud_post<Storage>(c, body_storage()).error(), AppError::locked());
    standin.fault_action("storage", {VaultStandin::FaultKind::Malformed});
    EXPECT_EQ(cloud_post<Storage>(c, body_storage()).error().kind(), ErrorKind::Protocol);
    standin.fault_action("storage", {VaultStandin::FaultKind::Cut});
    EXPECT_EQ(cloud_post<Storage>(c, body_storage()).error().kind(), ErrorKind::Network);
    // A 300 ms stall also ends as a Network error.
    standin.fault_action("storage", {VaultStandin::FaultKind::Stall, 0, 300ms});
    EXPECT_EQ(cloud_post<Storage>(c, body_storage()).error().kind(), ErrorKind::Network);
    standin.clear_faults();

    // Using a token the standin does not know gives unauthorized, which is logged with the 401
    // status line.
    auto refused = cloud_post<Storage>(client("autre-jeton"), body_storage());
    EXPECT_EQ(refused.error(), AppError::unauthorized());
    EXPECT_NE(log_text().find("[storage] → 401 Unauthorized"), std::string::npos);
}

TEST_F(CloudClientTest, NothingIsSentOrLoggedWithoutAResponse) {
    std::size_t before = standin.requests().size();
    // A token containing a line break makes the call fail as Network without any request reaching
    // the standin.
    auto lf = cloud_post<Storage>(client("jeton\nInjected: 1"), body_storage());
    EXPECT_EQ(lf.error().kind(), ErrorKind::Network);
    EXPECT_EQ(standin.requests().size(), before);

    // A port from free_port, where the test expects nothing to answer. The failure is Network, and
    // nothing for [storage] is logged, because no response was received.
    auto gone = cloud_client_new("http://127.0.0.1:" + std::to_string(homvale::testing::free_port()), "t");
    ASSERT_TRUE(gone.ok());
    EXPECT_EQ(cloud_post<Storage>(*gone, body_storage()).error().kind(), ErrorKind::Network);
    EXPECT_EQ(log_text().find("[storage]"), std::string::npos);
}

// Only http and https addresses with a host and no user info build a client, including ones with a
// port or a path with trailing slashes.
TEST(CloudAddress, OnlyPlainHttpAddressesBuildAClient) {
    for (const char* good : {"https://app.example", "http://127.0.0.1:8080/", "https://app.example/base//"}) {
        EXPECT_TRUE(cloud_client_new(good, "t").ok()) << good;
    }
    for (const char* bad : {"ftp://app.example", "file:///etc/passwd", "app.example", "", "https://user@app.example",
                            "https://u:p@app.example", "https://@app.example", "https://app.example@evil.example",
                            "javascript:alert(1)", "https:///nohost", "https://app .example"}) {
        auto c = cloud_client_new(bad, "t");
        ASSERT_FALSE(c.ok()) << bad;
        EXPECT_EQ(c.error().kind(), ErrorKind::Other);
        // The refusal text contains no "@", so user info from a refused address is never repeated
        // in the error.
        EXPECT_EQ(c.error().text().find("@"), std::string::npos);
    }
}

// Starts with a real state database but no space id, so there is no client yet.
TEST(CloudFromState, NeedsAnActiveSpaceAndItsStoredToken) {
    homvale::testing::TempDir dir;
    auto db = state::state_db_open(dir.path() / "state.db");
    ASSERT_TRUE(db.ok());
    config::Settings settings = config::settings_default();
    settings.app_url = "http://127.0.0.1:9";
    app::AppState st(settings, *db);
    // Port 9 is never contacted here: only the endpoint built from app_url is checked.
    EXPECT_EQ(cloud_client_from_state(st).error(), AppError::not_connected());

    const std::string id = "cloudtest" + std::to_string(::getpid());
    app::expect_state_lock(st.settings)->space_id = id;
    // A space id without a keychain entry is still not connected.
    EXPECT_EQ(cloud_client_from_state(st).error(), AppError::not_connected());

    // The id includes the process id, so parallel test runs use separate keychain entries.
    ASSERT_TRUE(keychain::keychain_write(id, " jeton ").ok());
    auto c = cloud_client_from_state(st);
    ASSERT_TRUE(c.ok()) << c.error().debug();
    // The stored token is used as written, spaces included.
    EXPECT_EQ(c->token, " jeton ");
    EXPECT_EQ(c->endpoint, "http://127.0.0.1:9/api/drive/desktop");
    EXPECT_TRUE(keychain::keychain_delete(id).ok());
}
