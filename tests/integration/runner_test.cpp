// Sync passes against the real drive, with notices seen by a stand-in notification service.
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "commands/dispatch.hpp"
#include "config/settings.hpp"
#include "shell/plugins/log.hpp"
#include "shell/plugins/notification.hpp"
#include "state/state_db.hpp"
#include "http/http_client.hpp"
#include "support/notification_service.hpp"
#include "support/scripted_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/webdav_server.hpp"
#include "sync/runner.hpp"
#include "sync/status_store.hpp"
#include "webdav/client.hpp"

namespace fs = std::filesystem;
using homvale::testing::NotificationService;
using homvale::testing::WebDavServer;

namespace {

// The test application, notifying through the real plugin.
class NotifyingApp : public homvale::testing::TestApp {
public:
    homvale::Status notify(const homvale::shell::Notification& n) override {
        TestApp::notify(n).ok();
        return homvale::shell::send_notification(n);
    }
};

class Runner : public ::testing::Test {
protected:
    void SetUp() override {
        homvale::log::LogSettings ls;
        ls.to_stdout = false;
        ls.directory = tmp.path() / "logs";
        ASSERT_TRUE(homvale::log::init(ls).ok());
        fs::create_directories(root());
        auto db = homvale::state::state_db_open(tmp.path() / "data" / "state.db");
        ASSERT_TRUE(db.ok());
        auto settings = homvale::config::settings_default();
        settings.sync_root = root();
        settings.sync_zone = "/";
        state = std::make_shared<homvale::app::AppState>(settings, *db);
        app.state().manage(state);
        connect(WebDavServer::kPassword);
    }
    void TearDown() override { homvale::log::shutdown(); }

    fs::path root() const { return tmp.path() / "Coffre"; }

    void connect(const std::string& token, std::string url = {}) {
        auto client = homvale::webdav::webdav_client_new(url.empty() ? drive.url() : url, WebDavServer::kUser, token);
        ASSERT_TRUE(client.ok());
        *homvale::app::expect_state_lock(state->webdav_client) = *client;
    }
    void disconnect() { homvale::app::expect_state_lock(state->webdav_client)->reset(); }
    void set_notifications(bool on) { homvale::app::expect_state_lock(state->settings)->notifications = on; }

    void pass_at(std::uint64_t t) {
        homvale::sync::sync_pass(app, [t] { return t; });
    }

    std::vector<std::string> statuses() {
        std::vector<std::string> out;
        for (const auto& e : app.events_named("sync:status")) out.push_back(e.payload);
        return out;
    }
    // A token the drive refuses. The folder is claimed by the first pass that runs, with the
    // fingerprint of the token of that time: a new token needs the folder to be taken again.
    void reconnect_with_good_token() {
        connect(WebDavServer::kPassword);
        fs::remove(root() / ".homvale-owner");
    }
    homvale::sync::SyncStatus stored() { return *homvale::app::expect_state_lock(state->sync_status); }
    std::string log_text() {
        std::error_code ec;
        if (!fs::exists(tmp.path() / "logs" / "homvale.log", ec)) return "";
        return homvale::testing::read_file(tmp.path() / "logs" / "homvale.log");
    }

    std::string closed_port_url() { return "http://127.0.0.1:" + std::to_string(homvale::testing::free_port()); }

    homvale::testing::TempDir tmp;
    WebDavServer drive;
    NotificationService notices;
    NotifyingApp app;
    std::shared_ptr<homvale::app::AppState> state;
};

const char* kRefusedBody =
    "Reconnectez-vous : sans jeton valide, rien de ce que vous enregistrez ne part.\n"
    "Vos fichiers restent sur cette machine ; rien n'est perdu.";

TEST_F(Runner, SuccessfulPassPublishesSyncingThenItsSummary) {
    homvale::testing::write_file(root() / "a.txt", "a");
    homvale::testing::write_file(root() / "b.txt", "b");
    pass_at(1'700'000'000);
    auto s = statuses();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0], R"({"phase":"syncing","message":null,"lastSync":null})");
    EXPECT_EQ(s[1], R"({"phase":"idle","message":"2 fichiers envoyés","lastSync":1700000000})");
    EXPECT_TRUE(fs::exists(drive.root() / "a.txt"));
    EXPECT_FALSE(state->busy.load());

    pass_at(1'700'000'100);
    s = statuses();
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[2], R"({"phase":"syncing","message":null,"lastSync":1700000000})");
    EXPECT_EQ(s[3], R"({"phase":"idle","message":"À jour","lastSync":1700000100})");
    EXPECT_TRUE(notices.notices().empty());
}

TEST_F(Runner, DisabledWithoutClientFolderOrZoneEvenWhileAnotherPassRuns) {
    pass_at(500);
    app.clear();
    struct Case {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"no client", [&] { disconnect(); }},
        {"no folder", [&] { homvale::app::expect_state_lock(state->settings)->sync_root.reset(); }},
        {"no zone", [&] { homvale::app::expect_state_lock(state->settings)->sync_zone.reset(); }},
    };
    state->busy = true;
    for (const auto& c : cases) {
        c.make();
        pass_at(900);
        auto s = statuses();
        ASSERT_EQ(s.size(), 1u) << c.name;
        EXPECT_EQ(s[0], R"({"phase":"disabled","message":null,"lastSync":500})") << c.name;
        EXPECT_TRUE(state->busy.load()) << c.name;
        app.clear();
        connect(WebDavServer::kPassword);
        auto st = homvale::app::expect_state_lock(state->settings);
        st->sync_root = root();
        st->sync_zone = "/";
    }
}

TEST_F(Runner, APassThatFindsBusyTakenDoesNothing) {
    state->busy = true;
    homvale::testing::write_file(root() / "a.txt", "a");
    pass_at(100);
    EXPECT_TRUE(app.events().empty());
    EXPECT_TRUE(state->busy.load());
    EXPECT_FALSE(fs::exists(drive.root() / "a.txt"));
    EXPECT_EQ(*homvale::app::expect_state_lock(state->failure_streak), homvale::app::FailureStreak{});
}

TEST_F(Runner, RefusedCredentialNotifiesAtOnceAndRecoveryIsAnnounced) {
    connect("jeton-revoque");
    pass_at(2000);
    auto s = statuses();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1], R"({"phase":"error","message":"Identifiants refusés. Le jeton a peut-être été révoqué.","lastSync":null})");
    EXPECT_FALSE(state->busy.load());
    EXPECT_NE(log_text().find("[homvale_desktop_lib::sync][WARN] passe de synchronisation en échec : Identifiants refusés."),
              std::string::npos);
    ASSERT_EQ(notices.notices().size(), 1u);
    EXPECT_EQ(notices.notices()[0].title, "La synchronisation ne passe plus");
    EXPECT_EQ(notices.notices()[0].body, kRefusedBody);

    pass_at(2010);  // same run: nothing more
    EXPECT_EQ(notices.notices().size(), 1u);

    reconnect_with_good_token();
    pass_at(2020);
    ASSERT_EQ(notices.notices().size(), 2u);
    EXPECT_EQ(notices.notices()[1].title, "La synchronisation a repris");
    EXPECT_EQ(notices.notices()[1].body, "Le drive est de nouveau à jour.");
    EXPECT_EQ(stored().last_sync, 2020);
}

TEST_F(Runner, NetworkFailureNotifiesOnlyAfterFiveMinutes) {
    connect(WebDavServer::kPassword, closed_port_url());
    pass_at(10'000);
    pass_at(10'299);
    EXPECT_TRUE(notices.notices().empty());
    EXPECT_EQ(stored().phase, homvale::sync::SyncPhase::Error);
    EXPECT_EQ(stored().message->rfind("Réseau indisponible : ", 0), 0u) << *stored().message;

    pass_at(10'300);
    ASSERT_EQ(notices.notices().size(), 1u);
    EXPECT_EQ(notices.notices()[0].body, *stored().message + "\nVos fichiers restent sur cette machine ; rien n'est perdu.");
    pass_at(20'000);
    EXPECT_EQ(notices.notices().size(), 1u);
}

TEST_F(Runner, AnItemLeftOnEveryPassIsNamedOnTheThirdAndNotifiedLikeAnyFailure) {
    // Not UTF-8 on the drive: no request can reach it, so it is left for the next pass every time.
    homvale::testing::write_file(drive.root() / "caf\xE9.txt", "illisible ici");
    drive.fix_ownership();
    pass_at(50'000);
    pass_at(50'060);
    EXPECT_EQ(stored().phase, homvale::sync::SyncPhase::Idle);
    // A restart between passes: the count is in the database file.
    {
        auto reopened = homvale::state::state_db_open(tmp.path() / "data" / "state.db");
        ASSERT_TRUE(reopened.ok());
        *homvale::app::expect_state_lock(state->state_db) = *reopened;
    }
    pass_at(50'120);
    const std::string named = "/caf\xEF\xBF\xBD.txt : nom distant illisible (UTF-8 invalide) (3 passes de suite)";
    EXPECT_EQ(stored().phase, homvale::sync::SyncPhase::Error);
    EXPECT_EQ(stored().message, named);
    EXPECT_EQ(stored().last_sync, 50'060);
    // The failing notice waits five minutes from the first failed pass, as for any failure.
    EXPECT_TRUE(notices.notices().empty());
    pass_at(50'419);
    EXPECT_TRUE(notices.notices().empty());
    pass_at(50'420);
    ASSERT_EQ(notices.notices().size(), 1u);
    EXPECT_EQ(notices.notices()[0].title, "La synchronisation ne passe plus");
    EXPECT_EQ(notices.notices()[0].body,
              "/caf\xEF\xBF\xBD.txt : nom distant illisible (UTF-8 invalide) (3 passes de suite)\nVos fichiers restent sur cette machine ; "
              "rien n'est perdu.");

    fs::remove(drive.root() / "caf\xE9.txt");
    pass_at(50'480);
    EXPECT_EQ(stored().phase, homvale::sync::SyncPhase::Idle);
    ASSERT_EQ(notices.notices().size(), 2u);
    EXPECT_EQ(notices.notices()[1].title, "La synchronisation a repris");
}

TEST_F(Runner, NoNoticesWhenSwitchedOffAndNoReplayWhenSwitchedBackOn) {
    set_notifications(false);
    connect("jeton-revoque");
    pass_at(100);
    EXPECT_TRUE(notices.notices().empty());
    EXPECT_TRUE(homvale::app::expect_state_lock(state->failure_streak)->notified);

    set_notifications(true);
    pass_at(1000);
    EXPECT_TRUE(notices.notices().empty());

    reconnect_with_good_token();
    pass_at(1100);
    ASSERT_EQ(notices.notices().size(), 1u);
    EXPECT_EQ(notices.notices()[0].title, "La synchronisation a repris");
}

TEST_F(Runner, ConflictCopiesAreAnnounced) {
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) homvale::testing::write_file(root() / name, "v1");
    pass_at(100);
    auto change_both = [&](const char* name) {
        homvale::testing::write_file(root() / name, "local version");
        homvale::testing::write_file(drive.root() / name, "the drive's version, longer");
    };
    change_both("a.txt");
    drive.fix_ownership();
    pass_at(200);
    ASSERT_EQ(notices.notices().size(), 1u);
    auto one = notices.notices()[0];
    EXPECT_EQ(one.title, "Conflit — rien n'a été perdu");
    const std::string lead = "Ce fichier a changé des deux côtés. Votre version est à côté, sous « a (conflit ";
    EXPECT_EQ(one.body.rfind(lead, 0), 0u) << one.body;
    EXPECT_EQ(one.body.substr(one.body.size() - 8), ".txt ».") << one.body;
    std::size_t from = one.body.find("« ") + std::string("« ").size();
    std::string copy = one.body.substr(from, one.body.rfind(" »") - from);
    EXPECT_EQ(homvale::testing::read_file(root() / copy), "local version") << copy;
    EXPECT_NE(stored().message->find("1 conflit"), std::string::npos) << *stored().message;

    change_both("b.txt");
    change_both("c.txt");
    drive.fix_ownership();
    pass_at(300);
    ASSERT_EQ(notices.notices().size(), 2u);
    EXPECT_EQ(notices.notices()[1].title, "2 conflits — rien n'a été perdu");
    EXPECT_EQ(notices.notices()[1].body,
              "Ces fichiers ont changé des deux côtés. Vos versions sont à côté d'eux, renommées « (conflit …) ».");
}

// A name that is a file here and a folder on the drive, left as it stands, ends every pass from
// the third on in error. Those passes still do their other work, and the conflict copies they
// make are told all the same: alone, or after the failing notice of the pass that raises it. The
// status names the item in one message that does not change from pass to pass.
TEST_F(Runner, ConflictsMadeWhileAnItemIsStuckAreAnnouncedAndTheMessageStays) {
    homvale::testing::write_file(root() / "k", "un fichier ici");
    homvale::testing::write_file(drive.root() / "k" / "f.txt", "un dossier là-bas");
    for (const char* name : {"a.txt", "b.txt"}) homvale::testing::write_file(root() / name, "v1");
    drive.fix_ownership();
    pass_at(1000);
    pass_at(1060);
    EXPECT_EQ(stored().phase, homvale::sync::SyncPhase::Idle);
    const std::string stuck = "/k : fichier d'un côté, dossier de l'autre (3 passes de suite)";
    std::vector<std::string> messages;
    auto after_pass = [&](std::uint64_t t) {
        pass_at(t);
        EXPECT_EQ(stored().phase, homvale::sync::SyncPhase::Error) << t;
        messages.push_back(stored().message.value_or(""));
    };
    auto change_both = [&](const char* name) {
        homvale::testing::write_file(root() / name, "local version");
        homvale::testing::write_file(drive.root() / name, "the drive's version, longer");
        drive.fix_ownership();
    };
    auto conflict_notice = [&](const homvale::testing::NotificationService::Notice& n, const std::string& stem) {
        EXPECT_EQ(n.title, "Conflit — rien n'a été perdu");
        const std::string lead = "Ce fichier a changé des deux côtés. Votre version est à côté, sous « " + stem + " (conflit ";
        EXPECT_EQ(n.body.rfind(lead, 0), 0u) << n.body;
    };

    after_pass(1120);  // the third: the clash is named, the failure run starts
    EXPECT_TRUE(notices.notices().empty());

    change_both("a.txt");
    after_pass(1180);
    ASSERT_EQ(notices.notices().size(), 1u);
    conflict_notice(notices.notices()[0], "a");
    EXPECT_EQ(homvale::testing::read_file(drive.root() / "a.txt"), "the drive's version, longer");

    after_pass(1240);
    EXPECT_EQ(notices.notices().size(), 1u);

    // Five minutes into the run: the failing notice, then the conflict of the same pass.
    change_both("b.txt");
    after_pass(1420);
    ASSERT_EQ(notices.notices().size(), 3u);
    EXPECT_EQ(notices.notices()[1].title, "La synchronisation ne passe plus");
    EXPECT_EQ(notices.notices()[1].body, stuck + "\nVos fichiers restent sur cette machine ; rien n'est perdu.");
    conflict_notice(notices.notices()[2], "b");

    after_pass(1480);
    EXPECT_EQ(notices.notices().size(), 3u);
    EXPECT_EQ(messages, std::vector<std::string>(messages.size(), stuck));
    EXPECT_EQ(stored().last_sync, 1060);

    // The clash settled by hand: the run ends with the resumed notice.
    fs::remove(root() / "k");
    pass_at(1540);
    EXPECT_EQ(stored().phase, homvale::sync::SyncPhase::Idle);
    ASSERT_EQ(notices.notices().size(), 4u);
    EXPECT_EQ(notices.notices()[3].title, "La synchronisation a repris");
}

TEST_F(Runner, SyncNowAnswersNullWhenItsPassEndsAndAtOnceWhenAnotherRuns) {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::size_t>> answers;  // envelope, statuses seen by then
    auto call = [&] {
        homvale::shell::Invoke inv{app, "sync_now", nlohmann::json::object(),
                                   homvale::shell::Reply("sync_now", [&](std::string e) {
                                       std::lock_guard lock(mutex);
                                       answers.emplace_back(std::move(e), statuses().size());
                                   })};
        ASSERT_TRUE(homvale::commands::command_dispatch(inv));
        app.wait_idle();
    };
    homvale::testing::write_file(root() / "a.txt", "a");
    call();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].first, R"({"ok":null})");
    EXPECT_EQ(answers[0].second, 2u);  // syncing, then idle, before the answer
    EXPECT_TRUE(fs::exists(drive.root() / "a.txt"));

    state->busy = true;
    call();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].first, R"({"ok":null})");
    EXPECT_EQ(answers[1].second, 2u);

    connect("jeton-revoque");
    state->busy = false;
    call();
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[2].first, R"({"ok":null})");  // a failed pass answers null too
}

TEST_F(Runner, ADeadConnectionEndsThePassAndGivesBusyBack) {
    // The drive starts its answer, then never sends another byte.
    homvale::testing::ScriptedHttpServer dead({{{{"HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\n"
                                                  "Content-Length: 5000\r\n\r\n<?xml",
                                                  std::chrono::milliseconds(20'000)}},
                                                true}});
    homvale::http::ClientOptions options;
    options.stall_limit = std::chrono::milliseconds(500);
    auto http = homvale::http::HttpClient::create(options);
    ASSERT_TRUE(http.ok());
    *homvale::app::expect_state_lock(state->webdav_client) =
        homvale::webdav::WebDavClient{*http, dead.url(), WebDavServer::kUser, "jeton"};
    pass_at(100);
    EXPECT_FALSE(state->busy.load());
    EXPECT_EQ(stored().phase, homvale::sync::SyncPhase::Error);
    EXPECT_EQ(stored().message->rfind("Réseau indisponible : ", 0), 0u) << *stored().message;
    EXPECT_GE(dead.connections(), 1);
}

// A drive asking to slow down ends the pass in the error phase, and the loop starts no pass
// before the time it named (an hour at most); a pass that later succeeds leaves that time be.
TEST_F(Runner, ADriveAskingToSlowDownHoldsTheLoopBack) {
    using Server = homvale::testing::ScriptedHttpServer;
    struct Case {
        int status;
        std::string retry_after;
        std::int64_t want;  // from the pass's clock
    } cases[] = {
        {429, "120", 120},
        {503, "86400", 3600},
        {503, "Thu, 01 Jan 1970 00:00:00 GMT", 0},  // a time already past holds nothing back
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retry_after);
        Server busy_drive({Server::reply(c.status, "Ralentissez", {{"Retry-After", c.retry_after}})});
        connect(WebDavServer::kPassword, busy_drive.url());
        fs::remove(root() / ".homvale-owner");  // each case is another drive address
        state->sync_not_before.store(0);
        const auto now = static_cast<std::uint64_t>(std::time(nullptr));
        pass_at(now);
        EXPECT_EQ(stored().phase, homvale::sync::SyncPhase::Error);
        EXPECT_EQ(*stored().message, "Le serveur a répondu " + std::to_string(c.status) + ".");
        EXPECT_EQ(state->sync_not_before.load(), c.want == 0 ? 0 : static_cast<std::int64_t>(now) + c.want);
        EXPECT_FALSE(state->busy.load());
    }
}

}  // namespace
