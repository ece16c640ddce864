// The window's first frame, as the user sees it on the display: started the way a launcher
// starts it, the window shows the page's colours from its first frame and never a light fill,
// and it still shows when the page cannot paint.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "support/launch_watch.hpp"
#include "support/temp_dir.hpp"
#include "support/tray_host.hpp"

namespace homvale {
namespace {

using testing::Look;
using testing::LaunchTimeline;
using testing::LaunchWatch;

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

struct FirstFrame : ::testing::Test {
    testing::ScopedHome home;
    testing::PrivateSessionBus bus;
    testing::PrivateDisplay display;
};

TEST_F(FirstFrame, WindowNeverShowsALightFillBeforeThePage) {
    LaunchTimeline t = testing::watch_launch();
    std::printf("first frame: %s (load %s)\n", t.describe().c_str(), load_average().c_str());
    ASSERT_GE(t.shown, 0) << t.describe();
    ASSERT_GE(t.painted, 0) << t.describe();
    EXPECT_EQ(std::count(t.looks.begin(), t.looks.end(), Look::Light), 0) << t.describe();
}

TEST_F(FirstFrame, WindowShowsAnywayWhenThePageCannotPaint) {
    // The page's process is held stopped from its start: the window must not wait for it.
    std::set<pid_t> held;
    LaunchWatch watch;
    watch.limit = std::chrono::seconds(20);
    watch.after_shown = std::chrono::seconds(3);
    watch.until_shown = [&](pid_t program) {
        for (pid_t p : testing::children_named(program, "WebKitWebProces"))
            if (held.insert(p).second) ::kill(p, SIGSTOP);
    };
    bool still_held = false;
    watch.at_end = [&](pid_t) {
        still_held = !held.empty();
        for (pid_t p : held) ::kill(p, SIGCONT);
    };
    LaunchTimeline t = testing::watch_launch(watch);
    ASSERT_FALSE(held.empty()) << "the page's process was never seen";
    EXPECT_TRUE(still_held);
    EXPECT_GE(t.shown, 0) << t.describe();
    EXPECT_LT(t.painted, 0) << "the card painted while its process was stopped: " << t.describe();
    EXPECT_EQ(std::count(t.looks.begin(), t.looks.end(), Look::Light), 0) << t.describe();
}

}  // namespace
}  // namespace homvale
