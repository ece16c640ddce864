// Programs the opener starts for the user, through the system's real default handlers: a probe
// registered as the default application for folders and text files reports its signal state.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "shell/plugins/opener.hpp"
#include "support/temp_dir.hpp"

namespace homvale {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The file's content once it holds `bytes` bytes, or as it is after 20 seconds.
std::string wait_for(const fs::path& file, std::size_t bytes) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((!fs::exists(file) || fs::file_size(file) < bytes) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // nothing more may come
    return fs::exists(file) ? read_file(file) : std::string("no report");
}

TEST(OpenerLaunch, ProgramsStartWithDefaultSignalsAndAnEmptyMask) {
    // Before GIO reads the application folders: the probe is the default for both types. It is
    // grep itself (a shell would clear its mask on start): it prints the signal lines of its
    // own status to the standard output it was given, then looks in the opened item.
    testing::ScopedHome home;
    write_file(home.home() / ".local/share/applications/homvale-probe.desktop",
               "[Desktop Entry]\nType=Application\nName=Sonde\n"
               "Exec=/usr/bin/grep -h -e ^SigBlk: -e ^SigIgn: /proc/self/status %f\n"
               "MimeType=inode/directory;text/plain;\nNoDisplay=true\n");
    write_file(home.home() / ".config/mimeapps.list",
               "[Default Applications]\ninode/directory=homvale-probe.desktop\ntext/plain=homvale-probe.desktop\n");
    const fs::path folder = home.home() / "Coffre";
    fs::create_directories(folder);
    write_file(home.home() / "note.txt", "rien\n");
    const fs::path report = home.home() / "report.txt";

    // As in the program: SIGPIPE ignored, here another signal too, and one blocked on the
    // calling thread. The started programs write to the report.
    auto previous_pipe = std::signal(SIGPIPE, SIG_IGN);
    auto previous_usr2 = std::signal(SIGUSR2, SIG_IGN);
    sigset_t blocked, before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
    int out = ::open(report.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    std::fflush(stdout);
    int saved_stdout = ::dup(1);
    ::dup2(out, 1);
    Status opened_folder = shell::plugins::open_with_default(folder.string());
    Status opened_file = shell::plugins::open_with_default((home.home() / "note.txt").string());
    ::dup2(saved_stdout, 1);
    ::close(saved_stdout);
    ::close(out);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    std::signal(SIGUSR2, previous_usr2);
    std::signal(SIGPIPE, previous_pipe);
    ASSERT_TRUE(opened_folder.ok()) << opened_folder.error().message();
    ASSERT_TRUE(opened_file.ok()) << opened_file.error().message();

    const std::string clean = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";
    EXPECT_EQ(wait_for(report, 2 * clean.size()), clean + clean);
}

}  // namespace
}  // namespace homvale
