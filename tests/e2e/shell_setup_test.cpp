// Start-up of the real program: the setup hook's order, its log-only cases and its abort.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "config/settings.hpp"
#include "state/state_db.hpp"
#include "shell/plugins/log.hpp"
#include "support/temp_dir.hpp"
#include "support/webdriver.hpp"

namespace homvale {
namespace {

namespace fs = std::filesystem;

// XDG folders under home joined with the program's folder name, matching the XDG variables
// OwnBusProgram sets.
fs::path app_folder(const fs::path& home, const char* xdg) { return home / xdg / "com.homvale.desktop"; }

// status stays -1 until filled; run_until_exit puts -2 there when the run had not ended in time.
struct ProgramRun {
    int status = -1;
    std::string output;
};

// The program on a session bus of its own, so that it is the primary instance whatever else runs;
// standard output goes to `out` when given, else with standard error to the run's file. Ended
// with its process group when the object goes.
class OwnBusProgram {
public:
    // fd 2 of the child goes to own-bus.log in home; output() reads it back.
    explicit OwnBusProgram(const fs::path& home, int out = -1) : output_(home / "own-bus.log") {
        // The environment is built from scratch with only these variables; DISPLAY falls back to
        // ":0" when the test has none.
        std::vector<std::string> env = {"HOME=" + home.string(),
                                        "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                        "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                        "XDG_CACHE_HOME=" + (home / ".cache").string(),
                                        "XDG_STATE_HOME=" + (home / ".local/state").string(),
                                        "DISPLAY=" + std::string(getenv("DISPLAY") ? getenv("DISPLAY") : ":0")};
        if (const char* v = getenv("XAUTHORITY")) env.push_back(std::string("XAUTHORITY=") + v);
        std::vector<char*> envp;
        for (auto& v : env) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::string binary = std::string(HOMVALE_BINARY_DIR) + "/homvale-desktop";
        // dbus-run-session starts a private session bus and runs the binary on it, so no other
        // instance on the test's own bus can take the launch.
        const char* argv[] = {"/usr/bin/dbus-run-session", "--", binary.c_str(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The file actions run in order: fd 2 is opened first (truncated, mode 0600), then fd 1 is
        // made from out or from that fd 2.
        posix_spawn_file_actions_addopen(&fa, 2, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, 1);
        else posix_spawn_file_actions_adddup2(&fa, 2, 1);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // Process group 0 with POSIX_SPAWN_SETPGROUP makes the child lead a new group whose id is
        // its pid, so kill(-pid_) in the destructor reaches dbus-run-session, the program and the
        // bus daemon together.
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        // A failed spawn leaves pid_ at -1, which running() and the destructor treat as nothing to
        // wait for or kill.
        if (posix_spawn(&pid_, argv[0], &fa, &attr, const_cast<char**>(argv), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
    }
    // Nothing to do once the run was reaped; otherwise SIGTERM to the group, up to 5s to end, then
    // SIGKILL and a blocking waitpid so the child is reaped.
    ~OwnBusProgram() {
        if (pid_ <= 0 || status_) return;
        ::kill(-pid_, SIGTERM);
        if (!wait(5)) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The wait status once the run has ended within `seconds`; none while it runs.
    std::optional<int> wait(int seconds) {
        // status_ is checked before running(), and running() reaps with WNOHANG, so wait(0) checks
        // once without blocking.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            // Gives none when the deadline passes with the run still going.
            if (status_ || !running() || std::chrono::steady_clock::now() > end) return status_;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    bool running() {
        int st = 0;
        // status_ is set only once; after that waitpid is not called again on the reaped pid.
        if (!status_ && pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
        return pid_ > 0 && !status_;
    }
    // Empty when the run never created its output file.
    std::string output() const { return fs::exists(output_) ? testing::read_file(output_) : std::string(); }

private:
    fs::path output_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Empty string when the log does not exist yet, so callers can search it at any time.
std::string log_of(const fs::path& home) {
    fs::path p = app_folder(home, ".local/state") / "homvale.log";
    return fs::exists(p) ? testing::read_file(p) : std::string();
}

template <class Pred>
bool eventually(Pred pred, int seconds = 30) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The program started plainly (no driver) with the test's folders; waits for its end.
ProgramRun run_until_exit(const fs::path& home, int seconds) {
    OwnBusProgram program(home);
    ProgramRun r;
    auto status = program.wait(seconds);
    // -2 marks a run still going at the deadline; the OwnBusProgram destructor then ends its group
    // when this function returns.
    r.status = status ? *status : -2;
    r.output = program.output();
    return r;
}

// An empty home: the database is created at first start, while the defaults are not written back
// as a settings file.
TEST(ShellSetup, FirstStartOpensTheDatabaseAndLogs) {
    testing::TempDir home{"homvale-e2e"};
    {
        testing::DrivenProgram program(home.path());
        EXPECT_EQ(program.invoke("get_session")["ok"]["connected"], false);
        EXPECT_TRUE(fs::exists(app_folder(home.path(), ".local/share") / "state.db"));
        EXPECT_FALSE(fs::exists(app_folder(home.path(), ".config") / "settings.json")) << "nothing is written back";
    }
    std::string log = testing::read_file(app_folder(home.path(), ".local/state") / "homvale.log");
    // The start line carries the shell target, INFO level and the version.
    EXPECT_NE(log.find("[homvale_desktop_lib::shell][INFO] Homvale 0.3.0"), std::string::npos) << log;
    // Without an account, no line about a token is written.
    EXPECT_EQ(log.find("jeton"), std::string::npos) << "no connection line without an account";
}

// A username with no space id: an account without a space, logged as an error while the start goes
// on.
TEST(ShellSetup, AccountWithoutSpaceIsLoggedAndStartGoesOn) {
    testing::TempDir home{"homvale-e2e"};
    config::Settings s = config::settings_default();
    s.username = "ana";
    auto json = config::settings_to_json(s);
    ASSERT_TRUE(json.ok());
    testing::write_file(app_folder(home.path(), ".config") / "settings.json", *json);
    {
        testing::DrivenProgram program(home.path());
        auto view = program.invoke("get_session")["ok"];
        EXPECT_EQ(view["connected"], false);
        EXPECT_EQ(view["username"], "ana");
    }
    std::string log = testing::read_file(app_folder(home.path(), ".local/state") / "homvale.log");
    EXPECT_NE(log.find("[homvale_desktop_lib::commands][ERROR] compte sans espace : jeton introuvable"),
              std::string::npos)
        << log;
}

// A query "?x" and an empty fragment "#" are both refused with the same text, and the space stays
// unconnected.
TEST(ShellSetup, StoredAddressWithAQueryOrFragmentLeavesTheSpaceUnconnected) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://127.0.0.1:9/Autre?x", "Adresse du drive invalide"},
        {"http://127.0.0.1:9/Autre#", "Adresse du drive invalide"},
    };
    for (const auto& [dav, refusal] : cases) {
        SCOPED_TRACE(dav);
        testing::TempDir home{"homvale-e2e"};
        config::Settings s = config::settings_default();
        s.username = "ana";
        s.space_id = "sp-adresse";
        s.webdav_url = dav;
        testing::write_file(app_folder(home.path(), ".config") / "settings.json", *config::settings_to_json(s));
        {
            testing::DrivenProgram program(home.path());
            auto view = program.invoke("get_session")["ok"];
            EXPECT_EQ(view["connected"], false);
            // The session still reports the stored address as written, even though it was refused.
            EXPECT_EQ(view["webdavUrl"], dav);
        }
        std::string log = testing::read_file(app_folder(home.path(), ".local/state") / "homvale.log");
        EXPECT_NE(log.find(std::string("[homvale_desktop_lib::commands][ERROR] espace non connecté : ") + refusal +
                           " : une adresse http ou https sans identifiants est attendue."),
                  std::string::npos)
            << log;
    }
}

// The settings hold a drive, a zone and a folder, while the database has no pair table.
TEST(ShellSetup, ADatabaseWrittenBeforePairsWereKeptTakesThePairAtStart) {
    testing::TempDir home{"homvale-e2e"};
    config::Settings s = config::settings_default();
    s.webdav_url = "http://127.0.0.1:9/dav/";
    s.sync_root = home.path() / "Coffre";
    s.sync_zone = "/Docs";
    testing::write_file(app_folder(home.path(), ".config") / "settings.json", *config::settings_to_json(s));
    const fs::path db_file = app_folder(home.path(), ".local/share") / "state.db";
    fs::create_directories(db_file.parent_path());
    {
        // The table as the version without pairs wrote it, with one agreed row.
        auto db = state::state_db_open(db_file);
        ASSERT_TRUE(db.ok());
        // One agreed row under the zone, so the check at the end shows the start kept existing
        // rows.
        ASSERT_TRUE(state::state_db_upsert(*db, state::StateRow{"/Docs/a", false, 1, 2, 1, 2}).ok());
    }
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db_file.c_str(), &raw), SQLITE_OK);
    // Dropping mirror_pair through raw sqlite3 gives the table layout the test comment describes,
    // without the pair table.
    ASSERT_EQ(sqlite3_exec(raw, "DROP TABLE mirror_pair", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    {
        testing::DrivenProgram program(home.path());
        EXPECT_TRUE(program.invoke("get_session").contains("ok"));
    }
    auto db = state::state_db_open(db_file);
    ASSERT_TRUE(db.ok());
    auto pair = state::state_db_pair(**db);
    ASSERT_TRUE(pair.ok() && pair->has_value());
    EXPECT_EQ((*pair)->drive, "http://127.0.0.1:9/dav");
    EXPECT_EQ((*pair)->zone, "/Docs");
    EXPECT_EQ((*pair)->folder, home.path() / "Coffre");
    // The row written before the start is still the only one.
    EXPECT_EQ(state::state_db_rows(*db)->size(), 1u);
}

TEST(ShellSetup, DatabaseThatCannotBeCreatedAbortsTheStart) {
    testing::TempDir home{"homvale-e2e"};
    // A file where the data folder should be: the database's folder cannot be created.
    testing::write_file(app_folder(home.path(), ".local/share"), "not a folder");
    ProgramRun r = run_until_exit(home.path(), 30);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status << r.output;
    // Exit status 1 with the setup failure message, whose text starts with the state database's
    // prefix.
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
    EXPECT_NE(r.output.find("Failed to setup app: Base d'état locale : "), std::string::npos) << r.output;
    std::string log = testing::read_file(app_folder(home.path(), ".local/state") / "homvale.log");
    // The log can still be read: only its data folder was blocked, and no tray line reached it.
    EXPECT_EQ(log.find("[homvale_desktop_lib::tray]"), std::string::npos) << "stopped before the tray";
}

TEST(ShellSetup, UncreatableLogFolderStopsBeforeAnyWindow) {
    testing::TempDir home{"homvale-e2e"};
    // A file at .local/state blocks the log folder itself, so the failure can only show on the
    // run's output and the exit status is nonzero.
    testing::write_file(home.path() / ".local/state", "not a folder");
    ProgramRun r = run_until_exit(home.path(), 30);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status << r.output;
    EXPECT_NE(WEXITSTATUS(r.status), 0);
    EXPECT_NE(r.output.find("erreur au lancement de Homvale: "), std::string::npos) << r.output;
}

TEST(ShellSetup, StandardOutputThatGoesAwayLeavesTheProgramAndItsLogFile) {
    testing::TempDir home{"homvale-e2e"};
    // An account without a space: setup writes a line of its own after the start line.
    config::Settings s = config::settings_default();
    s.username = "ana";
    testing::write_file(app_folder(home.path(), ".config") / "settings.json", *config::settings_to_json(s));
    // The read end is closed before the spawn, so every write the program makes to its standard
    // output fails.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[0]);  // nobody reads: every write to it fails
    // The child gets the write end as its fd 1; the parent closes its own copy after the spawn,
    // leaving the child's as the only one.
    OwnBusProgram program(home.path(), pipe_fds[1]);
    ::close(pipe_fds[1]);
    // Stops on either the expected log line or the program's end, so an early exit does not wait
    // out the 30s.
    bool logged = eventually([&] {
        return !program.running() || log_of(home.path()).find("compte sans espace") != std::string::npos;
    });
    EXPECT_TRUE(logged);
    // wait(0) reports the status without blocking if the program has ended.
    ASSERT_TRUE(program.running()) << "status " << program.wait(0).value_or(-1) << "\n" << program.output();
    std::string log = log_of(home.path());
    // Both lines end with a newline, so each was written whole to the log file.
    EXPECT_NE(log.find("[INFO] Homvale 0.3.0 démarré\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[ERROR] compte sans espace : jeton introuvable\n"), std::string::npos) << log;
}

TEST(ShellSetup, DatabaseNameThatLeavesTheDataFolderAbortsTheStart) {
    testing::TempDir home{"homvale-e2e"};
    config::Settings s = config::settings_default();
    // Relative to home/.local/share/com.homvale.desktop, "../../escaped.db" names
    // home/.local/escaped.db, which must not be created.
    s.space_db = "../../escaped.db";
    testing::write_file(app_folder(home.path(), ".config") / "settings.json", *config::settings_to_json(s));
    OwnBusProgram program(home.path());
    auto status = program.wait(30);
    EXPECT_FALSE(fs::exists(home.path() / ".local" / "escaped.db"));
    ASSERT_TRUE(status) << "the program went on";
    // Exit status 1, and the output names the refused database file.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_NE(program.output().find("Failed to setup app: "), std::string::npos) << program.output();
    EXPECT_NE(program.output().find("../../escaped.db"), std::string::npos) << program.output();
}

TEST(ShellSetup, SecondLaunchHandsOverBeforeTouchingTheLog) {
    testing::TempDir home{"homvale-e2e"};
    testing::DrivenProgram program(home.path());
    const fs::path log_path = app_folder(home.path(), ".local/state") / "homvale.log";
    // The running program's log, a few bytes below its limit.
    std::string log = testing::read_file(log_path);
    // Room is needed for the filler: the log must be at least 10 bytes under kMaxFileSize.
    ASSERT_LT(log.size(), log::kMaxFileSize - 10);
    // Pads the log to exactly kMaxFileSize - 10 bytes: a 300-byte log gets kMaxFileSize - 311 x's
    // and a newline. A start line appended by the second launch would then take it past the limit.
    log += std::string(log::kMaxFileSize - 10 - log.size() - 1, 'x') + "\n";
    testing::write_file(log_path, log);

    // The running program's own bus address, so the second launch finds the first instance on it;
    // no dbus-run-session here.
    std::vector<std::string> env_store = {
        "DBUS_SESSION_BUS_ADDRESS=" + program.program_env("DBUS_SESSION_BUS_ADDRESS"),
        "HOME=" + home.path().string(),
        "XDG_CONFIG_HOME=" + (home.path() / ".config").string(),
        "XDG_DATA_HOME=" + (home.path() / ".local/share").string(),
        "XDG_CACHE_HOME=" + (home.path() / ".cache").string(),
        "XDG_STATE_HOME=" + (home.path() / ".local/state").string(),
        "DISPLAY=" + std::string(getenv("DISPLAY") ? getenv("DISPLAY") : ":0")};
    if (const char* xauth = getenv("XAUTHORITY")) env_store.push_back("XAUTHORITY=" + std::string(xauth));
    std::vector<char*> envp;
    for (auto& v : env_store) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string binary = std::string(HOMVALE_BINARY_DIR) + "/homvale-desktop";
    char* argv[] = {binary.data(), nullptr};
    pid_t second = -1;
    // Spawned directly with no file actions, so it writes to the test's own output.
    ASSERT_EQ(posix_spawn(&second, binary.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = -1;
    // eventually waits up to its default 30s for the second launch to end; it is killed if it does
    // not.
    bool ended = eventually([&] { return ::waitpid(second, &status, WNOHANG) == second; });
    if (!ended) ::kill(second, SIGKILL);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string after = testing::read_file(log_path);
    // The log must still start with every byte written before the launch: nothing was rotated or
    // cut.
    EXPECT_GE(after.size(), log.size());
    EXPECT_TRUE(after.compare(0, log.size(), log) == 0) << "the running program's log was rotated or cut: "
                                                         << after.substr(0, 200);
    // Searching for "démarré" again past the first hit must fail: only the running program's start
    // line is there.
    EXPECT_EQ(after.find("démarré", after.find("démarré") + 1), std::string::npos) << "one start line only";
    EXPECT_TRUE(program.invoke("get_session").contains("ok"));
}

TEST(ShippedProgram, CarriesNoTestSwitches) {
    std::string bytes = testing::read_file(fs::path(HOMVALE_BINARY_DIR) / "homvale-desktop");
    // The mangled name of command_dispatch must be found first: that proves the binary has a
    // symbol table, so the missing names below mean something.
    ASSERT_NE(bytes.find("_ZN7homvale8commands16command_dispatch"), std::string::npos) << "no symbol table to look in";
    EXPECT_EQ(bytes.find("HOMVALE_TEST_"), std::string::npos) << "an environment switch of the tests";
    EXPECT_EQ(bytes.find("_ZN7homvale8commands16register_command"), std::string::npos)
        << "command bodies replaceable in the shipped program";
}

}  // namespace
}  // namespace homvale
