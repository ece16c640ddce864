// Start-up of the real program: the setup hook's order, its log-only cases and its abort.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "support/temp_dir.hpp"
#include "support/webdriver.hpp"

namespace homvale {
namespace {

namespace fs = std::filesystem;

fs::path app_folder(const fs::path& home, const char* xdg) { return home / xdg / "com.homvale.desktop"; }

struct ProgramRun {
    int status = -1;
    std::string output;
};

// The program started plainly (no driver) with the test's folders; waits for its end.
ProgramRun run_until_exit(const fs::path& home, int seconds) {
    std::vector<std::string> env = {"HOME=" + home.string(),
                                    "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                    "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                    "XDG_CACHE_HOME=" + (home / ".cache").string(),
                                    "XDG_STATE_HOME=" + (home / ".local/state").string(),
                                    "DISPLAY=" + std::string(getenv("DISPLAY") ? getenv("DISPLAY") : ":0")};
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY"})
        if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    fs::path out = home / "run.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::string binary = std::string(HOMVALE_BINARY_DIR) + "/homvale-desktop";
    char* argv[] = {binary.data(), nullptr};
    pid_t pid = -1;
    ProgramRun r;
    if (posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv, envp.data()) != 0) return r;
    posix_spawn_file_actions_destroy(&fa);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (::waitpid(pid, &r.status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &r.status, 0);
            r.status = -2;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    r.output = testing::read_file(out);
    return r;
}

TEST(ShellSetup, FirstStartOpensTheDatabaseAndLogs) {
    testing::TempDir home{"homvale-e2e"};
    {
        testing::DrivenProgram program(home.path());
        EXPECT_EQ(program.invoke("get_session")["ok"]["connected"], false);
        EXPECT_TRUE(fs::exists(app_folder(home.path(), ".local/share") / "state.db"));
        EXPECT_FALSE(fs::exists(app_folder(home.path(), ".config") / "settings.json")) << "nothing is written back";
    }
    std::string log = testing::read_file(app_folder(home.path(), ".local/state") / "homvale.log");
    EXPECT_NE(log.find("[homvale_desktop_lib::shell][INFO] Homvale 0.3.0"), std::string::npos) << log;
    EXPECT_EQ(log.find("jeton"), std::string::npos) << "no connection line without an account";
}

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

TEST(ShellSetup, DatabaseThatCannotBeCreatedAbortsTheStart) {
    testing::TempDir home{"homvale-e2e"};
    // A file where the data folder should be: the database's folder cannot be created.
    testing::write_file(app_folder(home.path(), ".local/share"), "not a folder");
    ProgramRun r = run_until_exit(home.path(), 30);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status << r.output;
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
    EXPECT_NE(r.output.find("Failed to setup app: Base d'état locale : "), std::string::npos) << r.output;
    std::string log = testing::read_file(app_folder(home.path(), ".local/state") / "homvale.log");
    EXPECT_EQ(log.find("[homvale_desktop_lib::tray]"), std::string::npos) << "stopped before the tray";
}

TEST(ShellSetup, UncreatableLogFolderStopsBeforeAnyWindow) {
    testing::TempDir home{"homvale-e2e"};
    testing::write_file(home.path() / ".local/state", "not a folder");
    ProgramRun r = run_until_exit(home.path(), 30);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status << r.output;
    EXPECT_NE(WEXITSTATUS(r.status), 0);
    EXPECT_NE(r.output.find("erreur au lancement de Homvale: "), std::string::npos) << r.output;
}

}  // namespace
}  // namespace homvale
