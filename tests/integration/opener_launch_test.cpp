// Programs the opener starts for the user, through the system's real default handlers: a probe
// registered as the default application for folders and text files reports its signal state.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "shell/plugins/opener.hpp"
#include "support/temp_dir.hpp"

namespace homvale {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The signal lines of the probe's own /proc status, once it has written them.
std::string wait_for(const fs::path& file) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(file) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return fs::exists(file) ? read_file(file) : std::string("no report");
}

TEST(OpenerLaunch, ProgramsStartWithDefaultSignalsAndAnEmptyMask) {
    // Before GIO reads the application folders: the probe is the default for both types.
    testing::ScopedHome home;
    const fs::path reports = home.home() / "reports";
    fs::create_directories(reports);
    const fs::path probe = home.home() / "probe.sh";
    write_file(probe, "#!/bin/sh\n"
                      "for a in \"$@\"; do n=$(basename \"$a\"); done\n"
                      "grep -E '^Sig(Blk|Ign):' /proc/$$/status > '" + reports.string() + "/'\"$n.part\"\n"
                      "mv '" + reports.string() + "/'\"$n.part\" '" + reports.string() + "/'\"$n\"\n");
    fs::permissions(probe, fs::perms::owner_all);
    write_file(home.home() / ".local/share/applications/homvale-probe.desktop",
               "[Desktop Entry]\nType=Application\nName=Sonde\nExec=" + probe.string() +
                   " %f\nMimeType=inode/directory;text/plain;\nNoDisplay=true\n");
    write_file(home.home() / ".config/mimeapps.list",
               "[Default Applications]\ninode/directory=homvale-probe.desktop\ntext/plain=homvale-probe.desktop\n");
    const fs::path folder = home.home() / "Coffre";
    fs::create_directories(folder);
    write_file(home.home() / "note.txt", "bonjour\n");

    // As the program runs: SIGPIPE ignored; and a signal blocked on the calling thread.
    auto previous = std::signal(SIGPIPE, SIG_IGN);
    sigset_t blocked, before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
    Status opened_folder = shell::plugins::open_with_default(folder.string());
    Status opened_file = shell::plugins::open_with_default((home.home() / "note.txt").string());
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    std::signal(SIGPIPE, previous);
    ASSERT_TRUE(opened_folder.ok()) << opened_folder.error().message();
    ASSERT_TRUE(opened_file.ok()) << opened_file.error().message();

    const std::string clean = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";
    EXPECT_EQ(wait_for(reports / "Coffre"), clean);
    EXPECT_EQ(wait_for(reports / "note.txt"), clean);
}

}  // namespace
}  // namespace homvale
