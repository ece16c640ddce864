// CPU and memory of the dashboard in the real window while passes run without pause, beside the
// idle dashboard's in the same run: the program paired with the stand-in vault in front of the
// Apache drive (paired once through the page under the driver, then started again as a user
// starts it, without the automation mode, which changes what the web view costs), then counted
// first idle (the periodic pass only) and then while the drive and the local folder receive
// changes in waves: files from a few KB to 5 MB, new, edited, moved and deleted. Counts the
// program and, apart, every process below it (the web view's), per interval, with their peak
// memory. Run under a virtual display and a session bus (scripts/bench-busy-dashboard does).
//
//   busy_dashboard_bench [--idle N=120] [--busy N=300] [--interval N=60] [--program PATH]
//
// --program runs another build of the program (an older one, to compare). Prints one JSON line
// at the end.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/dashboard_rig.hpp"
#include "support/eventually.hpp"
#include "support/process_usage.hpp"
#include "support/webdriver.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using homvale::testing::DashboardRig;
using homvale::testing::DrivenProgram;
using homvale::testing::eventually;
using homvale::testing::load_average_1;
using homvale::testing::process_tree;
using homvale::testing::ProcessUsage;
using homvale::testing::StartedProgram;
using homvale::testing::ticks_used;

namespace {

using Tree = std::map<pid_t, ProcessUsage>;

// One side's changes: files of its own in a folder of its own (the other side only receives
// them, so no change of one side meets a change of the other), written elsewhere on the same
// file system and renamed into place, as an editor saves, so that a pass never reads half a file.
class Churn {
public:
    Churn(fs::path dir, fs::path staging, std::uint64_t seed) : dir_(std::move(dir)), staging_(std::move(staging)), rng_(seed) {
        fs::create_directories(dir_ / "rangés");
        fs::create_directories(staging_);
    }

    // A wave: a few new files, a few edited, one moved, one or more deleted.
    void wave() {
        for (int i = pick(2, 4); i > 0; --i) {
            std::string name = "f" + std::to_string(next_++) + extension();
            put(dir_ / name);
            files_.push_back(name);
        }
        for (int i = pick(1, 2); i > 0 && !files_.empty(); --i) put(dir_ / files_[pick(0, int(files_.size()) - 1)]);
        if (!files_.empty()) {
            std::size_t k = pick(0, int(files_.size()) - 1);
            std::string to = (pick(0, 1) ? "rangés/" : "") + ("m" + std::to_string(next_++) + extension());
            std::error_code ec;
            fs::rename(dir_ / files_[k], dir_ / to, ec);
            if (!ec) files_[k] = to;
        }
        // The folder stays about the same size however long the run.
        for (int keep = files_.size() > 24 ? 3 : 1; keep > 0 && !files_.empty(); --keep) {
            std::size_t k = pick(0, int(files_.size()) - 1);
            std::error_code ec;
            fs::remove(dir_ / files_[k], ec);
            files_.erase(files_.begin() + long(k));
            ++deleted_;
        }
    }

    std::uint64_t bytes() const { return bytes_; }
    int written() const { return written_; }
    int deleted() const { return deleted_; }
    const std::vector<std::string>& files() const { return files_; }

private:
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    std::string extension() {
        static const char* kinds[] = {".pdf", ".jpg", ".odt", ".txt", ".png"};
        return kinds[pick(0, 4)];
    }

    // A few KB to 5 MB: a third small, a third around a megabyte, a third of several; the
    // transfers of megabytes are what sends a hundred progress records a file.
    std::size_t size() {
        switch (pick(0, 2)) {
            case 0: return std::size_t(pick(4, 64)) << 10;
            case 1: return std::size_t(pick(256, 1536)) << 10;
            default: return std::size_t(pick(2048, 5120)) << 10;
        }
    }

    void put(const fs::path& target) {
        std::vector<std::uint64_t> words((size() + 7) / 8);
        for (auto& w : words) w = rng_();
        fs::path staged = staging_ / target.filename();
        {
            std::ofstream out(staged, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(words.data()), std::streamsize(words.size() * 8));
        }
        std::error_code ec;
        fs::rename(staged, target, ec);
        if (!ec) {
            bytes_ += words.size() * 8;
            ++written_;
        }
    }

    fs::path dir_, staging_;
    std::mt19937_64 rng_;
    std::vector<std::string> files_;
    int next_ = 0;
    int written_ = 0;
    int deleted_ = 0;
    std::uint64_t bytes_ = 0;
};

// One phase's figures: CPU of the program and of the web view's processes, and their peak
// resident memory, sampled every second.
struct Phase {
    std::string name;
    double seconds = 0;
    double program_cpu = 0, web_cpu = 0;  // CPU-seconds
    long long program_peak_kib = 0, web_peak_kib = 0;
    json minutes = json::array();
    json web_by_process = json::object();

    json to_json() const {
        return {{"seconds", seconds},
                {"program_cpu_seconds", program_cpu},
                {"program_percent_of_one_core", 100.0 * program_cpu / seconds},
                {"web_view_cpu_seconds", web_cpu},
                {"web_view_percent_of_one_core", 100.0 * web_cpu / seconds},
                {"web_view_cpu_seconds_by_process", web_by_process},
                {"program_peak_rss_mib", double(program_peak_kib) / 1024},
                {"web_view_peak_rss_mib", double(web_peak_kib) / 1024},
                {"intervals", minutes}};
    }
};

long long web_rss_kib(const Tree& tree, pid_t program) {
    long long n = 0;
    for (const auto& [p, s] : tree)
        if (p != program) n += s.rss_kib;
    return n;
}

Phase measure(const std::string& name, pid_t pid, int seconds, int interval) {
    const long tick = sysconf(_SC_CLK_TCK);
    Phase phase{name};
    const Tree start = process_tree(pid);
    Tree last = start, now = start;
    auto t0 = std::chrono::steady_clock::now();
    auto mark = t0;
    std::printf("%s: processes counted:", name.c_str());
    for (const auto& [p, s] : start) std::printf(" %s(%d)", s.name.c_str(), p);
    std::printf("\n");
    for (int done = 0; done < seconds;) {
        int step = std::min(interval, seconds - done);
        for (int i = 0; i < step; ++i) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            now = process_tree(pid);
            if (auto it = now.find(pid); it != now.end())
                phase.program_peak_kib = std::max(phase.program_peak_kib, it->second.rss_kib);
            phase.web_peak_kib = std::max(phase.web_peak_kib, web_rss_kib(now, pid));
        }
        done += step;
        auto t = std::chrono::steady_clock::now();
        double wall = std::chrono::duration<double>(t - mark).count();
        mark = t;
        double program = double(ticks_used(last, now, pid, true)) / tick;
        double web = double(ticks_used(last, now, pid, false)) / tick;
        std::printf("%s %4d s: program %.2f CPU-s (%.1f %%), web view %.2f CPU-s (%.1f %%), web view %.0f MiB, load %.1f\n",
                    name.c_str(), done, program, 100 * program / wall, web, 100 * web / wall,
                    double(web_rss_kib(now, pid)) / 1024, load_average_1());
        std::fflush(stdout);
        phase.minutes.push_back({{"seconds", wall},
                                 {"program_percent_of_one_core", 100 * program / wall},
                                 {"web_view_percent_of_one_core", 100 * web / wall},
                                 {"web_view_rss_mib", double(web_rss_kib(now, pid)) / 1024},
                                 {"load", load_average_1()}});
        last = now;
    }
    phase.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    phase.program_cpu = double(ticks_used(start, last, pid, true)) / tick;
    phase.web_cpu = double(ticks_used(start, last, pid, false)) / tick;
    for (const auto& [p, s] : last) {
        if (p == pid) continue;
        auto it = start.find(p);
        phase.web_by_process[s.name] =
            phase.web_by_process.value(s.name, 0.0) + double(s.ticks - (it == start.end() ? 0 : it->second.ticks)) / tick;
    }
    return phase;
}

// How many of the files a side made are on the other side now.
int arrived(const Churn& churn, const fs::path& other) {
    int n = 0;
    for (const auto& f : churn.files()) n += fs::exists(other / f) ? 1 : 0;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    int idle = 120, busy = 300, interval = 60;
    fs::path binary;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--idle" && i + 1 < argc) idle = std::atoi(argv[++i]);
        else if (a == "--busy" && i + 1 < argc) busy = std::atoi(argv[++i]);
        else if (a == "--interval" && i + 1 < argc) interval = std::atoi(argv[++i]);
        else if (a == "--program" && i + 1 < argc) binary = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--idle N] [--busy N] [--interval N] [--program PATH]\n", argv[0]);
            return 2;
        }
    }
    if (idle <= 0 || busy <= 0 || interval <= 0) return 2;

    DashboardRig rig("homvale-busy-bench");
    {
        DrivenProgram paired(rig.home(), DrivenProgram::Launch{binary, {}, /*keychain=*/true});
        if (std::string failed = rig.pair(paired); !failed.empty()) {
            std::fprintf(stderr, "%s\n", failed.c_str());
            return 1;
        }
    }
    // Arrives with the first pass of the program started again: it runs paired, on its folder.
    homvale::testing::write_file(rig.zone() / "depart.txt", "Départ.\n");
    rig.drive().fix_ownership();
    StartedProgram program(rig.home(), DrivenProgram::Launch{binary, {}, /*keychain=*/true});
    pid_t pid = -1;
    bool web_view = eventually(
        [&] {
            pid = program.program_pid();
            if (pid <= 0) return false;
            for (const auto& [p, s] : process_tree(pid))
                if (s.name.rfind("WebKitWebProces", 0) == 0) return true;
            return false;
        },
        30000, 200);
    if (!web_view || !eventually([&] { return fs::exists(rig.folder() / "depart.txt"); }, 120000, 200)) {
        std::fprintf(stderr, "the program started again did not sync (web view: %d)\n%s", int(web_view),
                     program.output().c_str());
        return 1;
    }
    // The first pass's transfers and the page's start settle before the count begins.
    std::this_thread::sleep_for(std::chrono::seconds(10));

    const double load_before = load_average_1();
    Phase quiet = measure("idle", pid, idle, interval);

    Churn here(rig.folder() / "ici", rig.home() / "staging", 1);
    Churn there(rig.zone() / "distant", rig.drive().root().parent_path() / "staging", 2);
    std::atomic<bool> stop{false};
    int waves = 0;
    std::thread changes([&] {
        std::mt19937 rng(3);
        while (!stop) {
            (waves % 2 ? there : here).wave();
            if (waves % 2) rig.drive().fix_ownership();
            ++waves;
            // A wave every 2 to 6 seconds: the next pass starts as the last one ends.
            for (int ms = std::uniform_int_distribution<int>(2000, 6000)(rng); ms > 0 && !stop; ms -= 100)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    Phase working = measure("busy", pid, busy, interval);
    stop = true;
    changes.join();

    json out = {{"bench", "busy_dashboard"},
                {"idle", quiet.to_json()},
                {"busy", working.to_json()},
                {"waves", waves},
                {"files_written", here.written() + there.written()},
                {"files_deleted", here.deleted() + there.deleted()},
                {"mib_written", double(here.bytes() + there.bytes()) / (1 << 20)},
                // Of the files each side holds at the end, how many the other side has already.
                {"local_files_on_drive", json::array({arrived(here, rig.zone() / "ici"), here.files().size()})},
                {"drive_files_in_folder", json::array({arrived(there, rig.folder() / "distant"), there.files().size()})},
                {"web_view_peak_over_idle_mib", double(working.web_peak_kib - quiet.web_peak_kib) / 1024},
                {"load_before", load_before},
                {"load_after", load_average_1()},
                {"cores", std::thread::hardware_concurrency()}};
    std::printf("%s\n", out.dump().c_str());
    return 0;
}
