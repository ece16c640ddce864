// The connection and zone commands as the page calls them, through the dispatcher.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "auth/connect.hpp"
#include "commands/dispatch.hpp"
#include "http/http_client.hpp"
#include "keychain/keychain.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/vault_standin.hpp"

using namespace homvale;
using homvale::testing::VaultStandin;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Fixture that points both app_url and webdav_url at the one standin server, so every request a
// command makes shows up in standin.requests(), and the AppState is built without a state
// database.
class auth_commands : public ::testing::Test {
protected:
    void SetUp() override {
        config::Settings s = config::settings_default();
        s.app_url = standin.url();
        s.webdav_url = standin.url();
        state = std::make_shared<app::AppState>(s, nullptr);
        app.state().manage(state);
        // The drive lists two folders and one file; the first test expects list_zones to return
        // exactly two entries, /Documents first, so a.txt is not among the zones.
        standin.set_drive_entries({{"/Documents"}, {"/Lecture"}, {"/a.txt", false, 3}});
        // OPTIONS on /Lecture allows only GET and PROPFIND. The first test expects that zone to
        // report writable false, while /Documents, which has no such override, reports writable
        // true.
        standin.set_options("/Lecture", {200, std::string("GET, PROPFIND")});
    }
    // Waits for the app's background work before deleting the keychain entry. The deleted id is
    // the one a successful token connection derives from the standin address, the account and the
    // space id the standin returns.
    void TearDown() override {
        app.wait_idle();
        (void)keychain::keychain_delete(auth::space_id_for(standin.url(), "marie", "org-martin"));
    }

    // Sends one call and waits for its one answer envelope.
    std::string call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        // The promise is held by shared_ptr inside the reply callback, so it stays alive if the
        // envelope arrives after call has given up and returned.
        auto answer = std::make_shared<std::promise<std::string>>();
        auto done = answer->get_future();
        shell::Invoke inv{app, name, std::move(args),
                          shell::Reply(name, [answer](std::string e) { answer->set_value(std::move(e)); })};
        // The dispatcher's return is checked for each name; the answer itself comes back only
        // through the Reply callback.
        EXPECT_TRUE(commands::command_dispatch(inv)) << name;
        // After 20 seconds with no envelope, call returns the text "no answer". That fails any
        // comparison with an expected envelope instead of leaving the test hanging.
        if (done.wait_for(20s) != std::future_status::ready) return "no answer";
        return done.get();
    }

    homvale::testing::ScopedHome home;
    VaultStandin standin;
    homvale::testing::TestApp app;
    std::shared_ptr<app::AppState> state;
};

}  // namespace

TEST_F(auth_commands, TokenThenZonesThroughTheDispatcher) {
    // Before any connection, list_zones refuses with code not_connected.
    EXPECT_EQ(call("list_zones"), R"({"err":{"code":"not_connected","message":"Aucun compte connecté."}})");
    // A call without the token key gets the shell's own refusal, built by missing_key_refusal, and
    // not an error object from the command.
    auto refused = call("connect_with_token", {{"username", "marie"}});
    EXPECT_EQ(refused, nlohmann::json({{"err", commands::missing_key_refusal("connect_with_token", "token")}}).dump());
    // A username made only of blanks is refused by the command with code "other".
    EXPECT_EQ(call("connect_with_token", {{"username", " "}, {"token", "x"}}),
              R"({"err":{"code":"other","message":"Renseignez votre e-mail et votre jeton."}})");
    // None of the three refusals reached the standin.
    EXPECT_TRUE(standin.requests().empty());

    // The spaceKind family and the connected flag come from the standin's reply to the space
    // request made during the connection.
    auto ok = nlohmann::json::parse(call("connect_with_token", {{"username", "marie"}, {"token", "jeton-de-test"}}));
    ASSERT_TRUE(ok.contains("ok")) << ok.dump();
    EXPECT_EQ(ok["ok"]["connected"], true);
    EXPECT_EQ(ok["ok"]["spaceKind"], "family");

    // Waits for the work the connection started before asking for zones.
    app.wait_idle();
    auto zones = nlohmann::json::parse(call("list_zones"));
    ASSERT_TRUE(zones.contains("ok")) << zones.dump();
    ASSERT_EQ(zones["ok"].size(), 2u);
    EXPECT_EQ(zones["ok"][0]["path"], "/Documents");
    EXPECT_EQ(zones["ok"][0]["writable"], true);
    EXPECT_EQ(zones["ok"][1]["writable"], false);
}

// connect_with_browser answers only when pairing ends, so it runs on its own thread while the test
// acts as the browser.
TEST_F(auth_commands, BrowserPairingThroughTheDispatcher) {
    std::string envelope;
    std::thread page([&] { envelope = call("connect_with_browser"); });
    // Polls for up to 3000 × 10 ms, that is 30 seconds, until the app has opened a URL, then
    // requires exactly one.
    for (int i = 0; i < 3000 && app.opened().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(app.opened().size(), 1u);
    auto client = *http::HttpClient::create();
    // The opened address answers with a Location header. Requesting that address is the step the
    // test expects to return 200 and to let the page thread's call finish with the account.
    auto device = client->send(http::Request("GET", app.opened()[0]));
    ASSERT_TRUE(device.ok());
    auto back = client->send(http::Request("GET", std::string(*device.response().header("Location"))));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.response().status, 200);
    // Joins before reading envelope, which the page thread writes.
    page.join();
    auto ok = nlohmann::json::parse(envelope);
    ASSERT_TRUE(ok.contains("ok")) << envelope;
    EXPECT_EQ(ok["ok"]["username"], "marie");
    EXPECT_EQ(ok["ok"]["org"], "Famille Martin");
}

// A regular file named fichier sits where a folder must be created, so creating the configuration
// folder beneath it fails with "Not a directory".
TEST_F(auth_commands, ErrorTextThatIsNotUtf8ReachesThePageAsAnErrorObject) {
    // A configuration folder whose name is not UTF-8, and that cannot be made.
    homvale::testing::write_file(home.home() / "fichier", "in the way");
    const fs::path folder = home.home() / "fichier" / "caf\xE9";
    ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    // The connection needs that configuration folder and so fails, and its error must still reach
    // the page as an object with code and message.
    auto envelope = nlohmann::json::parse(call("connect_with_token", {{"username", "marie"}, {"token", "jeton-de-test"}}));
    ASSERT_TRUE(envelope.contains("err")) << envelope.dump();
    ASSERT_TRUE(envelope["err"].is_object()) << envelope.dump();
    EXPECT_EQ(envelope["err"]["code"], "other");
    // The expected message passes the path through utf8_lossy, the same conversion the error text
    // gets, so the path's non-UTF-8 name can be compared as a JSON string.
    EXPECT_EQ(envelope["err"]["message"],
              "création de " + config::utf8_lossy((folder / "com.homvale.desktop").native()) + " : Not a directory");
}
