// Launch to first frame of the real program on a virtual display: for each run, the time from
// launch to the window's mapping and to the page's card on screen, with the machine's load.
// Each run has a display and a session bus of its own; run inside scripts/test-session (a
// throw-away HOME). Usage: first_frame_bench [runs] [program]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdlib.h>
#include <fstream>
#include <string>
#include <vector>

#include "support/launch_watch.hpp"
#include "support/temp_dir.hpp"
#include "support/tray_host.hpp"

namespace {

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = std::max(2, argc > 1 ? std::atoi(argv[1]) : 6);
    homvale::testing::LaunchWatch watch;
    if (argc > 2) watch.binary = argv[2];
    // One shader cache for all runs, as a user's cache folder keeps it from one launch to the
    // next: the first run starts with it empty (a first launch), the others find it filled.
    homvale::testing::TempDir cache("homvale-bench-shaders");
    ::setenv("MESA_SHADER_CACHE_DIR", cache.path().c_str(), 1);
    std::vector<double> shown, painted;
    std::printf("run  shown (s)  card (s)  load (1, 5, 15 min)\n");
    for (int i = 0; i < runs; ++i) {
        homvale::testing::ScopedHome home;
        homvale::testing::PrivateSessionBus bus;
        homvale::testing::PrivateDisplay display;
        auto t = homvale::testing::watch_launch(watch);
        std::printf("%3d  %9.3f  %8.3f  %s   %s\n", i + 1, t.shown, t.painted, load_average().c_str(),
                    t.describe().c_str());
        if (i == 0) continue;  // the first launch, reported apart
        if (t.shown >= 0) shown.push_back(t.shown);
        if (t.painted >= 0) painted.push_back(t.painted);
    }
    std::printf("runs 2 to %d (shader cache filled by run 1):\n", runs);
    auto [pmin, pmax] = std::minmax_element(painted.begin(), painted.end());
    std::printf("median: shown %.3f s, card %.3f s; card min %.3f s, max %.3f s; %zu of %d runs painted\n",
                median(shown), median(painted), painted.empty() ? -1.0 : *pmin, painted.empty() ? -1.0 : *pmax,
                painted.size(), runs - 1);
    return painted.size() == static_cast<std::size_t>(runs - 1) ? 0 : 1;
}
