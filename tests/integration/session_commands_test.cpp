// The session and settings commands as the page calls them, through the dispatcher: real
// settings files, SQLite databases, the real keychain, and the real WebDAV drive where a pass runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/session.hpp"
#include "auth/connect.hpp"
#include "commands/dispatch.hpp"
#include "commands/settings_commands.hpp"
#include "keychain/keychain.hpp"
#include "lib/setup_app.hpp"
#include "shell/plugins/log.hpp"
#include "state/state_db.hpp"
#include "support/own_keychain.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/webdav_server.hpp"
#include "sync/owner.hpp"
#include "sync/runner.hpp"
#include "sync/scheduler.hpp"
#include "sync/status_store.hpp"
#include "sync/watcher.hpp"
#include "webdav/client.hpp"

using namespace homvale;
using homvale::testing::WebDavServer;
using homvale::testing::write_file;
using homvale::testing::read_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDav = "http://127.0.0.1:9";  // nothing listens: a spawned pass fails at once
constexpr const char* kWeb = "http://127.0.0.1:9/app";

std::string id_of(const char* name) { return fmt::format("sp-{}-{}", ::getpid(), name); }

webdav::WebDavClient client_of(const std::string& url, const std::string& user, const std::string& token) {
    auto c = webdav::webdav_client_new(url, user, token);
    EXPECT_TRUE(c.ok());
    return *c;
}

config::Space dormant_space(const char* name) {
    config::Space s;
    s.id = id_of(name);
    s.kind = config::SpaceKind::Business;
    s.org = std::string("Org ") + name;
    s.username = std::string("user-") + name;
    s.webdav_url = kDav;
    s.app_url = kWeb;
    s.sync_zone = std::string("/Zone-") + name;
    s.forced_readonly = {"/ro"};
    s.db = fmt::format("state-{}.db", name);
    return s;
}

// Makes every deletion from the table fail, through a second connection on the same file.
void refuse_deletions(const fs::path& db_file) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
    char* msg = nullptr;
    int rc = sqlite3_exec(db,
                          "CREATE TRIGGER refuse BEFORE DELETE ON entries BEGIN SELECT RAISE(ABORT, 'suppression "
                          "refusée'); END",
                          nullptr, nullptr, &msg);
    EXPECT_EQ(rc, SQLITE_OK) << (msg ? msg : "");
    sqlite3_free(msg);
    sqlite3_close(db);
}

class FakeWatcher : public sync::FolderWatcher {};

// A real watcher's callback reaches the state through the app: it stops before both go.
struct StopWatcher {
    app::AppState& state;
    ~StopWatcher() { state.folder_watcher.lock()->reset(); }
};

class session_commands : public ::testing::Test {
protected:
    void TearDown() override {
        app.wait_idle();
        if (state) StopWatcher{*state};
        for (const char* n : {"a", "b", "c"}) (void)keychain::keychain_delete(id_of(n));
    }

    fs::path folder() const { return home.home() / "Coffre"; }
    fs::path data_dir() const { return home.home() / ".local/share/com.homvale.desktop"; }
    fs::path settings_file() const { return home.home() / ".config/com.homvale.desktop/settings.json"; }
    fs::path db_file() const { return data_dir() / "state-a.db"; }

    // The active space "a" of user marie, its folder and zone, one row in its database.
    config::Settings base() const {
        config::Settings s = config::settings_default();
        s.webdav_url = kDav;
        s.app_url = kWeb;
        s.device_name = "poste";
        s.username = "marie";
        s.org = "Famille";
        s.space_id = id_of("a");
        s.space_kind = config::SpaceKind::Family;
        s.org_id = "org-1";
        s.sync_root = folder();
        s.sync_zone = "/Docs";
        s.forced_writable = {"/w"};
        s.space_db = "state-a.db";
        return s;
    }

    void start(config::Settings s, bool connected = true) {
        fs::create_directories(folder());
        auto db = state::state_db_open(data_dir() / config::space_db_name(s));
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(state::state_db_upsert(*db, state::StateRow{"/Docs/x.txt", false, 1, 2, 1, 2}).ok());
        std::optional<webdav::WebDavClient> client;
        if (connected) client = client_of(kDav, "marie", "jeton-a");
        state = std::make_shared<app::AppState>(std::move(s), std::move(*db), std::move(client));
        app.state().manage(state);
        *state->folder_watcher.lock() = std::make_unique<FakeWatcher>();
        *state->sync_status.lock() = sync::SyncStatus{sync::SyncPhase::Idle, "À jour", 1700000000};
    }

    // One call through the dispatcher; at-once commands answer before it returns.
    std::string call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        std::string envelope = "no answer";
        shell::Invoke inv{app, name, std::move(args), shell::Reply(name, [&](std::string e) { envelope = e; })};
        EXPECT_TRUE(commands::command_dispatch(inv)) << name;
        return envelope;
    }

    config::Settings memory() { return app::settings_snapshot(*state); }
    std::size_t rows() { return state::state_db_rows(app::state_db_handle(*state))->size(); }
    // Passes spawned so far, once they ended: every pass publishes a status.
    std::size_t passes() {
        app.wait_idle();
        return app.events_named("sync:status").size();
    }
    bool connected() { return state->webdav_client.lock()->has_value(); }
    std::string client_token() { return (*state->webdav_client.lock())->token; }
    bool watching() { return *state->folder_watcher.lock() != nullptr; }

    // The view of space "a" with the given folder, zone and notification switch.
    std::string view_a(const std::string& root, const std::string& zone, bool connected = true,
                       bool notifications = true, const std::string& dav = kDav, const std::string& web = kWeb) {
        return fmt::format(
            R"({{"ok":{{"connected":{},"username":"marie","org":"Famille","webdavUrl":"{}","appUrl":"{}",)"
            R"("deviceName":"poste","syncRoot":"{}","syncZone":"{}","notifications":{},"spaceId":"{}",)"
            R"("spaceKind":"family","spaceCount":1}}}})",
            connected, dav, web, root, zone, notifications, id_of("a"));
    }

    homvale::testing::ScopedHome home;
    homvale::testing::TestApp app;
    std::shared_ptr<app::AppState> state;
};

std::string error_envelope(const char* code, const std::string& message) {
    return nlohmann::json({{"err", {{"code", code}, {"message", message}}}}).dump();
}

}  // namespace

TEST_F(session_commands, StatusAndNotificationsAndZoneOverrides) {
    start(base());
    *state->sync_status.lock() = sync::SyncStatus{};
    EXPECT_EQ(call("get_sync_status"), R"({"ok":{"phase":"disabled","message":null,"lastSync":null}})");

    EXPECT_EQ(call("set_notifications", {{"enabled", false}}), view_a(folder().string(), "/Docs", true, false));
    EXPECT_FALSE(config::load_settings(app).notifications);

    // Twice true: once in the writable list; false moves it; absent or null takes it out of both.
    state->settings.lock()->forced_readonly = {"/a", "/Z", "/b"};
    EXPECT_EQ(call("set_zone_writable", {{"path", "/Z"}, {"writable", true}}), R"({"ok":null})");
    EXPECT_EQ(call("set_zone_writable", {{"path", "/Z"}, {"writable", true}}), R"({"ok":null})");
    EXPECT_EQ(memory().forced_writable, (std::vector<std::string>{"/w", "/Z"}));
    EXPECT_EQ(memory().forced_readonly, (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(call("set_zone_writable", {{"path", "/w"}, {"writable", false}}), R"({"ok":null})");
    EXPECT_EQ(memory().forced_writable, (std::vector<std::string>{"/Z"}));
    EXPECT_EQ(memory().forced_readonly, (std::vector<std::string>{"/a", "/b", "/w"}));
    EXPECT_EQ(call("set_zone_writable", {{"path", "/w"}}), R"({"ok":null})");
    EXPECT_EQ(call("set_zone_writable", {{"path", "/Z"}, {"writable", nullptr}}), R"({"ok":null})");
    EXPECT_TRUE(memory().forced_writable.empty());
    EXPECT_EQ(memory().forced_readonly, (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(config::load_settings(app), memory());

    EXPECT_EQ(rows(), 1u);  // neither touches the database nor spawns a pass
    EXPECT_EQ(passes(), 0u);
}

TEST_F(session_commands, SyncRootRefusesPathsThatAreNotAbsoluteFolders) {
    start(base());
    config::Settings before = memory();
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"relatif/Coffre", "relatif/Coffre"},
        {"./Coffre", "./Coffre"},
        {"~/Coffre", "~/Coffre"},
        {std::string("/tmp/a\0b", 8), std::string("/tmp/a\0b", 8)},
    };
    for (const auto& [path, shown] : cases) {
        EXPECT_EQ(call("set_sync_root", {{"path", path}, {"adopt", true}}),
                  error_envelope("other", "Chemin de dossier invalide : " + shown));
    }
    EXPECT_EQ(memory(), before);
    EXPECT_FALSE(fs::exists(settings_file()));
    EXPECT_EQ(rows(), 1u);
    EXPECT_EQ(passes(), 0u);
}

TEST_F(session_commands, SyncRootEmptiesTheDatabaseOnlyForAnotherFolder) {
    start(base());
    // The same folder written with a trailing and a doubled "/": kept rows, yet saved, watched, synced.
    const std::string same = home.home().string() + "//Coffre/";
    EXPECT_NE(same.find("//"), std::string::npos);
    EXPECT_EQ(call("set_sync_root", {{"path", same}, {"adopt", false}}), view_a(same, "/Docs"));
    EXPECT_EQ(rows(), 1u);
    EXPECT_EQ(config::load_settings(app).sync_root, fs::path(same));
    EXPECT_TRUE(watching());
    EXPECT_EQ(passes(), 2u);  // syncing, then the failure of the unreachable drive

    const fs::path other = home.home() / "Autre";
    fs::create_directories(other);
    EXPECT_EQ(call("set_sync_root", {{"path", other.string()}, {"adopt", false}}), view_a(other.string(), "/Docs"));
    EXPECT_EQ(rows(), 0u);
    EXPECT_EQ(passes(), 4u);
}

TEST_F(session_commands, SyncRootReadsTheMarker) {
    const std::string mine = sync::short_sha256_hex("jeton-a");
    struct Case {
        const char* name;
        std::optional<sync::Owner> marker;
        bool connected;
        bool adopt;
        bool accepted;
        std::optional<sync::Owner> marker_after;  // none: no marker left
    };
    const sync::Owner current{"marie", kDav, "/Docs", mine};
    const Case cases[] = {
        {"no marker, no account", std::nullopt, false, false, true, std::nullopt},
        {"another user", sync::Owner{"paul", kDav, "/Docs", mine}, true, false, false, sync::Owner{"paul", kDav, "/Docs", mine}},
        {"another token", sync::Owner{"marie", kDav, "/Docs", "0000000000000000"}, true, false, false,
         sync::Owner{"marie", kDav, "/Docs", "0000000000000000"}},
        {"a marker and no account", current, false, false, false, current},
        {"this account for another zone and drive", sync::Owner{"marie", "https://ailleurs", "/Vieux", mine}, true,
         false, true, current},
        {"this account, same pair", current, true, false, true, current},
        {"adopted from another user", sync::Owner{"paul", kDav, "/Docs", mine}, true, true, true, std::nullopt},
        {"adopted without a marker", std::nullopt, false, true, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        homvale::testing::TestApp case_app;
        homvale::testing::TempDir dir;
        auto db = state::state_db_open(dir.path() / "state.db");
        ASSERT_TRUE(db.ok());
        auto case_state = std::make_shared<app::AppState>(base(), *db,
                                                          c.connected ? std::optional(client_of(kDav, "marie", "jeton-a"))
                                                                      : std::nullopt);
        // No pass may run into the folder before it is looked at.
        case_state->busy = true;
        case_app.state().manage(case_state);
        StopWatcher stop{*case_state};
        const fs::path target = dir.path() / "Choisi";
        fs::create_directories(target);
        if (c.marker) {
            ASSERT_TRUE(sync::write_owner_marker(target, *c.marker).ok());
        }
        config::Settings before = app::settings_snapshot(*case_state);

        auto view = commands::set_sync_root(case_app, *case_state, target.string(), c.adopt);
        case_app.wait_idle();
        if (c.accepted) {
            ASSERT_TRUE(view.ok()) << view.error().message();
            EXPECT_EQ(app::settings_snapshot(*case_state).sync_root, target);
        } else {
            ASSERT_FALSE(view.ok());
            EXPECT_EQ(view.error().kind(), ErrorKind::WrongOwner);
            EXPECT_EQ(view.error().message(),
                      fmt::format("Ce dossier tient déjà le miroir d'un autre compte ({} · {}). Ses fichiers seraient "
                                  "envoyés dans le drive de ce compte-ci. Choisissez un autre dossier, ou confirmez.",
                                  c.marker->user, c.marker->zone));
            EXPECT_EQ(app::settings_snapshot(*case_state), before);
        }
        EXPECT_EQ(sync::read_owner_marker(target), c.marker_after);
        if (c.marker_after && c.accepted) {
            EXPECT_EQ(read_file(target / ".homvale-owner"), sync::owner_marker_text(*c.marker_after));
        }
        case_state->busy = false;
    }
}

TEST_F(session_commands, SyncZoneEmptiesTheDatabaseOnlyForAnotherZone) {
    start(base());
    EXPECT_EQ(call("set_sync_zone", {{"path", "/Docs"}}), view_a(folder().string(), "/Docs"));
    EXPECT_EQ(rows(), 1u);
    EXPECT_EQ(passes(), 2u);  // the same zone still saves and spawns a pass
    EXPECT_TRUE(fs::exists(settings_file()));
    EXPECT_EQ(call("set_sync_zone", {{"path", "/Docs/"}}), view_a(folder().string(), "/Docs/"));
    EXPECT_EQ(rows(), 0u);
    EXPECT_EQ(config::load_settings(app).sync_zone, "/Docs/");
    EXPECT_EQ(passes(), 4u);
}

TEST_F(session_commands, HostsAreTrimmedCheckedAndRebuildTheClient) {
    start(base());
    ASSERT_TRUE(keychain::keychain_write(id_of("a"), "jeton-du-trousseau").ok());

    // Unchanged drive address once trimmed: rows kept, client rebuilt from the keychain, one pass.
    EXPECT_EQ(call("set_hosts", {{"webdavUrl", std::string(kDav) + "//"}, {"appUrl", "http://127.0.0.1:9/web//"}}),
              view_a(folder().string(), "/Docs", true, true, kDav, "http://127.0.0.1:9/web"));
    EXPECT_EQ(rows(), 1u);
    EXPECT_EQ(client_token(), "jeton-du-trousseau");
    EXPECT_EQ(config::load_settings(app).app_url, "http://127.0.0.1:9/web");
    EXPECT_EQ(passes(), 2u);

    EXPECT_EQ(call("set_hosts", {{"webdavUrl", "http://localhost:9/dav/"}, {"appUrl", kWeb}}),
              view_a(folder().string(), "/Docs", true, true, "http://localhost:9/dav", kWeb));
    EXPECT_EQ(rows(), 0u);
    EXPECT_EQ((*state->webdav_client.lock())->base_url, "http://localhost:9/dav");

    // Refused before anything is kept, without repeating the address (it may hold a secret).
    config::Settings before = memory();
    for (std::string bad : {"ftp://dav.example.test", "http://marie:secret@dav.example.test", "http://@dav.example.test",
                            "dav.example.test", "http:///chemin", "", "https://dav example.test", "file:///etc",
                            // A query or a fragment anywhere: remote paths would land after it.
                            "http://127.0.0.1:9/Autre#", "http://127.0.0.1:9/Autre?x", "https://dav.example.test?x",
                            "https://dav.example.test/#/", "http://127.0.0.1:9/a?b/c", "http://h:80/#x?y"}) {
        auto answer = call("set_hosts", {{"webdavUrl", bad}, {"appUrl", kWeb}});
        EXPECT_EQ(answer, error_envelope("other", "Adresse du drive invalide : une adresse http ou https sans "
                                                  "identifiants est attendue."))
            << bad;
        answer = call("set_hosts", {{"webdavUrl", kDav}, {"appUrl", bad}});
        EXPECT_EQ(answer, error_envelope("other", "Adresse du service invalide : une adresse http ou https sans "
                                                  "identifiants est attendue."))
            << bad;
    }
    EXPECT_EQ(memory(), before);
    EXPECT_EQ(config::load_settings(app), before);
    EXPECT_EQ(passes(), 4u);
}

TEST_F(session_commands, RevealOpensOnlyAnExistingFolderAsAFileAddress) {
    config::Settings s = base();
    s.sync_root = home.home() / "Mon coffre é";
    start(s);
    auto missing = call("reveal_sync_root");
    EXPECT_EQ(missing, error_envelope("other", "ouverture du dossier : No such file or directory"));
    write_file(*s.sync_root, "un fichier");
    EXPECT_EQ(call("reveal_sync_root"), error_envelope("other", "ouverture du dossier : Not a directory"));
    for (const char* stored : {"http://exemple.test/", "Coffre"}) {
        state->settings.lock()->sync_root = fs::path(stored);
        EXPECT_EQ(call("reveal_sync_root"), error_envelope("other", "ouverture du dossier : chemin de dossier invalide"));
    }
    EXPECT_TRUE(app.opened().empty());

    fs::remove(*s.sync_root);
    fs::create_directories(*s.sync_root);
    state->settings.lock()->sync_root = s.sync_root;
    EXPECT_EQ(call("reveal_sync_root"), R"({"ok":null})");
    EXPECT_EQ(app.opened(), std::vector<std::string>{"file://" + home.home().string() + "/Mon%20coffre%20%C3%A9"});

    app.open_failure = AppError::other("aucune application");
    EXPECT_EQ(call("reveal_sync_root"), error_envelope("other", "ouverture du dossier : aucune application"));
    state->settings.lock()->sync_root.reset();
    EXPECT_EQ(call("reveal_sync_root"), error_envelope("other", "Aucun dossier local choisi."));
}

TEST_F(session_commands, DisconnectWithoutAnotherSpaceKeepsThePair) {
    start(base());
    ASSERT_TRUE(keychain::keychain_write(id_of("a"), "jeton-a").ok());
    EXPECT_EQ(call("disconnect"),
              fmt::format(R"({{"ok":{{"connected":false,"username":null,"org":null,"webdavUrl":"{}","appUrl":"{}",)"
                          R"("deviceName":"poste","syncRoot":"{}","syncZone":"/Docs","notifications":true,)"
                          R"("spaceId":null,"spaceKind":null,"spaceCount":0}}}})",
                          kDav, kWeb, folder().string()));
    EXPECT_EQ(keychain::keychain_read(id_of("a"))->has_value(), false);
    EXPECT_FALSE(connected());
    EXPECT_FALSE(watching());
    EXPECT_EQ(*state->sync_status.lock(), sync::SyncStatus{});
    EXPECT_TRUE(app.events().empty());  // no status event
    EXPECT_EQ(call("list_spaces"), R"({"ok":[]})");

    config::Settings expected = base();
    expected.username.reset();
    expected.org.reset();
    expected.space_id.reset();
    expected.space_kind.reset();
    expected.org_id.reset();
    EXPECT_EQ(memory(), expected);
    EXPECT_EQ(config::load_settings(app), expected);
    EXPECT_EQ(rows(), 1u);

    // Nothing active any more and no item: still a view, no keychain call needed.
    EXPECT_EQ(nlohmann::json::parse(call("disconnect"))["ok"]["connected"], false);
    EXPECT_EQ(passes(), 0u);
}

TEST_F(session_commands, DisconnectTakesUpTheFirstDormantSpace) {
    config::Settings s = base();
    s.dormant = {dormant_space("b"), dormant_space("c")};
    start(s);
    ASSERT_TRUE(keychain::keychain_write(id_of("a"), "jeton-a").ok());
    ASSERT_TRUE(keychain::keychain_write(id_of("b"), "jeton-b").ok());

    EXPECT_EQ(call("disconnect"),
              fmt::format(R"({{"ok":{{"connected":true,"username":"user-b","org":"Org b","webdavUrl":"{}",)"
                          R"("appUrl":"{}","deviceName":"poste","syncRoot":null,"syncZone":"/Zone-b",)"
                          R"("notifications":true,"spaceId":"{}","spaceKind":"business","spaceCount":2}}}})",
                          kDav, kWeb, id_of("b")));
    EXPECT_EQ(client_token(), "jeton-b");
    EXPECT_FALSE(keychain::keychain_read(id_of("a"))->has_value());
    EXPECT_EQ(call("list_spaces"),
              fmt::format(R"({{"ok":[)"
                          R"({{"id":"{0}","kind":"business","org":"Org b","orgId":null,"username":"user-b",)"
                          R"("webdavUrl":"{2}","appUrl":"{3}","syncRoot":null,"syncZone":"/Zone-b",)"
                          R"("forcedWritable":[],"forcedReadonly":["/ro"],"db":"state-b.db"}},)"
                          R"({{"id":"{1}","kind":"business","org":"Org c","orgId":null,"username":"user-c",)"
                          R"("webdavUrl":"{2}","appUrl":"{3}","syncRoot":null,"syncZone":"/Zone-c",)"
                          R"("forcedWritable":[],"forcedReadonly":["/ro"],"db":"state-c.db"}}]}})",
                          id_of("b"), id_of("c"), kDav, kWeb));
    EXPECT_EQ(config::load_settings(app), memory());
    EXPECT_EQ(memory().dormant, std::vector<config::Space>{dormant_space("c")});
}

TEST_F(session_commands, SwitchSpace) {
    config::Settings s = base();
    s.dormant = {dormant_space("b"), dormant_space("c")};
    start(s);
    // The active space: the current view, no pass. An id found nowhere: not_found.
    EXPECT_EQ(call("switch_space", {{"id", id_of("a")}}),
              fmt::format(R"({{"ok":{{"connected":true,"username":"marie","org":"Famille","webdavUrl":"{}",)"
                          R"("appUrl":"{}","deviceName":"poste","syncRoot":"{}","syncZone":"/Docs",)"
                          R"("notifications":true,"spaceId":"{}","spaceKind":"family","spaceCount":3}}}})",
                          kDav, kWeb, folder().string(), id_of("a")));
    EXPECT_EQ(call("switch_space", {{"id", "inconnu"}}), error_envelope("not_found", "Introuvable."));
    EXPECT_EQ(passes(), 0u);
    EXPECT_FALSE(fs::exists(settings_file()));

    // A space without a token is active but not connected; the previous one goes dormant, last.
    auto view = nlohmann::json::parse(call("switch_space", {{"id", id_of("c")}}));
    EXPECT_EQ(view["ok"]["spaceId"], id_of("c"));
    EXPECT_EQ(view["ok"]["connected"], false);
    std::vector<std::string> order;
    for (const auto& sp : app::spaces_list(memory())) order.push_back(sp.id);
    EXPECT_EQ(order, (std::vector<std::string>{id_of("c"), id_of("b"), id_of("a")}));
    EXPECT_EQ(config::load_settings(app), memory());
}

TEST_F(session_commands, ActivationWhileBusyIsRefused) {
    config::Settings s = base();
    s.dormant = {dormant_space("b")};
    start(s);
    ASSERT_TRUE(keychain::keychain_write(id_of("a"), "jeton-a").ok());
    state->busy = true;
    const std::string busy = error_envelope("other", "Une synchronisation est en cours. Réessayez dans un instant.");

    EXPECT_EQ(call("switch_space", {{"id", id_of("b")}}), busy);
    EXPECT_EQ(memory(), s);

    // disconnect with a dormant space to take up: refused before the token goes.
    EXPECT_EQ(call("disconnect"), busy);
    EXPECT_EQ(keychain::keychain_read(id_of("a"))->value_or(""), "jeton-a");
    EXPECT_EQ(memory(), s);
    EXPECT_FALSE(fs::exists(settings_file()));
    EXPECT_EQ(client_token(), "jeton-a");
    EXPECT_TRUE(watching());
    auto session = nlohmann::json::parse(call("get_session"));
    EXPECT_EQ(session["ok"]["connected"], true);
    EXPECT_EQ(session["ok"]["username"], "marie");
    EXPECT_TRUE(state->busy.load());  // still the pass's

    // Once free, the same disconnect takes up the dormant space.
    state->busy = false;
    auto view = nlohmann::json::parse(call("disconnect"));
    EXPECT_EQ(view["ok"]["spaceId"], id_of("b"));
    EXPECT_EQ(view["ok"]["spaceCount"], 1);
    EXPECT_FALSE(keychain::keychain_read(id_of("a"))->has_value());

    // With no space to take up, a pass under way does not hold the disconnection back.
    app.wait_idle();
    state->busy = true;
    view = nlohmann::json::parse(call("disconnect"));
    EXPECT_EQ(view["ok"]["connected"], false);
    EXPECT_EQ(view["ok"]["username"], nullptr);
    EXPECT_EQ(view["ok"]["spaceCount"], 0);
    state->busy = false;
}

// A change of the active space under way (a connection past its keychain write, another
// disconnection) refuses every other one before it touches anything, the pass flag free or not.
TEST_F(session_commands, ChangeOfSpaceUnderWayRefusesAnother) {
    config::Settings s = base();
    s.dormant = {dormant_space("b")};
    start(s);
    ASSERT_TRUE(keychain::keychain_write(id_of("a"), "jeton-a").ok());
    state->switching = true;
    const std::string refused =
        error_envelope("other", "Un changement de compte est déjà en cours. Réessayez dans un instant.");
    EXPECT_EQ(call("switch_space", {{"id", id_of("b")}}), refused);
    EXPECT_EQ(call("disconnect"), refused);
    state->settings.lock()->dormant.clear();
    EXPECT_EQ(call("disconnect"), refused);
    EXPECT_EQ(keychain::keychain_read(id_of("a"))->value_or(""), "jeton-a");
    EXPECT_EQ(memory().space_id, id_of("a"));
    EXPECT_FALSE(fs::exists(settings_file()));
    EXPECT_EQ(client_token(), "jeton-a");
    EXPECT_TRUE(watching());
    EXPECT_FALSE(state->busy.load());
    state->switching = false;
    EXPECT_EQ(nlohmann::json::parse(call("disconnect"))["ok"]["connected"], false);
    EXPECT_FALSE(state->switching.load());
}

TEST_F(session_commands, KeychainFailures) {
    // An id the keychain cannot address: disconnect changes nothing.
    config::Settings s = base();
    s.space_id = "sp-\xFF";
    start(s);
    auto answer = nlohmann::json::parse(call("disconnect"));
    EXPECT_EQ(answer["err"]["code"], "keychain");
    EXPECT_EQ(memory(), s);
    EXPECT_TRUE(connected());
    EXPECT_TRUE(watching());

    // A token the keychain holds in a form it cannot give back: set_hosts has saved the new
    // addresses and emptied the rows, keeps the old client and spawns no pass.
    state->settings.lock()->space_id = id_of("a");
    ASSERT_TRUE(keychain::keychain_write(id_of("a"), "\xFF\xFE").ok());
    answer = nlohmann::json::parse(call("set_hosts", {{"webdavUrl", "http://127.0.0.2:9"}, {"appUrl", kWeb}}));
    EXPECT_EQ(answer["err"]["code"], "keychain");
    EXPECT_EQ(config::load_settings(app).webdav_url, "http://127.0.0.2:9");
    EXPECT_EQ(rows(), 0u);
    EXPECT_EQ((*state->webdav_client.lock())->base_url, kDav);
    EXPECT_EQ(passes(), 0u);

    // That token still goes with its space.
    EXPECT_EQ(nlohmann::json::parse(call("disconnect"))["ok"]["connected"], false);
    EXPECT_FALSE(keychain::keychain_read(id_of("a"))->has_value());

    // A missing item is no failure for disconnect.
    {
        auto settings = state->settings.lock();
        settings->username = "marie";
        settings->space_id = id_of("a");
    }
    EXPECT_EQ(nlohmann::json::parse(call("disconnect"))["ok"]["connected"], false);
}

TEST_F(session_commands, DatabaseThatCannotBeEmptied) {
    start(base());
    refuse_deletions(db_file());
    const std::string refused = error_envelope("state", "Base d'état locale : suppression refusée");
    fs::create_directories(home.home() / "Autre");
    config::Settings before = memory();

    EXPECT_EQ(call("set_sync_root", {{"path", (home.home() / "Autre").string()}, {"adopt", false}}), refused);
    EXPECT_EQ(call("set_sync_zone", {{"path", "/Autre"}}), refused);
    EXPECT_EQ(memory(), before);
    EXPECT_FALSE(fs::exists(settings_file()));

    EXPECT_EQ(call("set_hosts", {{"webdavUrl", "http://127.0.0.2:9"}, {"appUrl", kWeb}}), refused);
    EXPECT_EQ(config::load_settings(app).webdav_url, "http://127.0.0.2:9");  // saved before the emptying
    EXPECT_EQ(rows(), 1u);
    EXPECT_EQ(passes(), 0u);
}

TEST_F(session_commands, SettingsThatCannotBeSaved) {
    start(base());
    fs::create_directories(settings_file());  // a folder where the file goes
    const std::string failed = error_envelope("other", "écriture de " + settings_file().string() + " : Is a directory");
    fs::create_directories(home.home() / "Autre");

    EXPECT_EQ(call("set_notifications", {{"enabled", false}}), failed);
    EXPECT_FALSE(memory().notifications);
    EXPECT_EQ(call("set_zone_writable", {{"path", "/Z"}, {"writable", false}}), failed);
    EXPECT_EQ(memory().forced_readonly, std::vector<std::string>{"/Z"});
    EXPECT_EQ(call("set_sync_zone", {{"path", "/Autre"}}), failed);
    EXPECT_EQ(memory().sync_zone, "/Autre");
    EXPECT_EQ(rows(), 0u);  // emptied before the save
    ASSERT_TRUE(state::state_db_upsert(app::state_db_handle(*state), state::StateRow{"/Autre/y", true, {}, {}, {}, {}}).ok());
    EXPECT_EQ(call("set_sync_root", {{"path", (home.home() / "Autre").string()}, {"adopt", false}}), failed);
    EXPECT_EQ(memory().sync_root, home.home() / "Autre");
    EXPECT_EQ(rows(), 0u);
    EXPECT_EQ(call("set_hosts", {{"webdavUrl", "http://127.0.0.2:9/"}, {"appUrl", kWeb}}), failed);
    EXPECT_EQ(memory().webdav_url, "http://127.0.0.2:9");
    EXPECT_EQ(passes(), 0u);

    // The session stays as the file names it, its client and its token in place: never
    // connected without a user.
    ASSERT_TRUE(keychain::keychain_write(id_of("a"), "jeton-a").ok());
    config::Settings kept = memory();
    EXPECT_EQ(call("disconnect"), failed);
    EXPECT_EQ(memory(), kept);
    EXPECT_TRUE(connected());
    EXPECT_TRUE(watching());
    EXPECT_EQ(keychain::keychain_read(id_of("a"))->value_or(""), "jeton-a");
    // With a dormant space to take up, likewise.
    state->settings.lock()->dormant = {dormant_space("b")};
    kept = memory();
    EXPECT_EQ(call("disconnect"), failed);
    EXPECT_EQ(memory(), kept);
    EXPECT_EQ(client_token(), "jeton-a");
    EXPECT_TRUE(watching());
    EXPECT_EQ(keychain::keychain_read(id_of("a"))->value_or(""), "jeton-a");
    EXPECT_EQ(nlohmann::json::parse(call("get_session"))["ok"]["username"], "marie");
}

TEST_F(session_commands, AdoptedFolderWhoseMarkerCannotGo) {
    start(base());
    const fs::path other = home.home() / "Autre";
    write_file(other / ".homvale-owner" / "dedans", "x");  // a folder with something in it
    *state->folder_watcher.lock() = nullptr;
    EXPECT_EQ(call("set_sync_root", {{"path", other.string()}, {"adopt", true}}),
              error_envelope("other", "suppression de " + (other / ".homvale-owner").string() + " : Is a directory"));
    EXPECT_EQ(config::load_settings(app).sync_root, other);  // stored and saved
    EXPECT_FALSE(watching());
    EXPECT_EQ(passes(), 0u);
}

TEST_F(session_commands, AdoptingTheCurrentFolderEmptiesItsRows) {
    start(base());
    sync::Owner other{"paul", kDav, "/Docs", "0000000000000000"};
    ASSERT_TRUE(sync::write_owner_marker(folder(), other).ok());
    state->busy = true;  // the spawned pass would write the new marker
    EXPECT_EQ(call("set_sync_root", {{"path", folder().string()}, {"adopt", true}}), view_a(folder().string(), "/Docs"));
    app.wait_idle();
    state->busy = false;
    EXPECT_FALSE(fs::exists(folder() / ".homvale-owner"));
    EXPECT_EQ(rows(), 0u);  // with the marker: a first pass follows, as for a new folder
}

TEST_F(session_commands, ADatabaseWrittenBeforePairsWereKeptTakesThePairAtOpen) {
    config::Settings s = base();
    config::Space b = dormant_space("b");
    b.sync_root = home.home() / "B";
    s.dormant = {b};
    start(s);
    fs::create_directories(data_dir());
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((data_dir() / "state-b.db").c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, state::kCreateEntriesSql, nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "INSERT INTO entries VALUES ('/Zone-b/x', 0, 1, 2, 1, 2)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);

    ASSERT_TRUE(nlohmann::json::parse(call("switch_space", {{"id", id_of("b")}})).contains("ok"));
    EXPECT_EQ(rows(), 1u);
    auto pair = state::state_db_pair(*app::state_db_handle(*state));
    ASSERT_TRUE(pair.ok() && pair->has_value());
    EXPECT_EQ((*pair)->drive, kDav);
    EXPECT_EQ((*pair)->zone, "/Zone-b");
    EXPECT_EQ((*pair)->folder, home.home() / "B");

    // Once recorded, opening again never replaces it: only a pass empties for another pair.
    ASSERT_TRUE(nlohmann::json::parse(call("switch_space", {{"id", id_of("a")}})).contains("ok"));
    state->settings.lock()->dormant.front().sync_zone = "/Autre";
    ASSERT_TRUE(nlohmann::json::parse(call("switch_space", {{"id", id_of("b")}})).contains("ok"));
    EXPECT_EQ((*state::state_db_pair(*app::state_db_handle(*state)))->zone, "/Zone-b");
    EXPECT_EQ(rows(), 1u);
}

TEST_F(session_commands, MarkerRewriteThatFailsLeavesNothingStored) {
    start(base());
    const fs::path other = home.home() / "Autre";
    fs::create_directories(other);
    // This account's marker for another drive and zone: rewritten for the current pair.
    const sync::Owner elsewhere{"marie", "https://ailleurs", "/Vieux", sync::short_sha256_hex("jeton-a")};
    ASSERT_TRUE(sync::write_owner_marker(other, elsewhere).ok());
    config::Settings before = memory();

    // No file of this process may grow: the rewrite fails with EFBIG.
    auto* previous_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    rlimit none = limit;
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    std::string answer = call("set_sync_root", {{"path", other.string()}, {"adopt", false}});
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, previous_handler);

    EXPECT_EQ(answer, error_envelope("other", "écriture de " + (other / ".homvale-owner").string() + " : File too large"));
    EXPECT_EQ(memory(), before);
    EXPECT_FALSE(fs::exists(settings_file()));
    EXPECT_EQ(rows(), 1u);
    EXPECT_EQ(passes(), 0u);

    // Once the marker can be written, the same call takes the folder.
    ASSERT_TRUE(sync::write_owner_marker(other, elsewhere).ok());
    EXPECT_EQ(call("set_sync_root", {{"path", other.string()}, {"adopt", false}}), view_a(other.string(), "/Docs"));
    EXPECT_EQ(sync::read_owner_marker(other), (sync::Owner{"marie", kDav, "/Docs", sync::short_sha256_hex("jeton-a")}));
    EXPECT_EQ(config::load_settings(app).sync_root, other);
}

// The log written to a file of the test's own for as long as it lives, so a test can read its
// warnings.
struct FileLog {
    explicit FileLog(const fs::path& dir) {
        log::LogSettings ls;
        ls.to_stdout = false;
        ls.directory = dir;
        ok = log::init(ls).ok();
    }
    ~FileLog() { log::shutdown(); }
    bool ok = false;
};

TEST_F(session_commands, DisconnectPassesOverADormantSpaceWhoseAddressIsRefused) {
    FileLog file_log(home.home() / "logs");
    ASSERT_TRUE(file_log.ok);
    config::Settings s = base();
    config::Space damaged = dormant_space("b");
    damaged.webdav_url = std::string(kDav) + "/Autre#";
    s.dormant = {damaged, dormant_space("c")};
    start(s);
    for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(keychain::keychain_write(id_of(n), "jeton").ok());

    // The damaged space stays dormant; the next one is taken up.
    auto view = nlohmann::json::parse(call("disconnect"));
    ASSERT_TRUE(view.contains("ok")) << view;
    EXPECT_EQ(view["ok"]["spaceId"], id_of("c"));
    EXPECT_EQ(memory().dormant, std::vector<config::Space>{damaged});
    EXPECT_EQ(config::load_settings(app), memory());
    const std::string warning = fmt::format(
        "[WARN] espace {} laissé en attente : Adresse du drive invalide : une adresse http ou https sans identifiants "
        "est attendue.",
        id_of("b"));
    EXPECT_NE(read_file(home.home() / "logs/homvale.log").find(warning), std::string::npos);

    // Only the damaged one left: the disconnect goes on as with no other space, and keeps it.
    view = nlohmann::json::parse(call("disconnect"));
    ASSERT_TRUE(view.contains("ok")) << view;
    EXPECT_EQ(view["ok"]["connected"], false);
    EXPECT_EQ(view["ok"]["spaceId"], nullptr);
    EXPECT_EQ(view["ok"]["spaceCount"], 1);
    EXPECT_FALSE(connected());
    EXPECT_FALSE(keychain::keychain_read(id_of("c"))->has_value());
    EXPECT_EQ(memory().dormant, std::vector<config::Space>{damaged});
    EXPECT_EQ(config::load_settings(app), memory());
}

// A dormant space whose database cannot be taken up: a damaged file, or a stored name the
// data folder refuses (a hand-edited settings file).
struct UnopenableSpace {
    const char* label;
    const char* db;        // the stored name
    const char* damaged;   // bytes of the file under that name; none: no file is written
    const char* refusal;   // what the warning says of it
};

void PrintTo(const UnopenableSpace& c, std::ostream* os) { *os << c.label; }

class session_unopenable_dormant : public session_commands, public ::testing::WithParamInterface<UnopenableSpace> {};

TEST_P(session_unopenable_dormant, DisconnectEndsAndKeepsItDormant) {
    const UnopenableSpace& c = GetParam();
    FileLog file_log(home.home() / "logs");
    ASSERT_TRUE(file_log.ok);
    config::Settings s = base();
    config::Space broken = dormant_space("b");
    broken.db = c.db;
    s.dormant = {broken, dormant_space("c")};
    std::string damage;
    if (c.damaged) {
        for (int i = 0; i < 64; ++i) damage += c.damaged;
        write_file(data_dir() / c.db, damage);
    }
    start(s);
    for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(keychain::keychain_write(id_of(n), "jeton").ok());

    // It stays dormant with a warning, and the next one is taken up.
    auto view = nlohmann::json::parse(call("disconnect"));
    ASSERT_TRUE(view.contains("ok")) << view;
    EXPECT_EQ(view["ok"]["spaceId"], id_of("c"));
    EXPECT_EQ(view["ok"]["username"], "user-c");
    EXPECT_FALSE(keychain::keychain_read(id_of("a"))->has_value());
    EXPECT_EQ(memory().dormant, std::vector<config::Space>{broken});
    EXPECT_EQ(config::load_settings(app), memory());
    const std::string warning = fmt::format("[WARN] espace {} laissé en attente : {}", id_of("b"), c.refusal);
    EXPECT_NE(read_file(home.home() / "logs/homvale.log").find(warning), std::string::npos);

    // Only it left: the session ends as with no other space, and it is kept.
    view = nlohmann::json::parse(call("disconnect"));
    ASSERT_TRUE(view.contains("ok")) << view;
    auto session = nlohmann::json::parse(call("get_session"));
    EXPECT_EQ(session, view);
    EXPECT_EQ(session["ok"]["connected"], false);
    EXPECT_EQ(session["ok"]["username"], nullptr);
    EXPECT_EQ(session["ok"]["spaceId"], nullptr);
    EXPECT_EQ(session["ok"]["spaceCount"], 1);
    EXPECT_FALSE(connected());
    EXPECT_FALSE(watching());
    EXPECT_FALSE(keychain::keychain_read(id_of("c"))->has_value());
    EXPECT_EQ(keychain::keychain_read(id_of("b"))->value_or(""), "jeton");  // still its own
    auto listed = nlohmann::json::parse(call("list_spaces"))["ok"];
    ASSERT_EQ(listed.size(), 1u) << listed;
    EXPECT_EQ(listed[0]["id"], id_of("b"));
    EXPECT_EQ(listed[0]["db"], c.db);

    // What a restart reads: no active space, the broken one dormant, its file untouched.
    config::Settings read = config::load_settings(app);
    EXPECT_EQ(read, memory());
    EXPECT_FALSE(app::current_space(read));
    EXPECT_EQ(read.dormant, std::vector<config::Space>{broken});
    if (c.damaged) {
        EXPECT_EQ(read_file(data_dir() / c.db), damage);
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, session_unopenable_dormant,
    ::testing::Values(UnopenableSpace{"damaged", "state-b.db", "ceci n'est pas une base SQLite. ",
                                      "Base d'état locale : file is not a database"},
                      UnopenableSpace{"name_outside_the_folder", "../state-b.db", nullptr,
                                      "Base d'état locale : nom de fichier refusé : ../state-b.db"}),
    [](const ::testing::TestParamInfo<UnopenableSpace>& info) { return std::string(info.param.label); });

// ---- a disconnection whose settings cannot be saved -----------------------------------------

namespace {

// How the settings folder refuses the save, as a user's disk would.
enum class Refusal { ReadOnly, Full };

struct FailedDisconnect {
    const char* label;
    Refusal refusal;
    bool dormant;  // a dormant space to take up: the save is activation's
    const char* system_text;
};

void PrintTo(const FailedDisconnect& c, std::ostream* os) { *os << c.label; }

// Runs `body` on a thread of its own in a private mount namespace (gone with the thread) where
// `folder` refuses writes: mounted read-only, or a tiny file system holding its files, filled to
// the last byte. The reason it could not, for a skip.
std::optional<std::string> with_refusing_folder(const fs::path& folder, Refusal refusal,
                                                const std::function<void()>& body) {
    std::optional<std::string> why_not;
    std::thread runner([&] {
        auto fail = [&](const char* what) { why_not = fmt::format("{}: {}", what, std::strerror(errno)); };
        if (::unshare(CLONE_NEWNS) != 0) return fail("no private mount namespace here");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("mount propagation");
        if (refusal == Refusal::ReadOnly) {
            if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                return fail("read-only bind mount");
        } else {
            std::vector<std::pair<fs::path, std::string>> files;
            for (const auto& e : fs::directory_iterator(folder)) files.emplace_back(e.path(), read_file(e.path()));
            if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0) return fail("tmpfs mount");
            for (const auto& [path, text] : files) write_file(path, text);
            int fd = ::open((folder / "remplissage").c_str(), O_WRONLY | O_CREAT, 0600);
            const std::string block(4096, 'x');
            while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {}
            while (fd >= 0 && ::write(fd, block.data(), 1) > 0) {}
            if (fd >= 0) ::close(fd);
        }
        body();
    });
    runner.join();
    return why_not;
}

}  // namespace

class session_failed_disconnect : public session_commands, public ::testing::WithParamInterface<FailedDisconnect> {};

TEST_P(session_failed_disconnect, KeepsTheTokenAndTheSession) {
    const FailedDisconnect& c = GetParam();
    config::Settings s = base();
    if (c.dormant) s.dormant = {dormant_space("b")};
    start(s);
    ASSERT_TRUE(config::save_settings(app, s).ok());
    ASSERT_TRUE(keychain::keychain_write(id_of("a"), "jeton-a").ok());
    ASSERT_TRUE(keychain::keychain_write(id_of("b"), "jeton-b").ok());
    const std::string failed = error_envelope("other", "écriture de " + settings_file().string() + " : " + c.system_text);

    auto why_not = with_refusing_folder(settings_file().parent_path(), c.refusal, [&] {
        EXPECT_EQ(call("disconnect"), failed);
        EXPECT_EQ(keychain::keychain_read(id_of("a"))->value_or(""), "jeton-a");
        EXPECT_EQ(keychain::keychain_read(id_of("b"))->value_or(""), "jeton-b");
        EXPECT_EQ(memory(), s);
        EXPECT_EQ(client_token(), "jeton-a");
        EXPECT_TRUE(watching());
        auto session = nlohmann::json::parse(call("get_session"))["ok"];
        EXPECT_EQ(session["connected"], true);
        EXPECT_EQ(session["username"], "marie");
        EXPECT_EQ(session["spaceId"], id_of("a"));
        EXPECT_EQ(session["spaceCount"], c.dormant ? 2 : 1);
        // What the next start reads: the space, and its token in the keychain.
        config::Settings read = config::load_settings(app);
        EXPECT_EQ(read, s);
        ASSERT_TRUE(read.space_id);
        EXPECT_EQ(keychain::keychain_read(*read.space_id)->value_or(""), "jeton-a");
    });
    if (why_not) GTEST_SKIP() << *why_not;

    // Once the folder takes the file again, the same disconnection goes through.
    auto view = nlohmann::json::parse(call("disconnect"));
    ASSERT_TRUE(view.contains("ok")) << view;
    EXPECT_EQ(view["ok"]["spaceId"], c.dormant ? nlohmann::json(id_of("b")) : nlohmann::json(nullptr));
    EXPECT_FALSE(keychain::keychain_read(id_of("a"))->has_value());
    EXPECT_EQ(config::load_settings(app), memory());
}

INSTANTIATE_TEST_SUITE_P(
    cases, session_failed_disconnect,
    ::testing::Values(FailedDisconnect{"read_only", Refusal::ReadOnly, false, "Read-only file system"},
                      FailedDisconnect{"read_only_with_a_dormant_space", Refusal::ReadOnly, true, "Read-only file system"},
                      FailedDisconnect{"full_disk", Refusal::Full, false, "No space left on device"},
                      FailedDisconnect{"full_disk_with_a_dormant_space", Refusal::Full, true, "No space left on device"}),
    [](const ::testing::TestParamInfo<FailedDisconnect>& info) { return std::string(info.param.label); });

// ---- a pass running while the pair changes --------------------------------------------------

namespace {

// Holds the pass at its first transfer progress until the test lets it go, and counts the
// spawned tasks that ended.
class GatedApp : public homvale::testing::TestApp {
public:
    ~GatedApp() override {
        release();
        wait_idle();  // the tasks use the members below
    }

    void emit(std::string_view event, std::string payload) override {
        if (event == "sync:progress") {
            std::unique_lock lock(m_);
            if (!held_) {
                held_ = true;
                cv_.notify_all();
                cv_.wait(lock, [&] { return released_; });
            }
        }
        TestApp::emit(event, std::move(payload));
    }
    void spawn(std::function<void()> task) override {
        TestApp::spawn([this, task = std::move(task)] {
            task();
            std::lock_guard lock(m_);
            ++ended_;
            cv_.notify_all();
        });
    }
    bool wait_held() {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, 30s, [&] { return held_; });
    }
    bool wait_ended(int n) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, 30s, [&] { return ended_ >= n; });
    }
    void release() {
        std::lock_guard lock(m_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
    bool released_ = false;
    int ended_ = 0;
};

int deletes_seen(const WebDavServer& drive) {
    std::string log = drive.settled_access_log();
    int n = 0;
    for (std::size_t at = 0; (at = log.find("DELETE", at)) != std::string::npos; ++at) ++n;
    return n;
}

}  // namespace

TEST(session_pair_change, NoRowOfTheOldPairOutlivesTheChange) {
    WebDavServer drive;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) write_file(drive.root() / "Docs" / name, std::string("contenu ") + name);
    drive.fix_ownership();

    const std::vector<std::string> changes = {"set_sync_zone", "set_sync_root", "set_hosts"};
    for (const auto& change : changes) {
        SCOPED_TRACE(change);
        homvale::testing::ScopedHome home;
        const fs::path folder = home.home() / "Coffre";
        const fs::path other = home.home() / "Autre";
        fs::create_directories(folder);
        fs::create_directories(other);
        config::Settings s = config::settings_default();
        s.webdav_url = drive.url();
        s.sync_root = folder;
        s.sync_zone = "/Docs";
        auto db = state::state_db_open(home.home() / "state.db");
        ASSERT_TRUE(db.ok());
        GatedApp app;
        auto state = std::make_shared<app::AppState>(s, *db, client_of(drive.url(), WebDavServer::kUser,
                                                                        WebDavServer::kPassword));
        app.state().manage(state);
        StopWatcher stop{*state};

        sync::spawn_sync_pass(app);
        ASSERT_TRUE(app.wait_held());  // the first download is under way
        std::string answer;
        auto run = [&](const std::string& name, nlohmann::json args) {
            shell::Invoke inv{app, name, std::move(args), shell::Reply(name, [&](std::string e) { answer = e; })};
            ASSERT_TRUE(commands::command_dispatch(inv));
        };
        if (change == "set_sync_zone") run(change, {{"path", "/"}});
        if (change == "set_sync_root") run(change, {{"path", other.string()}, {"adopt", false}});
        if (change == "set_hosts") run(change, {{"webdavUrl", "http://localhost:" + std::to_string(drive.port())}, {"appUrl", s.app_url}});
        ASSERT_TRUE(nlohmann::json::parse(answer).contains("ok")) << answer;
        // The pass the change spawned found busy taken and ended.
        ASSERT_TRUE(app.wait_ended(1));
        app.release();
        app.wait_idle();

        // The running download was stopped at its final rename and no later item ran: nothing
        // of the old pair reached a real name or a row.
        EXPECT_TRUE(state::state_db_rows(app::state_db_handle(*state))->empty());
        int arrived = 0;
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) arrived += fs::exists(folder / name);
        EXPECT_EQ(arrived, 0);
        EXPECT_TRUE(state->dirty.load());  // the loop's next check runs the pass of the new pair
        EXPECT_FALSE(state->busy.load());
        EXPECT_EQ(sync::current_sync_status(*state).phase, sync::SyncPhase::Syncing);

        if (change == "set_sync_zone") {
            // The user takes the folder again for the whole drive: its marker names /Docs.
            run("set_sync_root", {{"path", folder.string()}, {"adopt", false}});
            ASSERT_TRUE(nlohmann::json::parse(answer).contains("ok")) << answer;
            app.wait_idle();
            auto status = sync::current_sync_status(*state);
            EXPECT_EQ(status.phase, sync::SyncPhase::Idle) << status.message.value_or("");
            // Nothing on the drive was deleted on the strength of the old pair's rows.
            EXPECT_EQ(deletes_seen(drive), 0);
            for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
                EXPECT_EQ(read_file(drive.root() / "Docs" / name), std::string("contenu ") + name);
                EXPECT_EQ(read_file(folder / "Docs" / name), std::string("contenu ") + name);
            }
        }
        // Files the pass of the old pair sent to the drive root go before the next case.
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) fs::remove(drive.root() / name);
    }
}

TEST(session_pair_change, FencedWritesAreDroppedOnceTheGenerationMoves) {
    homvale::testing::TempDir dir;
    auto db = state::state_db_open(dir.path() / "state.db");
    ASSERT_TRUE(db.ok());
    std::atomic<std::uint64_t> generation{7};
    const state::StateRow row{"/Z/a", false, 1, 1, 1, 1};
    {
        state::StateDb::FenceScope fence(*db, state::WriteFence{&generation, 7});
        ASSERT_TRUE(state::state_db_upsert(*db, row).ok());
        generation = 8;
        ASSERT_TRUE(state::state_db_upsert(*db, state::StateRow{"/Z/b", true, {}, {}, {}, {}}).ok());
        ASSERT_TRUE(state::state_db_delete(*db, "/Z/a").ok());  // dropped as well
        EXPECT_EQ(*state::state_db_rows(*db), std::vector<state::StateRow>{row});
        ASSERT_TRUE(state::state_db_clear(*db).ok());  // the emptying itself always goes through
        EXPECT_TRUE(state::state_db_rows(*db)->empty());
    }
    // Without the fence, writes count again.
    ASSERT_TRUE(state::state_db_upsert(*db, row).ok());
    EXPECT_EQ(state::state_db_rows(*db)->size(), 1u);
}

// ---- the real drive: addresses, the rows' pair, adoption ------------------------------------

namespace {

// One call through the dispatcher, answered once every task it spawned has ended.
std::string answer_of(homvale::testing::TestApp& app, const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto envelope = std::make_shared<std::string>("no answer");
    {
        shell::Invoke inv{app, name, std::move(args), shell::Reply(name, [envelope](std::string e) { *envelope = std::move(e); })};
        EXPECT_TRUE(commands::command_dispatch(inv)) << name;
    }
    app.wait_idle();
    return *envelope;
}

// An account connected to `drive_url` with the drive's own credentials, its token in the keychain.
struct DriveAccount {
    explicit DriveAccount(const std::string& drive_url, const std::string& zone = "/Docs") {
        fs::create_directories(folder);
        config::Settings s = config::settings_default();
        s.webdav_url = drive_url;
        s.app_url = kWeb;
        s.username = WebDavServer::kUser;
        s.space_id = id;
        s.sync_root = folder;
        s.sync_zone = zone;
        auto db = state::state_db_open(home.home() / ".local/share/com.homvale.desktop/state.db");
        EXPECT_TRUE(db.ok());
        state = std::make_shared<app::AppState>(s, *db, client_of(drive_url, WebDavServer::kUser, WebDavServer::kPassword));
        app.state().manage(state);
        EXPECT_TRUE(keychain::keychain_write(id, WebDavServer::kPassword).ok());
    }
    ~DriveAccount() {
        app.wait_idle();
        StopWatcher{*state};
        (void)keychain::keychain_delete(id);
    }
    sync::SyncStatus status() { return sync::current_sync_status(*state); }

    homvale::testing::ScopedHome home;
    const fs::path folder = home.home() / "Coffre";
    const std::string id = id_of("drive");
    homvale::testing::TestApp app;
    std::shared_ptr<app::AppState> state;
};

}  // namespace

TEST(session_real_drive, AnAddressWithAQueryOrFragmentNeverReachesTheDrive) {
    WebDavServer drive;
    write_file(drive.root() / "Autre/Docs/a.txt", "a");
    write_file(drive.root() / "Autre/Docs/b.txt", "b");
    drive.fix_ownership();
    DriveAccount account(drive.url() + "/Autre");
    account.state->settings.lock()->sync_root.reset();  // no pass into a folder here

    for (const char* tail : {"#", "?x", "/?", "#/Docs", "?a=1#b"}) {
        EXPECT_EQ(answer_of(account.app, "set_hosts", {{"webdavUrl", drive.url() + "/Autre" + tail}, {"appUrl", kWeb}}),
                  error_envelope("other", "Adresse du drive invalide : une adresse http ou https sans identifiants est "
                                          "attendue."))
            << tail;
    }
    EXPECT_EQ((*account.state->webdav_client.lock())->base_url, drive.url() + "/Autre");
    EXPECT_EQ(app::settings_snapshot(*account.state).webdav_url, drive.url() + "/Autre");

    // The file alone goes, not the folder the address names.
    EXPECT_EQ(answer_of(account.app, "delete_entry", {{"path", "/Docs/a.txt"}}), R"({"ok":null})");
    EXPECT_FALSE(fs::exists(drive.root() / "Autre/Docs/a.txt"));
    EXPECT_EQ(read_file(drive.root() / "Autre/Docs/b.txt"), "b");
}

TEST(session_real_drive, RowsOfTheOldDriveNeverPlanTheNewOne) {
    WebDavServer first, second;
    write_file(first.root() / "Docs/a.txt", "contenu a");
    first.fix_ownership();
    fs::create_directories(second.root() / "Docs");
    second.fix_ownership();
    DriveAccount account(first.url());
    sync::sync_pass(account.app);
    ASSERT_EQ(account.status().phase, sync::SyncPhase::Idle) << account.status().message.value_or("");
    ASSERT_EQ(read_file(account.folder / "a.txt"), "contenu a");
    const fs::path db_file = account.home.home() / ".local/share/com.homvale.desktop/state.db";

    // The new address is saved, but the rows cannot be emptied; a retry sees no change.
    refuse_deletions(db_file);
    EXPECT_EQ(answer_of(account.app, "set_hosts", {{"webdavUrl", second.url()}, {"appUrl", kWeb}}),
              error_envelope("state", "Base d'état locale : suppression refusée"));
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db_file.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "DROP TRIGGER refuse", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    ASSERT_EQ(state::state_db_rows(app::state_db_handle(*account.state))->size(), 1u);
    EXPECT_TRUE(nlohmann::json::parse(answer_of(account.app, "set_hosts", {{"webdavUrl", second.url()}, {"appUrl", kWeb}}))
                    .contains("ok"));
    // The folder's marker names the first drive: the pass stops, and the user takes the
    // folder again, which rewrites the marker for the second drive, rows and all.
    ASSERT_EQ(account.status().phase, sync::SyncPhase::Error);
    EXPECT_TRUE(nlohmann::json::parse(answer_of(account.app, "set_sync_root", {{"path", account.folder.string()}, {"adopt", false}}))
                    .contains("ok"));

    // The pass it spawned planned the second drive from no rows: the file in step with the
    // first drive is sent, not deleted.
    auto status = account.status();
    EXPECT_EQ(status.phase, sync::SyncPhase::Idle) << status.message.value_or("");
    EXPECT_EQ(read_file(account.folder / "a.txt"), "contenu a");
    EXPECT_EQ(read_file(second.root() / "Docs/a.txt"), "contenu a");
    EXPECT_EQ(read_file(first.root() / "Docs/a.txt"), "contenu a");
    auto pair = state::state_db_pair(*app::state_db_handle(*account.state));
    ASSERT_TRUE(pair.ok() && pair->has_value());
    EXPECT_EQ((*pair)->drive, second.url());
}

TEST(session_real_drive, AdoptingTheFolderAgainAfterANewTokenResumesTheSync) {
    WebDavServer drive;
    write_file(drive.root() / "Docs/a.txt", "contenu a");
    drive.fix_ownership();
    DriveAccount account(drive.url());
    sync::sync_pass(account.app);
    ASSERT_EQ(account.status().phase, sync::SyncPhase::Idle) << account.status().message.value_or("");

    // The marker of the token the account had before: the pass refuses the folder.
    ASSERT_TRUE(sync::write_owner_marker(account.folder, {WebDavServer::kUser, drive.url(), "/Docs", "0000000000000000"}).ok());
    sync::sync_pass(account.app);
    ASSERT_EQ(account.status().phase, sync::SyncPhase::Error);

    // The user takes the same folder again, adopting it: a new marker and a first pass.
    auto view = nlohmann::json::parse(answer_of(account.app, "set_sync_root", {{"path", account.folder.string()}, {"adopt", true}}));
    ASSERT_TRUE(view.contains("ok")) << view;
    auto status = account.status();
    EXPECT_EQ(status.phase, sync::SyncPhase::Idle) << status.message.value_or("");
    EXPECT_EQ(sync::read_owner_marker(account.folder),
              (sync::Owner{WebDavServer::kUser, drive.url(), "/Docs", sync::short_sha256_hex(WebDavServer::kPassword)}));
    write_file(account.folder / "b.txt", "contenu b");
    sync::sync_pass(account.app);
    EXPECT_EQ(read_file(drive.root() / "Docs/b.txt"), "contenu b");
    EXPECT_EQ(read_file(drive.root() / "Docs/a.txt"), "contenu a");
}

// ---- a disconnection and a connection at once ------------------------------------------------

namespace {

// Holds the first keychain call of one kind and account on its thread until the test lets it
// go: what a slow keychain does to one command while the other one runs.
class HeldCall {
public:
    HeldCall(keychain::Call call, std::string account) : call_(call), account_(std::move(account)) {
        keychain::set_call_hook([this](keychain::Call c, std::string_view a) {
            if (c != call_ || a != account_) return;
            std::unique_lock lock(m_);
            if (reached_) return;
            reached_ = true;
            cv_.notify_all();
            cv_.wait_for(lock, 30s, [&] { return released_; });
        });
    }
    ~HeldCall() {
        release();
        keychain::set_call_hook(nullptr);
    }
    bool wait_reached() {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, 30s, [&] { return reached_; });
    }
    void release() {
        std::lock_guard lock(m_);
        released_ = true;
        cv_.notify_all();
    }

private:
    keychain::Call call_;
    std::string account_;
    std::mutex m_;
    std::condition_variable cv_;
    bool reached_ = false;
    bool released_ = false;
};

struct RacingCommands {
    const char* label;
    const char* other;      // the command run beside the connection: "disconnect" or "set_hosts"
    keychain::Call held;    // the keychain call held: the other command's read or removal, or the connection's write
    bool same_account;      // the connection is of the account active before
    bool connect_wins;      // which command the other one finds under way, and is refused for
};

void PrintTo(const RacingCommands& c, std::ostream* os) { *os << c.label; }

std::string client_token_of(app::AppState& state) {
    auto client = state.webdav_client.lock();
    return client->has_value() ? (*client)->token : std::string("no client");
}

class session_racing_commands : public ::testing::TestWithParam<RacingCommands> {
protected:
    static void SetUpTestSuite() {
        drive = new WebDavServer();
        drive->fix_ownership();
    }
    static void TearDownTestSuite() {
        delete drive;
        drive = nullptr;
    }
    static WebDavServer* drive;
};

WebDavServer* session_racing_commands::drive = nullptr;

}  // namespace

// However the two interleave, neither undoes the other: the command that comes second while the
// first is under way is refused, no space is left listed without its token, no token is left of
// an account listed nowhere, and the client in place is the active space's.
TEST_P(session_racing_commands, NeitherUndoesTheOther) {
    const RacingCommands& c = GetParam();
    homvale::testing::ScopedHome home;
    homvale::testing::TestApp app;
    // The account the connection brings: the drive's own, its id from its token (the service
    // address answers nothing, so no space information), and from an address of this process's
    // own, as the keychain is shared with the tests running beside.
    const std::string web = fmt::format("{}/{}", kWeb, ::getpid());
    const std::string connected_id = auth::space_id_for(web, WebDavServer::kUser, WebDavServer::kPassword);
    const std::string active_id = c.same_account ? connected_id : id_of("a");
    config::Settings s = config::settings_default();
    s.webdav_url = drive->url();
    s.app_url = web;
    s.username = c.same_account ? WebDavServer::kUser : "marie";
    s.space_id = active_id;
    s.space_db = "state-a.db";
    auto db = state::state_db_open(home.home() / ".local/share/com.homvale.desktop/state-a.db");
    ASSERT_TRUE(db.ok());
    auto state = std::make_shared<app::AppState>(s, *db, client_of(drive->url(), *s.username, "jeton-a"));
    app.state().manage(state);
    StopWatcher stop{*state};
    ASSERT_TRUE(keychain::keychain_write(active_id, "jeton-a").ok());
    struct Cleanup {
        std::vector<std::string> ids;
        ~Cleanup() {
            for (const auto& id : ids) (void)keychain::keychain_delete(id);
        }
    } cleanup{{active_id, connected_id}};

    auto dispatch = [&](const std::string& name, nlohmann::json args, std::shared_ptr<std::string> into) {
        shell::Invoke inv{app, name, std::move(args), shell::Reply(name, [into](std::string e) { *into = std::move(e); })};
        EXPECT_TRUE(commands::command_dispatch(inv)) << name;
    };
    auto other = std::make_shared<std::string>("no answer");
    auto connected = std::make_shared<std::string>("no answer");
    const nlohmann::json credentials = {{"username", WebDavServer::kUser}, {"token", WebDavServer::kPassword}};
    const std::string other_name = c.other;
    // The same addresses again: only the client is rebuilt.
    const nlohmann::json other_args = other_name == "set_hosts"
                                          ? nlohmann::json{{"webdavUrl", drive->url()}, {"appUrl", web}}
                                          : nlohmann::json::object();
    {
        const bool other_held = c.held != keychain::Call::Write;
        HeldCall held(c.held, other_held ? active_id : connected_id);
        if (other_held) {
            std::thread first([&] { dispatch(other_name, other_args, other); });
            ASSERT_TRUE(held.wait_reached());
            dispatch("connect_with_token", credentials, connected);
            app.wait_idle();  // the connection, its activation included, ended while the other is held
            held.release();
            first.join();
        } else {
            dispatch("connect_with_token", credentials, connected);
            ASSERT_TRUE(held.wait_reached());  // held just before its activation
            dispatch(other_name, other_args, other);  // answers at once
            held.release();
        }
        app.wait_idle();
    }
    auto connect_answer = nlohmann::json::parse(*connected);
    auto other_answer = nlohmann::json::parse(*other);
    const auto refused = nlohmann::json::parse(
        error_envelope("other", "Un changement de compte est déjà en cours. Réessayez dans un instant."));

    // Sound whatever the order: a connection answered ok is the active space, connected with
    // its token, and every listed space has its token.
    const config::Settings after = app::settings_snapshot(*state);
    if (connect_answer.contains("ok")) {
        EXPECT_EQ(after.space_id, connected_id);
        EXPECT_EQ(after.username, WebDavServer::kUser);
        ASSERT_TRUE(state->webdav_client.lock()->has_value());
        EXPECT_EQ((*state->webdav_client.lock())->token, WebDavServer::kPassword);
        EXPECT_EQ(keychain::keychain_read(connected_id)->value_or(""), WebDavServer::kPassword);
    }
    std::vector<std::string> listed;
    for (const auto& space : app::spaces_list(after)) {
        listed.push_back(space.id);
        EXPECT_TRUE(keychain::keychain_read(space.id)->has_value()) << "listed without its token: " << space.id;
    }
    for (const std::string& id : {active_id, connected_id}) {
        if (std::find(listed.begin(), listed.end(), id) == listed.end()) {
            EXPECT_FALSE(keychain::keychain_read(id)->has_value()) << "a token of an account listed nowhere: " << id;
        }
    }
    {
        auto client = state->webdav_client.lock();
        if (client->has_value()) {
            ASSERT_TRUE(after.space_id && after.username);
            EXPECT_EQ((*client)->username, *after.username) << "the client of another account";
            EXPECT_EQ((*client)->token, keychain::keychain_read(*after.space_id)->value_or(""));
        }
    }
    EXPECT_EQ(config::load_settings(app), after);

    if (other_name == "set_hosts") {
        if (c.connect_wins) {
            EXPECT_EQ(other_answer, refused);
            EXPECT_TRUE(connect_answer.contains("ok")) << connect_answer;
        } else {
            EXPECT_EQ(connect_answer, refused);
            ASSERT_TRUE(other_answer.contains("ok")) << other_answer;
            EXPECT_EQ(after.space_id, active_id);
            EXPECT_EQ(listed, std::vector<std::string>{active_id});
            EXPECT_EQ(client_token_of(*state), "jeton-a");
        }
        return;
    }
    const nlohmann::json& disconnect_answer = other_answer;
    if (c.connect_wins) {
        EXPECT_EQ(disconnect_answer, refused);
        ASSERT_TRUE(connect_answer.contains("ok")) << connect_answer;
        // The disconnected account, when it is another, waits dormant with its token.
        const std::vector<std::string> expected =
            c.same_account ? std::vector<std::string>{connected_id} : std::vector<std::string>{connected_id, active_id};
        EXPECT_EQ(listed, expected);
    } else {
        EXPECT_EQ(connect_answer, refused);
        ASSERT_TRUE(disconnect_answer.contains("ok")) << disconnect_answer;
        EXPECT_EQ(disconnect_answer["ok"]["spaceCount"], 0);
        EXPECT_FALSE(app::current_space(after));
        EXPECT_FALSE(state->webdav_client.lock()->has_value());
        // The disconnected account's token went, even a new one the refused connection wrote.
        EXPECT_FALSE(keychain::keychain_read(active_id)->has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, session_racing_commands,
    ::testing::Values(
        RacingCommands{"disconnect_read_held_another_account", "disconnect", keychain::Call::Read, false, false},
        RacingCommands{"disconnect_delete_held_another_account", "disconnect", keychain::Call::Delete, false, false},
        RacingCommands{"connect_write_held_another_account", "disconnect", keychain::Call::Write, false, true},
        RacingCommands{"disconnect_delete_held_same_account", "disconnect", keychain::Call::Delete, true, false},
        RacingCommands{"connect_write_held_same_account", "disconnect", keychain::Call::Write, true, true},
        RacingCommands{"hosts_read_held_another_account", "set_hosts", keychain::Call::Read, false, false},
        RacingCommands{"connect_write_held_hosts_another_account", "set_hosts", keychain::Call::Write, false, true}),
    [](const ::testing::TestParamInfo<RacingCommands>& info) { return std::string(info.param.label); });

// ---- a token that cannot be put back ----------------------------------------------------------

namespace {

const std::string kKeychainGone =
    "Trousseau système inaccessible : aucun service de trousseau ne répond sur le bus de la session. Démarrez "
    "votre trousseau, puis réessayez ; sans écran, démarrez-en un déverrouillé comme l'explique le README.";
const std::string kKeychainLocked =
    "Trousseau système inaccessible : le trousseau est verrouillé et n'a pas été déverrouillé (sa demande de mot de "
    "passe n'a pas pu s'ouvrir ou a été refusée). Déverrouillez votre trousseau, puis réessayez ; sans écran, "
    "démarrez-en un déverrouillé comme l'explique le README.";

}  // namespace

// On a keychain of the test's own, since it is stopped or locked. The settings cannot be saved
// and the keychain daemon is gone by the time the token is put back: the answer says the token
// is lost, not only the save. A locked keychain is not a missing token.
TEST(session_own_keychain_runs, PutBackRefusedOrKeychainLocked) {
    if (homvale::testing::in_own_keychain()) GTEST_SKIP() << "the child's own cases run";
    for (const char* name : {"session_own_keychain.PutBackRefusedWithoutAnotherSpace",
                             "session_own_keychain.PutBackRefusedWithADormantSpace",
                             "session_own_keychain.SwitchWhileTheKeychainIsLocked"}) {
        homvale::testing::TempDir dir;
        auto run = homvale::testing::run_with_own_keychain(name, dir.path());
        EXPECT_TRUE(run.passed) << name << "\n" << run.output;
    }
}

// The keychain daemon gone and started again during the run: the disconnection and a new
// connection's token reach it again without a restart.
// And the space that the start left unconnected, the keychain locked or gone, is taken up
// again by the window's retry once the keychain answers, without pairing anew.
TEST(session_own_keychain_runs, KeychainStartedAgainOrUnlocked) {
    if (homvale::testing::in_own_keychain()) GTEST_SKIP() << "the child's own cases run";
    for (const char* name : {"session_own_keychain.DisconnectAndConnectOnceTheKeychainIsBack",
                             "session_own_keychain.RetryOnceTheKeychainIsUnlocked",
                             "session_own_keychain.RetryOnceTheKeychainIsStartedAgain"}) {
        homvale::testing::TempDir dir;
        auto run = homvale::testing::run_with_own_keychain(name, dir.path());
        EXPECT_TRUE(run.passed) << name << "\n" << run.output;
    }
}

namespace {

class session_own_keychain : public session_commands {
protected:
    void SetUp() override {
        if (!homvale::testing::in_own_keychain()) GTEST_SKIP() << "run by the session_own_keychain_runs tests";
    }
    void TearDown() override {
        keychain::set_call_hook(nullptr);
        session_commands::TearDown();
    }

    // The start with the keychain out of reach (`make_unreachable`), then the retry, first while
    // it still refuses, then once `make_reachable` has made it answer.
    void retry_after_start(const std::string& refusal, const std::function<bool()>& make_unreachable,
                           const std::function<bool()>& make_reachable) {
        config::Settings s = base();
        start(s, /*connected=*/false);
        ASSERT_TRUE(keychain::keychain_write(id_of("a"), "jeton-a").ok());
        ASSERT_TRUE(make_unreachable());
        lib::restore_connection(*state);
        auto session = nlohmann::json::parse(call("get_session"));
        EXPECT_EQ(session["ok"]["connected"], false);
        EXPECT_EQ(session["ok"]["keychainError"], refusal) << session;

        const std::size_t before = passes();
        EXPECT_EQ(call("switch_space", {{"id", id_of("a")}}), error_envelope("keychain", refusal));
        EXPECT_FALSE(connected());
        EXPECT_EQ(memory(), s);
        EXPECT_EQ(passes(), before);

        ASSERT_TRUE(make_reachable());
        auto view = nlohmann::json::parse(call("switch_space", {{"id", id_of("a")}}));
        ASSERT_TRUE(view.contains("ok")) << view;
        EXPECT_EQ(view["ok"]["connected"], true);
        EXPECT_FALSE(view["ok"].contains("keychainError")) << view;
        EXPECT_EQ(client_token(), "jeton-a");
        EXPECT_EQ(memory(), s);
        EXPECT_TRUE(watching());
        const std::size_t taken_up = passes();
        EXPECT_GT(taken_up, before);
        // Connected: the same id again changes nothing.
        EXPECT_EQ(call("switch_space", {{"id", id_of("a")}}), call("get_session"));
        EXPECT_EQ(passes(), taken_up);
    }

    void disconnect_with_put_back_refused(bool dormant) {
        config::Settings s = base();
        if (dormant) s.dormant = {dormant_space("b")};
        start(s);
        ASSERT_TRUE(keychain::keychain_write(id_of("a"), "jeton-a").ok());
        fs::create_directories(settings_file());  // a folder where the file goes: the save fails
        bool stopped = false;
        keychain::set_call_hook([&](keychain::Call c, std::string_view account) {
            if (c == keychain::Call::Write && account == id_of("a") && !stopped)
                stopped = homvale::testing::stop_keychain_daemon();
        });
        auto answer = call("disconnect");
        keychain::set_call_hook(nullptr);
        ASSERT_TRUE(stopped);
        EXPECT_EQ(answer, error_envelope("other", "écriture de " + settings_file().string() +
                                                      " : Is a directory. Le jeton de ce compte, retiré du trousseau, "
                                                      "n'a pas pu y être remis. " +
                                                      kKeychainGone + " Il faudra connecter ce compte à nouveau."));
        // The session stays as the file names it: only the token is gone.
        EXPECT_EQ(memory(), s);
        EXPECT_EQ(client_token(), "jeton-a");
        EXPECT_TRUE(watching());
    }
};

}  // namespace

TEST_F(session_own_keychain, PutBackRefusedWithoutAnotherSpace) { disconnect_with_put_back_refused(false); }
TEST_F(session_own_keychain, PutBackRefusedWithADormantSpace) { disconnect_with_put_back_refused(true); }

TEST_F(session_own_keychain, DisconnectAndConnectOnceTheKeychainIsBack) {
    WebDavServer drive;
    drive.fix_ownership();
    config::Settings s = base();
    s.webdav_url = drive.url();
    start(s);
    ASSERT_TRUE(keychain::keychain_write(id_of("a"), "jeton-a").ok());

    ASSERT_TRUE(homvale::testing::stop_keychain_daemon());
    EXPECT_EQ(call("disconnect"), error_envelope("keychain", kKeychainGone));
    EXPECT_EQ(memory(), s);
    ASSERT_TRUE(homvale::testing::start_keychain_daemon());
    auto view = nlohmann::json::parse(call("disconnect"));
    ASSERT_TRUE(view.contains("ok")) << view;
    EXPECT_EQ(view["ok"]["connected"], false);
    EXPECT_FALSE(keychain::keychain_read(id_of("a"))->has_value());

    // Gone and back again with no call between: the connection's token write is the first.
    ASSERT_TRUE(homvale::testing::stop_keychain_daemon());
    ASSERT_TRUE(homvale::testing::start_keychain_daemon());
    std::string envelope = "no answer";
    shell::Invoke inv{app, "connect_with_token",
                      {{"username", WebDavServer::kUser}, {"token", WebDavServer::kPassword}},
                      shell::Reply("connect_with_token", [&](std::string e) { envelope = std::move(e); })};
    ASSERT_TRUE(commands::command_dispatch(inv));
    app.wait_idle();
    auto connected = nlohmann::json::parse(envelope);
    ASSERT_TRUE(connected.contains("ok")) << connected;
    EXPECT_EQ(connected["ok"]["connected"], true);
    const std::string id = connected["ok"]["spaceId"].get<std::string>();
    EXPECT_EQ(keychain::keychain_read(id)->value_or(""), WebDavServer::kPassword);
}

TEST_F(session_own_keychain, RetryOnceTheKeychainIsUnlocked) {
    retry_after_start(kKeychainLocked, [] { return homvale::testing::lock_keychain(); },
                      [] { return homvale::testing::unlock_keychain(); });
}

TEST_F(session_own_keychain, RetryOnceTheKeychainIsStartedAgain) {
    retry_after_start(kKeychainGone, [] { return homvale::testing::stop_keychain_daemon(); },
                      [] { return homvale::testing::start_keychain_daemon(); });
}

TEST_F(session_own_keychain, SwitchWhileTheKeychainIsLocked) {
    FileLog file_log(home.home() / "logs");
    ASSERT_TRUE(file_log.ok);
    config::Settings s = base();
    s.dormant = {dormant_space("b"), dormant_space("c")};
    start(s);
    ASSERT_TRUE(keychain::keychain_write(id_of("a"), "jeton-a").ok());
    ASSERT_TRUE(keychain::keychain_write(id_of("b"), "jeton-b").ok());
    ASSERT_TRUE(homvale::testing::lock_keychain());

    // Taken up unconnected, and the log says the keychain is locked, not that the token is missing.
    auto view = nlohmann::json::parse(call("switch_space", {{"id", id_of("b")}}));
    ASSERT_TRUE(view.contains("ok")) << view;
    EXPECT_EQ(view["ok"]["spaceId"], id_of("b"));
    EXPECT_EQ(view["ok"]["connected"], false);
    EXPECT_EQ(view["ok"]["keychainError"], kKeychainLocked) << view;  // the window says why
    // A space that has no token at all is still said to have none.
    view = nlohmann::json::parse(call("switch_space", {{"id", id_of("c")}}));
    ASSERT_TRUE(view.contains("ok")) << view;
    EXPECT_FALSE(view["ok"].contains("keychainError")) << view;
    const std::string text = read_file(home.home() / "logs/homvale.log");
    EXPECT_NE(text.find(fmt::format("[WARN] espace {} non connecté : Trousseau système inaccessible : le trousseau est "
                                    "verrouillé",
                                    id_of("b"))),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find(fmt::format("espace {} sans jeton", id_of("b"))), std::string::npos) << text;
    EXPECT_NE(text.find(fmt::format("[WARN] espace {} sans jeton dans le trousseau", id_of("c"))), std::string::npos)
        << text;

    // With the keychain locked the disconnection cannot take the token away: refused, nothing
    // changed, where it used to go on as if there were no token.
    ASSERT_TRUE(nlohmann::json::parse(call("switch_space", {{"id", id_of("a")}})).contains("ok"));
    app.wait_idle();  // the pass the switch spawned is over
    const config::Settings kept = memory();
    auto answer = nlohmann::json::parse(call("disconnect"));
    EXPECT_EQ(answer["err"]["code"], "keychain") << answer;
    EXPECT_EQ(memory(), kept);
}
