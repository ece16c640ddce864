// A program that waits for Ctrl-C with sigwait (the stand-in) blocks SIGINT and SIGTERM in the
// thread that starts the drive; stopping the drive must still end every Apache process.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/webdav_server.hpp"

namespace homvale::testing {
namespace {

namespace fs = std::filesystem;

int processes_naming(const std::string& text) {
    int n = 0;
    for (auto& e : fs::directory_iterator("/proc")) {
        std::ifstream in(e.path() / "cmdline", std::ios::binary);
        std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmd.find(text) != std::string::npos) ++n;
    }
    return n;
}

TEST(WebDavServerStop, EndsEveryApacheProcessEvenUnderABlockedMask) {
    sigset_t stop, old;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &old), 0);
    std::string dir;
    {
        WebDavServer drive;
        dir = drive.root().parent_path().string();
        EXPECT_GE(processes_naming(dir), 1);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(processes_naming(dir), 0) << "an Apache process outlived its drive";
}

}  // namespace
}  // namespace homvale::testing
