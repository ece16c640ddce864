// The real program in the tray: a stand-in panel sees its item and menu, and "Quitter" ends it
// with status 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "shell/paths.hpp"
#include "support/temp_dir.hpp"
#include "support/tray_host.hpp"

extern char** environ;

using homvale::testing::PrivateSessionBus;
using homvale::testing::ScopedHome;
using homvale::testing::TrayHost;

namespace {

class Program {
public:
    Program() {
        std::string path = HOMVALE_BINARY_DIR "/homvale-desktop";
        char* argv[] = {path.data(), nullptr};
        if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~Program() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    bool ended() const { return status_.has_value(); }
    // The raw wait status, for failure messages.
    int raw_status() const { return status_.value_or(-1); }

    // The exit status once the program has ended by itself, none on a signal or a timeout.
    std::optional<int> wait_exit(std::chrono::seconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = st;
                if (WIFEXITED(st)) return WEXITSTATUS(st);
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

TEST(TrayProgram, MenuIsSeenAndQuitterExitsWithZero) {
    ScopedHome home;
    PrivateSessionBus bus;
    TrayHost host;
    Program program;
    ASSERT_GT(program.pid(), 0);

    auto item = host.wait_for_item(program.pid(), std::chrono::seconds(60));
    ASSERT_TRUE(item) << "the program's tray item never registered";
    // A crash right after start would otherwise show up as a bus error below.
    program.wait_exit(std::chrono::seconds(2));
    ASSERT_FALSE(program.ended()) << "the program ended by itself, wait status " << program.raw_status();
    EXPECT_EQ(host.property_text(*item, "Id"), "main");
    EXPECT_EQ(host.tool_tip(*item).title, "Homvale");
    auto pixmaps = host.icon_pixmaps(*item);
    ASSERT_FALSE(pixmaps.empty());
    EXPECT_EQ(pixmaps[0].width, 32);
    EXPECT_EQ(pixmaps[0].argb.size(), 32u * 32u * 4u);

    auto menu = host.menu_layout(*item);
    ASSERT_EQ(menu.children.size(), 4u);
    EXPECT_EQ(menu.children[0].props["label"], "Ouvrir Homvale");
    EXPECT_EQ(menu.children[1].props["label"], "Ouvrir le dossier du coffre");
    EXPECT_EQ(menu.children[2].props["type"], "separator");
    EXPECT_EQ(menu.children[3].props["label"], "Quitter");

    // Showing the window leaves the program running; no folder chosen yet gives the warn line.
    host.call_item(*item, "Activate");
    host.menu_event(*item, menu.children[0].id);
    host.menu_event(*item, menu.children[1].id);
    program.wait_exit(std::chrono::seconds(1));
    ASSERT_FALSE(program.ended()) << "wait status " << program.raw_status();
    const auto log = homvale::testing::read_file(*homvale::shell::app_log_dir() / "homvale.log");
    EXPECT_NE(log.find("[homvale_desktop_lib::tray][WARN] dossier local non ouvert : Aucun dossier local choisi."),
              std::string::npos)
        << log;

    host.menu_event(*item, menu.children[3].id);
    EXPECT_EQ(program.wait_exit(std::chrono::seconds(20)), 0);
}

}  // namespace
