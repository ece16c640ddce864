// CPU of an idle dashboard in the real window: the program paired with the stand-in vault in
// front of the Apache drive, a folder chosen, the dashboard shown, and then nothing but the
// periodic pass every minute. Counts the program and every process below it (the web view's
// processes) from /proc, over the whole run and per interval. Run under a virtual display and
// a session bus (scripts/bench-idle-dashboard does).
//
//   idle_dashboard_bench [--seconds N=300] [--interval N=30] [--every N] [--screenshot FILE]
//                        [--program PATH] [--style FILE]
//
// --every starts a pass (sync_now) every N seconds on top of the periodic one, for more passes
// in a shorter run;
// --screenshot saves the dashboard as the count begins (PNG); --program runs another build of the program (an older one, to compare); --style adds the file's CSS to the page before measuring (to compare a change of look
// without a build). Prints one JSON line at the end.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/dashboard_rig.hpp"
#include "support/process_usage.hpp"
#include "support/webdriver.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using homvale::testing::DrivenProgram;
using homvale::testing::load_average_1;
using homvale::testing::process_tree;
using homvale::testing::ticks_used;

int main(int argc, char** argv) {
    int seconds = 300, interval = 30, every = 0;
    std::string style;
    fs::path binary, screenshot;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
        else if (a == "--interval" && i + 1 < argc) interval = std::atoi(argv[++i]);
        else if (a == "--every" && i + 1 < argc) every = std::atoi(argv[++i]);
        else if (a == "--screenshot" && i + 1 < argc) screenshot = argv[++i];
        else if (a == "--program" && i + 1 < argc) binary = argv[++i];
        else if (a == "--style" && i + 1 < argc) {
            std::ifstream in(argv[++i]);
            style.assign(std::istreambuf_iterator<char>(in), {});
        } else {
            std::fprintf(stderr, "usage: %s [--seconds N] [--interval N] [--every N] [--screenshot FILE] [--program PATH] [--style FILE]\n", argv[0]);
            return 2;
        }
    }
    if (seconds <= 0 || interval <= 0) return 2;

    homvale::testing::DashboardRig rig("homvale-idle-bench");
    DrivenProgram program(rig.home(), DrivenProgram::Launch{binary, {}, /*keychain=*/true});
    if (std::string failed = rig.pair(program); !failed.empty()) {
        std::fprintf(stderr, "%s\n", failed.c_str());
        return 1;
    }
    if (!style.empty()) {
        program.execute("const s = document.createElement('style'); s.textContent = arguments[0];"
                        "document.head.append(s);",
                        {style});
    }
    // The first pass's transfers and the page's start settle before the count begins.
    std::this_thread::sleep_for(std::chrono::seconds(10));

    if (!screenshot.empty()) std::ofstream(screenshot, std::ios::binary) << program.screenshot_png();

    const pid_t pid = program.program_pid();
    const long tick = sysconf(_SC_CLK_TCK);
    const double load_before = load_average_1();
    auto start = process_tree(pid);
    auto last = start;
    auto t0 = std::chrono::steady_clock::now();
    std::printf("processes counted:");
    for (const auto& [p, s] : start) std::printf(" %s(%d)", s.name.c_str(), p);
    std::printf("\n");
    for (int done = 0; done < seconds;) {
        int step = std::min(interval, seconds - done);
        if (every > 0) {
            for (int waited = 0; waited < step;) {
                int nap = std::min(every, step - waited);
                std::this_thread::sleep_for(std::chrono::seconds(nap));
                waited += nap;
                if (waited % every == 0) program.invoke("sync_now");
            }
        } else {
            std::this_thread::sleep_for(std::chrono::seconds(step));
        }
        done += step;
        auto now = process_tree(pid);
        std::printf("%4d s: %.2f CPU-s in the last %d s (%.2f %% of one core)\n", done,
                    double(ticks_used(last, now)) / tick, step, 100.0 * double(ticks_used(last, now)) / tick / step);
        std::fflush(stdout);
        last = now;
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = double(ticks_used(start, last)) / tick;
    json by_process = json::object();
    for (const auto& [p, s] : last) {
        auto it = start.find(p);
        double n = double(s.ticks - (it == start.end() ? 0 : it->second.ticks)) / tick;
        by_process[s.name] = by_process.value(s.name, 0.0) + n;
    }
    json out = {{"bench", "idle_dashboard"},
                {"seconds", wall},
                {"cpu_seconds", cpu},
                {"percent_of_one_core", 100.0 * cpu / wall},
                {"cpu_seconds_by_process", by_process},
                {"load_before", load_before},
                {"load_after", load_average_1()},
                {"cores", std::thread::hardware_concurrency()},
                {"style", !style.empty()},
                {"extra_pass_every", every}};
    std::printf("%s\n", out.dump().c_str());
    return 0;
}
