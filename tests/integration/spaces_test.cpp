// Space activation and the session view, on real files: settings.json and SQLite databases.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/session.hpp"
#include "auth/activation.hpp"
#include "http/http_client.hpp"
#include "state/state_db.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "sync/status.hpp"
#include "sync/watcher.hpp"

using homvale::ErrorKind;
using namespace homvale::app;
using homvale::config::Settings;
using homvale::config::Space;
using homvale::config::SpaceKind;
namespace fs = std::filesystem;
namespace config = homvale::config;

namespace {

// Builds a space whose WebDAV address and database name both come from the id. For example,
// make_space("b") gives the database "state-b.db", which is the file the activation tests later
// look for under the data folder.
Space make_space(const std::string& id, const std::string& user = "u") {
    Space s;
    s.id = id;
    s.username = user;
    s.webdav_url = "https://dav.example.test/" + id;
    s.app_url = "https://app.example.test";
    s.db = "state-" + id + ".db";
    return s;
}

// Reduces spaces to their ids, in order, so that tests can compare order and membership without
// comparing every field.
std::vector<std::string> ids(const std::vector<Space>& spaces) {
    std::vector<std::string> out;
    for (const auto& s : spaces) out.push_back(s.id);
    return out;
}

// Settings whose active space is `active` (none: no account) and with those dormant spaces.
Settings with_spaces(const std::optional<Space>& active, const std::vector<std::string>& dormant) {
    Settings s = config::settings_default();
    // Only an active space fills the account fields. With std::nullopt the defaults stay as they
    // are, which is what "no account" means to current_space.
    if (active) {
        s.space_id = active->id;
        s.username = active->username;
        s.webdav_url = active->webdav_url;
        s.space_db = active->db;
        // The zone ("/Zone-<id>") and the one forced-writable path "/w" are set so that tests can
        // see both carried in current_space, next to the id, user and database.
        s.sync_zone = "/Zone-" + active->id;
        s.forced_writable = {"/w"};
    }
    // Dormant entries are built with make_space as given, so a repeated id stays repeated here.
    // Removing duplicates is left to activation, as the first reordering case shows.
    for (const auto& id : dormant) s.dormant.push_back(make_space(id));
    return s;
}

// A folder watcher that does nothing except raise the shared flag when it is destroyed. A test can
// then tell whether activation dropped the watcher the state held.
class Watcher : public homvale::sync::FolderWatcher {
public:
    explicit Watcher(std::atomic<bool>& stopped) : stopped_(stopped) {}
    ~Watcher() override { stopped_ = true; }

private:
    // A reference to the fixture's flag, not a flag of its own, so the value can still be read
    // after the watcher is gone.
    std::atomic<bool>& stopped_;
};

// The base URL ends in the given id, so a test can tell which client the state holds from its
// base_url alone, e.g. ".../old" for the client installed by start. If the HTTP client cannot be
// created, the expectation fails and a null HTTP pointer is passed on.
homvale::webdav::WebDavClient client_for(const std::string& id) {
    auto http = homvale::http::HttpClient::create();
    EXPECT_TRUE(http.ok());
    return {http.ok() ? *http : nullptr, "http://127.0.0.1:9/" + id, "u", "jeton"};
}

class spaces_activation : public ::testing::Test {
protected:
    // Opens the space's database under the data folder and installs a state holding it, with a
    // client tagged "old". It then sets dirty, an Error phase, a failure streak of 123 and a live
    // watcher. These values differ from the defaults, so later checks can tell whether activation
    // reset each part or left it alone.
    void start(Settings settings) {
        auto db = homvale::state::state_db_open(data_dir() / config::space_db_name(settings));
        ASSERT_TRUE(db.ok());
        // Only a weak reference is kept, so once the state and every other holder let go,
        // old_db.expired() shows that the database was freed.
        old_db = *db;
        state = std::make_shared<AppState>(std::move(settings), std::move(*db), client_for("old"));
        app.state().manage(state);
        *state.get()->folder_watcher.lock() = std::make_unique<Watcher>(watcher_stopped);
        state->dirty = true;
        state->sync_status.lock()->phase = homvale::sync::SyncPhase::Error;
        *state->failure_streak.lock() = FailureStreak{123, true};
    }
    fs::path data_dir() const { return home.home() / ".local/share/com.homvale.desktop"; }
    fs::path settings_file() const { return home.home() / ".config/com.homvale.desktop/settings.json"; }

    // What must be as it was after a refused or failed activation.
    void expect_space_parts_unchanged(const Settings& before) {
        // Waits for any work that activation handed to the app, so the checks below see its final
        // effect and not a state still being changed.
        app.wait_idle();
        EXPECT_EQ(settings_snapshot(*state), before);
        // Compares against the weak pointer's lock, so this passes only if the state still holds
        // the very same database object.
        EXPECT_EQ(state_db_handle(*state), old_db.lock());
        EXPECT_EQ(webdav_from_state(*state)->base_url, "http://127.0.0.1:9/old");
        EXPECT_TRUE(state->dirty.load());
        EXPECT_EQ(state->sync_status.lock()->phase, homvale::sync::SyncPhase::Error);
        EXPECT_EQ(*state->failure_streak.lock(), (FailureStreak{123, true}));
        EXPECT_FALSE(state->busy.load());
    }

    homvale::testing::ScopedHome home;
    homvale::testing::TestApp app;
    std::shared_ptr<AppState> state;
    std::weak_ptr<homvale::state::StateDb> old_db;
    std::atomic<bool> watcher_stopped{false};
};

}  // namespace

TEST(spaces_list, ActiveSpaceNeedsIdAndUserAndComesFirst) {
    Settings s = with_spaces(make_space("a"), {"b", "c", "d"});
    // Without space_db, the active space falls back to the database name "state.db", as the next
    // checks confirm.
    s.space_db.reset();
    auto active = current_space(s);
    ASSERT_TRUE(active);
    EXPECT_EQ(active->db, "state.db");
    EXPECT_EQ(active->sync_zone, "/Zone-a");
    EXPECT_EQ(active->forced_writable, std::vector<std::string>{"/w"});
    // The active space comes first, then the dormant ones in their stored order.
    EXPECT_EQ(ids(spaces_list(s)), (std::vector<std::string>{"a", "b", "c", "d"}));

    // Clearing the username alone is enough to lose the active space, even though space_id is
    // still set. The dormant spaces are still listed.
    s.username.reset();
    EXPECT_FALSE(current_space(s));
    EXPECT_EQ(ids(spaces_list(s)), (std::vector<std::string>{"b", "c", "d"}));
}

TEST(spaces_view, EmptyViewJsonIsExact) {
    homvale::testing::ScopedHome home;
    ::setenv("COMPUTERNAME", "Mon poste", 1);
    AppState state(config::settings_default(), nullptr);
    ::unsetenv("COMPUTERNAME");
    // The exact string fixes the order of the keys, null for every absent value, the default
    // addresses, and spaceCount 0 when there is neither an account nor a dormant space.
    EXPECT_EQ(session_view_json(session_snapshot(state)),
              R"({"connected":false,"username":null,"org":null,"webdavUrl":"https://dav.homvale.app",)"
              R"("appUrl":"https://app.homvale.app","deviceName":"Mon poste","syncRoot":null,"syncZone":null,)"
              R"("notifications":true,"spaceId":null,"spaceKind":null,"spaceCount":0})");
}

TEST(spaces_view, ViewFollowsTheClientAndShowsPathsAsText) {
    Settings s = with_spaces(make_space("a"), {"b", "c", "d"});
    // The root mixes two bytes that the view rewrites (see the expected value) with a double quote
    // and an accented letter. This checks both the conversion to text and the JSON escaping.
    s.sync_root = fs::path("/home/\xFF\xC3x/Coffre \"é\"");
    s.space_kind = SpaceKind::Business;
    s.org = "Org/1";
    AppState state(s, nullptr);
    SessionView v = session_snapshot(state);
    EXPECT_FALSE(v.connected);  // settings name a space, but no client is held
    // Four: the active space plus its three dormant ones.
    EXPECT_EQ(v.space_count, 4u);
    EXPECT_EQ(v.sync_root, "/home/\xEF\xBF\xBD\xEF\xBF\xBDx/Coffre \"é\"");
    *state.webdav_client.lock() = client_for("a");
    v = session_snapshot(state);
    EXPECT_TRUE(v.connected);
    std::string json = session_view_json(v);
    EXPECT_NE(json.find(R"("connected":true,"username":"u","org":"Org/1",)"), std::string::npos) << json;
    // In the JSON the inner quotes come out escaped, while the accented letter passes through
    // unchanged.
    EXPECT_NE(json.find(R"("syncRoot":"/home/)" "\xEF\xBF\xBD\xEF\xBF\xBD" R"(x/Coffre \"é\"",)"), std::string::npos);
    EXPECT_NE(json.find(R"("spaceKind":"business","spaceCount":4})"), std::string::npos) << json;
}

TEST_F(spaces_activation, DormantAndActiveSpacesAreReordered) {
    struct Case {
        const char* name;
        std::optional<Space> active;
        std::vector<std::string> dormant;
        std::string target;
        std::vector<std::string> expected_dormant;
    };
    // First case: active a, dormant b,c,b,d, activating b. Both b entries leave and the old active
    // a is appended last, giving c,d,a. Activating the already active a only drops its dormant
    // copy. With no active space, e leaves and nothing is appended. An id without a user is not a
    // current space, so activating the new "n" appends nothing.
    const Case cases[] = {
        {"dormant space while another is active", make_space("a"), {"b", "c", "b", "d"}, "b", {"c", "d", "a"}},
        {"the active space again", make_space("a"), {"a", "c"}, "a", {"c"}},
        {"no active space", std::nullopt, {"c", "e"}, "e", {"c"}},
        {"a space id set without a user", make_space("a", ""), {"c"}, "n", {"c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        homvale::testing::TestApp case_app;
        Settings initial = with_spaces(c.active, c.dormant);
        // make_space always sets a username, even an empty one. Resetting it here gives a space id
        // with no user.
        if (c.active && c.active->username.empty()) initial.username.reset();
        auto case_state = std::make_shared<AppState>(initial, nullptr);
        case_app.state().manage(case_state);

        // The target gets a new user, its own folder and a kind, so the equality check below shows
        // that every field was adopted as given.
        Space target = make_space(c.target, "nouveau");
        target.sync_root = home.home() / ("dossier-" + c.target);
        target.kind = SpaceKind::Family;
        auto view = homvale::auth::activate_space(case_app, *case_state, target, client_for(c.target));
        ASSERT_TRUE(view.ok()) << view.error().message();
        case_app.wait_idle();

        Settings now = settings_snapshot(*case_state);
        EXPECT_EQ(ids(now.dormant), c.expected_dormant);
        EXPECT_EQ(current_space(now), target);  // every field of the space, zone and overrides too
        EXPECT_EQ(now.device_name, initial.device_name);
        // The count is the new active space plus whatever remains dormant.
        EXPECT_EQ(view->space_count, c.expected_dormant.size() + 1);
        EXPECT_TRUE(view->connected);
        // Reading the settings back from disk gives the same value, which shows that activation
        // saved them.
        EXPECT_EQ(config::load_settings(case_app), now);  // saved
        // Activation creates the target's own database file under the data folder.
        EXPECT_TRUE(fs::exists(data_dir() / ("state-" + c.target + ".db")));
    }
}

TEST_F(spaces_activation, ReplacesEverySpacePartAndFreesBusy) {
    start(with_spaces(make_space("a"), {"b"}));
    // Keeps the current handle so the test can show that it was replaced, yet still works while it
    // is held.
    auto held = state_db_handle(*state);
    // Activating with no client leaves the state without a WebDAV client, which is reported as
    // NotConnected.
    auto view = homvale::auth::activate_space(app, *state, make_space("b"), std::nullopt);
    ASSERT_TRUE(view.ok()) << view.error().message();
    app.wait_idle();
    EXPECT_FALSE(view->connected);
    EXPECT_EQ(webdav_from_state(*state).error().kind(), ErrorKind::NotConnected);
    EXPECT_TRUE(watcher_stopped.load());
    EXPECT_FALSE(state->dirty.load());
    EXPECT_EQ(*state->sync_status.lock(), homvale::sync::SyncStatus{});
    EXPECT_EQ(*state->failure_streak.lock(), FailureStreak{});
    // busy is released once activation has finished.
    EXPECT_FALSE(state->busy.load());
    EXPECT_NE(state_db_handle(*state), held);
    // The previous database stays usable through a handle taken before, and closes with it.
    EXPECT_TRUE(homvale::state::state_db_rows(held).ok());
    held.reset();
    EXPECT_TRUE(old_db.expired());
}

TEST_F(spaces_activation, RefusedWhileBusyChangesNothing) {
    start(with_spaces(make_space("a"), {"b"}));
    Settings before = settings_snapshot(*state);
    // Another holder has the state busy. Activation must refuse, and must neither take busy nor
    // clear it.
    state->busy = true;
    auto view = homvale::auth::activate_space(app, *state, make_space("b"), client_for("b"));
    ASSERT_FALSE(view.ok());
    EXPECT_EQ(view.error().kind(), ErrorKind::Other);
    EXPECT_EQ(view.error().message(), "Une synchronisation est en cours. Réessayez dans un instant.");
    // The watcher is untouched: the refusal comes before anything is stopped.
    EXPECT_FALSE(watcher_stopped.load());
    EXPECT_TRUE(state->busy.load());  // still its holder's
    // Busy is released here only so that the busy check in expect_space_parts_unchanged can pass.
    state->busy = false;
    expect_space_parts_unchanged(before);
    // Nothing was written to disk.
    EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(spaces_activation, FailedSaveLeavesTheStateAsBefore) {
    start(with_spaces(make_space("a"), {"b", "c"}));
    Settings before = settings_snapshot(*state);
    // Creating settings.json as a folder makes the save fail with the system's own error text,
    // which ends the expected message.
    fs::create_directories(settings_file());  // the settings path is a folder
    auto view = homvale::auth::activate_space(app, *state, make_space("b"), client_for("b"));
    ASSERT_FALSE(view.ok());
    EXPECT_EQ(view.error().message(), "écriture de " + settings_file().string() + " : Is a directory");
    EXPECT_TRUE(watcher_stopped.load());  // stays stopped
    // Unlike the parts checked next, the watcher is not given back: its slot stays empty after the
    // failed save.
    EXPECT_FALSE(*state->folder_watcher.lock());
    expect_space_parts_unchanged(before);
}

TEST_F(spaces_activation, DatabaseThatCannotOpenOrNameOutsideTheFolderIsRefused) {
    start(with_spaces(make_space("a"), {"b"}));
    Settings before = settings_snapshot(*state);

    Space bad = make_space("b");
    // The name is refused, and named in the message, when it climbs out of the data folder, is
    // absolute, is the parent itself, or is empty. The check comes before any file is made, as the
    // exists check below confirms.
    for (const char* name : {"../escape.db", "/tmp/x.db", "..", ""}) {
        bad.db = name;
        auto view = homvale::auth::activate_space(app, *state, bad, std::nullopt);
        ASSERT_FALSE(view.ok()) << name;
        EXPECT_EQ(view.error().kind(), ErrorKind::State);
        EXPECT_EQ(view.error().message(), fmt::format("Base d'état locale : nom de fichier refusé : {}", name));
    }
    EXPECT_FALSE(fs::exists(data_dir().parent_path() / "escape.db"));

    // A folder where the database file should be: SQLite's own error.
    fs::create_directories(data_dir() / "state-b.db");
    // "state-b.db" is an allowed name, so the failure comes from opening it. Only the kind is
    // fixed here, because the text comes from SQLite.
    auto view = homvale::auth::activate_space(app, *state, make_space("b"), std::nullopt);
    ASSERT_FALSE(view.ok());
    EXPECT_EQ(view.error().kind(), ErrorKind::State);
    // The watcher was already stopped before the open was tried.
    EXPECT_TRUE(watcher_stopped.load());
    expect_space_parts_unchanged(before);
}

TEST_F(spaces_activation, AddressesThatAreNotPlainHttpAreRefused) {
    start(with_spaces(make_space("a"), {"b"}));
    Settings before = settings_snapshot(*state);
    struct Case {
        std::string webdav_url, app_url, message;
    };
    // The cases cover credentials in the address, a non-http scheme, and a query or a fragment
    // (even an empty "#") in either address. The start of the message names which of the two
    // addresses was refused.
    const Case cases[] = {
        {"http://u:p@dav.example.test", "https://app.example.test", "Adresse du drive invalide"},
        {"file:///etc", "https://app.example.test", "Adresse du drive invalide"},
        {"https://dav.example.test", "javascript:alert(1)", "Adresse du service invalide"},
        {"https://dav.example.test/Autre#", "https://app.example.test", "Adresse du drive invalide"},
        {"https://dav.example.test/Autre?x", "https://app.example.test", "Adresse du drive invalide"},
        {"https://dav.example.test", "https://app.example.test/?x", "Adresse du service invalide"},
        {"https://dav.example.test", "https://app.example.test#", "Adresse du service invalide"},
    };
    for (const auto& c : cases) {
        Space bad = make_space("b");
        bad.webdav_url = c.webdav_url;
        bad.app_url = c.app_url;
        auto view = homvale::auth::activate_space(app, *state, bad, client_for("b"));
        ASSERT_FALSE(view.ok()) << c.webdav_url;
        EXPECT_EQ(view.error().message(), c.message + " : une adresse http ou https sans identifiants est attendue.");
    }
    // Addresses are checked before the watcher is stopped, unlike the database and save failures.
    EXPECT_FALSE(watcher_stopped.load());
    expect_space_parts_unchanged(before);
}

TEST(spaces_open_folder, OpensTheLocalFolderOrSaysWhy) {
    homvale::testing::TestApp app;
    AppState state(config::settings_default(), nullptr);
    // The defaults have no sync_root, so there is nothing to open and a message says why.
    auto none = open_sync_folder(app, state);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "Aucun dossier local choisi.");

    homvale::testing::TempDir dir;
    fs::create_directories(dir.path() / "Coffre");
    state.settings.lock()->sync_root = dir.path() / "Coffre";
    ASSERT_TRUE(open_sync_folder(app, state).ok());
    EXPECT_EQ(app.opened(), std::vector<std::string>{"file://" + (dir.path() / "Coffre").string()});

    // When the app's open fails, its error is returned behind the "ouverture du dossier" prefix.
    app.open_failure = homvale::AppError::other("aucune application");
    auto failed = open_sync_folder(app, state);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "ouverture du dossier : aucune application");
}
