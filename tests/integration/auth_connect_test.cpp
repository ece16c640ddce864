// Connecting a space by token: the real drive (Apache) proves the credentials, the stand-in
// service names the space, the token lands in the real keychain.
#include <gtest/gtest.h>

#include "auth/connect.hpp"
#include "keychain/keychain.hpp"
#include "shell/plugins/log.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/vault_standin.hpp"
#include "support/webdav_server.hpp"

using namespace homvale;
using homvale::testing::VaultStandin;
using homvale::testing::WebDavServer;

namespace {

// Fixture where webdav_url is the real WebDavServer and app_url is the standin. Logging goes to a
// file under the home so tests can search it for secrets, and `created` collects keychain ids for
// TearDown to delete.
class auth_connect : public ::testing::Test {
protected:
    void SetUp() override {
        // Logging writes only to the file. If logging cannot start, the ASSERT stops the test
        // before any connection is tried.
        log::LogSettings ls;
        ls.to_stdout = false;
        ls.directory = home.home() / "logs";
        ASSERT_TRUE(log::init(ls).ok());
        config::Settings s = config::settings_default();
        s.app_url = standin.url();
        s.webdav_url = drive.url();
        state = std::make_shared<app::AppState>(s, nullptr);
        app.state().manage(state);
    }
    // Order: let background work finish, then delete every keychain id the test expected, then
    // stop logging.
    void TearDown() override {
        app.wait_idle();
        for (const auto& id : created) (void)keychain::keychain_delete(id);
        log::shutdown();
    }

    // Computes the id that space_id_for derives from the standin address, WebDavServer::kUser and
    // a third part. It records the id for cleanup even in tests where nothing should end up
    // stored.
    std::string expected_id(const std::string& third) {
        auto id = auth::space_id_for(standin.url(), WebDavServer::kUser, third);
        created.push_back(id);
        return id;
    }
    std::string drive_log() const { return drive.settled_access_log(); }
    std::string log_text() const { return homvale::testing::read_file(home.home() / "logs" / "homvale.log"); }

    homvale::testing::ScopedHome home;
    WebDavServer drive;
    VaultStandin standin;
    homvale::testing::TestApp app;
    std::shared_ptr<app::AppState> state;
    std::vector<std::string> created;
};

}  // namespace

// The tests below rely on kUser being the account name used with connect_with_token, since the
// expected ids are built from it.
TEST_F(auth_connect, TokenConnectionStoresTheTokenAndActivatesTheSpace) {
    const std::string id = expected_id("org-martin");
    // Both arguments carry extra characters around them. The view's username and the stored token
    // are expected without them.
    auto view = auth::connect_with_token(app, *state, "\xC2\xA0 marie\t", " jeton-de-test\xE2\x80\x83");
    ASSERT_TRUE(view.ok()) << view.error().debug();
    EXPECT_TRUE(view->connected);
    EXPECT_EQ(view->username, "marie");
    EXPECT_EQ(view->org, "Famille Martin");
    EXPECT_EQ(view->space_id, id);
    EXPECT_EQ(view->space_kind, config::SpaceKind::Family);
    // keychain_read's result is dereferenced twice: first for success, then for the stored value
    // being present.
    EXPECT_EQ(**keychain::keychain_read(id), "jeton-de-test");

    // The org id is persisted, and the per-space database name follows the pattern
    // "state-<id>.db".
    auto s = app::settings_snapshot(*state);
    EXPECT_EQ(s.org_id, "org-martin");
    EXPECT_EQ(s.space_db, "state-" + id + ".db");
    // The drive's access log shows the credentials were checked with a PROPFIND on the root that
    // answered 207.
    EXPECT_NE(drive_log().find("PROPFIND / 207"), std::string::npos);
    // Exactly one API body was posted: the space action.
    ASSERT_EQ(standin.api_bodies(), std::vector<std::string>{R"({"action":"space"})"});
    EXPECT_EQ(standin.requests_to(VaultStandin::kApiPath)[0].header("authorization"), "Bearer jeton-de-test");
    // Neither the settings file nor the log contains the token.
    auto file = homvale::testing::read_file(home.home() / ".config/com.homvale.desktop/settings.json");
    EXPECT_EQ(file.find("jeton-de-test"), std::string::npos);
    EXPECT_EQ(log_text().find("jeton-de-test"), std::string::npos);

    // Reconnecting the same account keeps its id, folder, zone and overrides.
    app.wait_idle();
    {
        // The zone and overrides are set under the settings lock inside a block, so the lock is
        // released before connect_with_token takes it.
        auto lock = app::expect_state_lock(state->settings);
        lock->sync_zone = "/Documents";
        lock->forced_readonly = {"/Photos"};
    }
    auto again = auth::connect_with_token(app, *state, "marie", "jeton-de-test");
    ASSERT_TRUE(again.ok()) << again.error().debug();
    EXPECT_EQ(again->space_id, id);
    EXPECT_EQ(again->sync_zone, "/Documents");
    EXPECT_EQ(app::settings_snapshot(*state).forced_readonly, std::vector<std::string>{"/Photos"});
    // Reconnecting the same account does not add a second space.
    EXPECT_EQ(again->space_count, 1u);
}

// Fields that are blank after trimming, including empty strings, give the same refusal.
TEST_F(auth_connect, BlankFieldsOrBadAddressesSendNothing) {
    const std::pair<std::string, std::string> blanks[] = {{" \t", "jeton"}, {"marie", "\xC2\xA0\xE3\x80\x80"}, {"", ""}};
    for (const auto& [user, token] : blanks) {
        EXPECT_EQ(auth::connect_with_token(app, *state, user, token).error(),
                  AppError::other("Renseignez votre e-mail et votre jeton."));
    }
    const std::pair<std::string, std::string> addresses[] = {
        {"http://marie:x@127.0.0.1:" + std::to_string(drive.port()), standin.url()},
        {"ftp://127.0.0.1:" + std::to_string(drive.port()), standin.url()},
        {drive.url(), "javascript:alert(1)"},
        {drive.url(), "https://user@" + standin.url().substr(7)},
    };
    for (const auto& [dav, api] : addresses) {
        auto r = auth::connect_space(app, *state, dav, api, "marie", "jeton-de-test", std::nullopt);
        ASSERT_FALSE(r.ok()) << dav << " " << api;
        EXPECT_EQ(r.error().kind(), ErrorKind::Other);
    }
    // An empty drive log and no standin requests show that the addresses were refused before any
    // network use.
    EXPECT_EQ(drive_log(), "");
    EXPECT_TRUE(standin.requests().empty());
    EXPECT_FALSE(app::settings_snapshot(*state).space_id.has_value());
}

// The drive refuses the wrong token with unauthorized, and the space is never asked for, so no
// token is stored and no space is activated.
TEST_F(auth_connect, RefusedCredentialsLeaveNothingBehind) {
    const std::string id = expected_id("org-martin");
    auto r = auth::connect_with_token(app, *state, "marie", "mauvais-jeton");
    EXPECT_EQ(r.error(), AppError::unauthorized());
    EXPECT_TRUE(standin.requests().empty());
    EXPECT_FALSE(keychain::keychain_read(id)->has_value());
    EXPECT_FALSE(app::settings_snapshot(*state).space_id.has_value());
}

// When the space information is unusable, the connection still succeeds. The id's third part is
// the token itself, org comes from the name argument "Org", and there is no kind and no stored
// org_id.
TEST_F(auth_connect, WithoutSpaceInformationTheIdComesFromTheToken) {
    struct Case {
        const char* what;
        std::function<void()> setup;
    };
    const Case cases[] = {
        {"status 500", [&] { standin.fault_action("space", {VaultStandin::FaultKind::Status, 500}); }},
        {"malformed", [&] { standin.fault_action("space", {VaultStandin::FaultKind::Malformed}); }},
        {"cut", [&] { standin.fault_action("space", {VaultStandin::FaultKind::Cut}); }},
        {"no kind", [&] { standin.set_action_json("space", R"({"id":"org-martin"})"); }},
        {"token refused", [&] { standin.set_api_token("autre"); }},
    };
    // Every case expects the same id, so it is computed once for them all.
    const std::string id = expected_id("jeton-de-test");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.setup();
        // Waits for the previous connection's background work before the next attempt.
        app.wait_idle();
        auto view = auth::connect_space(app, *state, drive.url(), standin.url(), "marie", "jeton-de-test", "Org");
        ASSERT_TRUE(view.ok()) << view.error().debug();
        EXPECT_EQ(view->space_id, id);
        EXPECT_EQ(view->org, "Org");
        EXPECT_FALSE(view->space_kind.has_value());
        EXPECT_FALSE(app::settings_snapshot(*state).org_id.has_value());
        // Standin faults are cleared before the next case sets its own.
        standin.clear_faults();
    }
}

// "Family" with a capital letter is not a known kind. The empty id makes the third part empty, and
// org_id is stored as an empty string rather than left absent.
TEST_F(auth_connect, UnknownKindIsLoggedAndLeftOut) {
    standin.set_action_json("space", R"({"id":"","name":"","kind":"Family"})");
    const std::string id = expected_id("");
    auto view = auth::connect_with_token(app, *state, "marie", "jeton-de-test");
    ASSERT_TRUE(view.ok()) << view.error().debug();
    EXPECT_EQ(view->space_id, id);
    EXPECT_EQ(view->org, "");
    EXPECT_FALSE(view->space_kind.has_value());
    // An empty id in the reply still counts as space information, unlike the faulted cases above,
    // where org_id stays unset.
    EXPECT_EQ(app::settings_snapshot(*state).org_id, "");
    EXPECT_NE(log_text().find("[homvale_desktop_lib::commands][INFO] nature d'espace inconnue : Family"),
              std::string::npos);
}

// A connection refused by a pass under way leaves no token of an account listed nowhere; a listed
// account keeps its token.
TEST_F(auth_connect, BusyActivationLeavesNoTokenOfANewAccount) {
    // busy stands for a sync pass under way. A new account is refused and leaves neither a token
    // nor an active space.
    const std::string id = expected_id("org-martin");
    state->busy = true;
    auto r = auth::connect_with_token(app, *state, "marie", "jeton-de-test");
    EXPECT_EQ(r.error(), AppError::other("Une synchronisation est en cours. Réessayez dans un instant."));
    EXPECT_FALSE(keychain::keychain_read(id)->has_value());
    EXPECT_FALSE(app::settings_snapshot(*state).space_id.has_value());
    state->busy = false;

    // Once the account is connected and listed, a refused reconnection while busy leaves its
    // stored token and active space as they were.
    ASSERT_TRUE(auth::connect_with_token(app, *state, "marie", "jeton-de-test").ok());
    state->busy = true;
    r = auth::connect_with_token(app, *state, "marie", "jeton-de-test");
    EXPECT_EQ(r.error(), AppError::other("Une synchronisation est en cours. Réessayez dans un instant."));
    EXPECT_EQ(**keychain::keychain_read(id), "jeton-de-test");
    EXPECT_EQ(app::settings_snapshot(*state).space_id, id);
    state->busy = false;
}
