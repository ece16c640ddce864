// The real program under the test's virtual display, on its own session bus and keychain, with a
// connected space set up as a user's machine would hold it: files travel both ways.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "state/state_db.hpp"
#include "support/forwarding_proxy.hpp"
#include "support/temp_dir.hpp"
#include "support/webdav_server.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using homvale::testing::WebDavServer;

namespace {

// Space identifier written into the settings and, through HOMVALE_E2E_SPACE, used as the keychain
// entry's account attribute, so both name the same space.
constexpr const char* kSpaceId = "sp-e2e";
// Shortened only in the tests' own build of the program.
constexpr int kTestPeriodSeconds = 20;

// The program with its own HOME, XDG folders, session bus and unlocked keychain holding the
// space's token. Ended by its process group when the object goes.
class ProgramRun {
public:
    // Forks and returns at once without waiting for the program to start. If fork fails, pid_
    // stays -1 and the destructor does nothing. The child makes itself a process-group leader so
    // that kill(-pid_) reaches the whole tree: bus runner, shell, keyring daemon and program.
    ProgramRun(const fs::path& home, const std::string& token) : home_(home) {
        // The XDG base directory rules want the runtime folder to be owner-only (0700), so the
        // permissions are replaced rather than added to.
        fs::create_directories(home / "runtime");
        fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        // Set before fork so the child writes to the same path that output() later reads in the
        // parent.
        output_ = home / "program.out";
        pid_ = ::fork();
        // Only the child runs this block. It ends either in exec or in _exit(127), so it never
        // returns into the test.
        if (pid_ == 0) {
            ::setpgid(0, 0);
            // stdout and stderr share one truncated file, which every failing assertion prints
            // through output().
            int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
            ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
            ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
            ::setenv("HOMVALE_TEST_SYNC_PERIOD", std::to_string(kTestPeriodSeconds).c_str(), 1);
            ::setenv("HOMVALE_E2E_TOKEN", token.c_str(), 1);
            ::setenv("HOMVALE_E2E_SPACE", kSpaceId, 1);
            // Runs on the private bus that dbus-run-session starts. It unlocks a keyring with the
            // empty line echo supplies, waits up to 120 s for the secrets service, and stores the
            // token under the service/account pair. It exits 90 if that store fails, then drops
            // the token from the environment. With bash -c, the argument after the script becomes
            // $0, so exec "$0" replaces the shell with the program.
            const char* script =
                "eval \"$(echo | gnome-keyring-daemon --unlock --components=secrets)\" >/dev/null\n"
                "export GNOME_KEYRING_CONTROL\n"
                "gdbus wait --session --timeout 120 org.freedesktop.secrets\n"
                "printf %s \"$HOMVALE_E2E_TOKEN\" | secret-tool store --label=Homvale service com.homvale.desktop "
                "account \"$HOMVALE_E2E_SPACE\" || exit 90\n"
                "unset HOMVALE_E2E_TOKEN\n"
                "exec \"$0\"\n";
            // The tests' own build; its executable name matters to program_pid().
            std::string program = HOMVALE_BINARY_DIR "/tests/homvale-desktop-testing";
            ::execlp("dbus-run-session", "dbus-run-session", "--", "bash", "-c", script, program.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }

    // Skipped when fork failed or the child was already reaped. SIGTERM goes to the whole group,
    // then the child is polled 50 × 100 ms = 5 s before SIGKILL and a blocking wait.
    ~ProgramRun() {
        if (pid_ <= 0 || status_) return;
        ::kill(-pid_, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            // Only the direct child, the bus runner, is waited for. Its exit ends the grace
            // period.
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(100ms);
        }
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    // Non-blocking check. Once the child is reaped, its wait status is cached, because a reaped
    // pid cannot be waited for again.
    bool running() {
        if (status_) return false;
        int status = 0;
        // 0 (still alive) and -1 (error) both count as running here.
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
        status_ = status;
        return false;
    }
    // The program itself, below the session bus and the shell that start it.
    pid_t program_pid() const {
        // Scans /proc/<pid>/stat for a process in the child's group whose command name matches.
        // The kernel cuts the command name to 15 characters, so the executable
        // homvale-desktop-testing shows there as exactly homvale-desktop.
        for (const auto& e : fs::directory_iterator("/proc")) {
            std::ifstream stat(e.path() / "stat");
            std::string line;
            // Entries of /proc that are not processes have no readable stat and are skipped.
            if (!std::getline(stat, line)) continue;
            // rfind for the closing parenthesis, because the command name itself may hold spaces
            // or parentheses, e.g. "123 (a) b) S 1 123".
            auto open = line.find('('), close = line.rfind(')');
            if (open == std::string::npos || close == std::string::npos) continue;
            // close + 2 skips ") ", so the stream starts at the state field. The parent pid and
            // process group follow it.
            std::istringstream rest(line.substr(close + 2));
            std::string state;
            pid_t ppid = 0, pgrp = 0;
            rest >> state >> ppid >> pgrp;
            if (pgrp == pid_ && line.substr(open + 1, close - open - 1) == "homvale-desktop")
                return static_cast<pid_t>(std::stol(e.path().filename().string()));
        }
        // -1 while the shell has not yet exec'd the program, or after everything ended.
        return -1;
    }
    // The exit status once everything ended by itself within `timeout`.
    std::optional<int> wait_exit(std::chrono::seconds timeout) {
        // Polls running() every 50 ms until the child is reaped or the deadline passes. The status
        // is that of the forked child at the top of the tree.
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
        // Empty on timeout, or when the child ended by a signal rather than by exiting.
        if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
        return WEXITSTATUS(*status_);
    }
    // Empty string before the child has created its output file.
    std::string output() const {
        std::error_code ec;
        return fs::exists(output_, ec) ? homvale::testing::read_file(output_) : std::string();
    }

private:
    fs::path home_;
    fs::path output_;
    pid_t pid_ = -1;
    // Wait status, set once the child is reaped. When it is set, pid_ must not be waited for or
    // signalled again.
    std::optional<int> status_;
};

// Polls every 200 ms and rereads the whole file each time. It succeeds only on exact content. The
// error_code keeps a missing path from throwing while the file is still on its way.
bool wait_for_file(const fs::path& p, const std::string& content, std::chrono::seconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        std::error_code ec;
        if (fs::is_regular_file(p, ec) && homvale::testing::read_file(p) == content) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

TEST(sync_e2e, FilesTravelBothWaysWhileTheProgramRuns) {
    homvale::testing::TempDir tmp("homvale-e2e");
    WebDavServer drive;
    const fs::path home = tmp.path() / "home";
    const fs::path folder = tmp.path() / "Coffre";
    fs::create_directories(folder);

    // Written before the program starts so that its start-up pass already reads them. The zone "/"
    // syncs the whole drive into the folder.
    nlohmann::ordered_json settings = {
        {"webdavUrl", drive.url()}, {"appUrl", "http://127.0.0.1:9"},  {"username", WebDavServer::kUser},
        {"syncRoot", folder.string()}, {"syncZone", "/"},              {"deviceName", "poste-e2e"},
        {"notifications", true},     {"spaceId", kSpaceId},          {"spaceKind", "family"},
    };
    homvale::testing::write_file(home / ".config" / "com.homvale.desktop" / "settings.json", settings.dump(2));

    // The WebDAV password becomes the space's token in the keychain.
    ProgramRun program(home, WebDavServer::kPassword);

    // The start-up pass claims the folder.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // Checking running() on each turn makes a crash fail at once with the program's output,
    // instead of waiting out the 30 s.
    while (!fs::exists(folder / ".homvale-owner") && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(program.running()) << program.output();
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(fs::exists(folder / ".homvale-owner")) << program.output();

    // A local change goes up at the loop's next check, well before the next periodic pass.
    homvale::testing::write_file(folder / "depuis-le-poste.txt", "écrit sur le poste");
    // 10 s is well under the 20 s period, so success shows that the loop picked up the change, not
    // a periodic pass.
    EXPECT_TRUE(wait_for_file(drive.root() / "depuis-le-poste.txt", "écrit sur le poste", 10s)) << program.output();

    // A file put on the drive comes down with the next periodic pass.
    homvale::testing::write_file(drive.root() / "Papiers" / "depuis-le-drive.txt", "déposé sur le drive");
    // Called after each direct write into the server's root, before the program is expected to see
    // the file.
    drive.fix_ownership();
    // 20 + 15 = 35 s: one full period plus slack for the download.
    EXPECT_TRUE(wait_for_file(folder / "Papiers" / "depuis-le-drive.txt", "déposé sur le drive",
                              std::chrono::seconds(kTestPeriodSeconds + 15)))
        << program.output();
    EXPECT_TRUE(program.running()) << program.output();
}

// The session ends (SIGTERM) while a download is under way: the pass stops with its rows
// committed, the program exits, and the file in flight never reaches its name.
TEST(sync_e2e, SessionEndStopsAPassMidTransfer) {
    homvale::testing::TempDir tmp("homvale-e2e");
    WebDavServer drive;
    // The program talks to the proxy, not to the server, so the transfer rate can be limited.
    homvale::testing::ForwardingProxy slow(drive.port());
    const fs::path home = tmp.path() / "home";
    const fs::path folder = tmp.path() / "Coffre";
    fs::create_directories(folder);
    // Twenty small files, plus a 16 MiB file that takes about 16 s at the 1 MiB/s rate set below,
    // which leaves a window to signal mid-download.
    for (int i = 0; i < 20; ++i)
        homvale::testing::write_file(drive.root() / ("petit-" + std::to_string(i) + ".txt"), std::to_string(i));
    homvale::testing::write_file(drive.root() / "gros.bin", std::string(16 * 1024 * 1024, 'g'));
    drive.fix_ownership();
    slow.set_rate(1024 * 1024);

    nlohmann::ordered_json settings = {
        {"webdavUrl", slow.url()},     {"appUrl", "http://127.0.0.1:9"}, {"username", WebDavServer::kUser},
        {"syncRoot", folder.string()}, {"syncZone", "/"},                {"deviceName", "poste-e2e"},
        {"notifications", false},      {"spaceId", kSpaceId},            {"spaceKind", "family"},
    };
    homvale::testing::write_file(home / ".config" / "com.homvale.desktop" / "settings.json", settings.dump(2));
    ProgramRun program(home, WebDavServer::kPassword);

    // The download goes to this temporary name; the final name appears only once it completes.
    const fs::path part = folder / "gros.bin.homvale-part";
    auto deadline = std::chrono::steady_clock::now() + 60s;
    std::error_code ec;
    // Waits until at least 1 MiB, about one second of transfer, has landed, so the download is
    // under way when the signal comes.
    while (!(fs::exists(part, ec) && fs::file_size(part, ec) >= 1024 * 1024) && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(program.running()) << program.output();
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(fs::exists(part)) << program.output();
    // SIGTERM goes to the program alone, not the group. wait_exit then expects the top of the tree
    // to exit 0 by itself.
    const pid_t pid = program.program_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(program.wait_exit(30s), std::optional<int>(0)) << program.output();
    // At most about 15 s of the 16 MiB remained at 1 MiB/s, so ending under 15 s shows the pass
    // stopped rather than finished the file.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);

    EXPECT_FALSE(fs::exists(folder / "gros.bin"));
    // Opened only after the program exited, from the XDG data folder set for the child.
    auto db = homvale::state::state_db_open(home / ".local/share" / "com.homvale.desktop" / "state.db");
    ASSERT_TRUE(db.ok());
    auto rows = homvale::state::state_db_rows(*db);
    ASSERT_TRUE(rows.ok());
    std::set<std::string> recorded;
    for (const auto& r : *rows) recorded.insert(r.path);
    EXPECT_EQ(recorded.count("/gros.bin"), 0u);
    // Every file that arrived before the end has its row: the next start does not see it as new.
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        // rfind with position 0 is a starts-with test. Only the small files that reached their
        // final name are checked, so any number of them may have arrived.
        if (name.rfind("petit-", 0) == 0) {
            EXPECT_EQ(recorded.count("/" + name), 1u) << name;
        }
    }
}

}  // namespace
