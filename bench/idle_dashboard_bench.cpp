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
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "support/vault_standin.hpp"
#include "support/webdav_server.hpp"
#include "support/webdriver.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using homvale::testing::DrivenProgram;
using homvale::testing::VaultStandin;
using homvale::testing::WebDavServer;

namespace {

template <class F>
bool eventually(F f, int ms = 30000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return f();
}

struct Stat {
    pid_t ppid = -1;
    long long ticks = 0;  // own user + system time, and that of reaped children
    std::string name;
};

bool read_stat(pid_t pid, Stat& out) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    auto open = all.find('('), close = all.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return false;
    out.name = all.substr(open + 1, close - open - 1);
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    std::vector<std::string> f;
    while (rest >> field) f.push_back(field);
    // Fields from the state on: state ppid ... utime(14) stime(15) cutime(16) cstime(17).
    if (f.size() < 15) return false;
    out.ppid = std::stoi(f[1]);
    out.ticks = std::stoll(f[11]) + std::stoll(f[12]) + std::stoll(f[13]) + std::stoll(f[14]);
    return true;
}

// The program and its descendants, with their CPU ticks so far.
std::map<pid_t, Stat> tree_of(pid_t root) {
    std::map<pid_t, Stat> all;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string n = e.path().filename().string();
        if (n.find_first_not_of("0123456789") != std::string::npos) continue;
        Stat s;
        if (read_stat(std::stoi(n), s)) all.emplace(std::stoi(n), s);
    }
    std::map<pid_t, Stat> tree;
    std::set<pid_t> in{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, s] : all)
            if (!in.count(pid) && in.count(s.ppid)) grew = in.insert(pid).second || grew;
    }
    for (pid_t p : in)
        if (all.count(p)) tree.emplace(p, all[p]);
    return tree;
}

// Ticks used since `before` by the processes of `after` (a new process counts from zero).
long long used(const std::map<pid_t, Stat>& before, const std::map<pid_t, Stat>& after) {
    long long n = 0;
    for (const auto& [pid, s] : after) {
        auto it = before.find(pid);
        n += s.ticks - (it == before.end() ? 0 : it->second.ticks);
    }
    return n;
}

double load1() {
    double l = 0;
    std::ifstream("/proc/loadavg") >> l;
    return l;
}

}  // namespace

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

    homvale::testing::TempDir tmp{"homvale-idle-bench"};
    const fs::path home = tmp.path() / "home";
    const fs::path folder = home / "Coffre";
    WebDavServer drive;
    VaultStandin service;
    fs::create_directories(drive.root() / "Documents" / "Factures");
    homvale::testing::write_file(drive.root() / "Documents" / "bienvenue.txt", "Bienvenue.\n");
    homvale::testing::write_file(drive.root() / "Documents" / "Factures" / "eau-2026.pdf", "%PDF-1.4 eau\n");
    drive.fix_ownership();
    service.set_drive_upstream(drive.url());
    fs::create_directories(folder);
    json settings = {{"webdavUrl", service.url()}, {"appUrl", service.url()}, {"deviceName", "poste-banc"}};
    homvale::testing::write_file(home / ".config" / "com.homvale.desktop" / "settings.json", settings.dump(2));
    // The pairing's "browser": fetches the device page, which sends it back to the program.
    homvale::testing::write_file(home / ".local/share/applications/homvale-test-browser.desktop",
                                 "[Desktop Entry]\nType=Application\nName=Navigateur de test\n"
                                 "Exec=curl -s -L -o /dev/null %u\n"
                                 "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
    homvale::testing::write_file(home / ".config/mimeapps.list",
                                 "[Default Applications]\nx-scheme-handler/http=homvale-test-browser.desktop\n"
                                 "x-scheme-handler/https=homvale-test-browser.desktop\n");

    DrivenProgram program(home, DrivenProgram::Launch{binary, {}, /*keychain=*/true});
    auto text_of = [&](const std::string& css) {
        auto r = program.execute(
            "const e = document.querySelector(arguments[0]); return e && e.offsetParent !== null ? e.textContent : null;",
            {css});
        return r.is_string() ? r.get<std::string>() : std::string();
    };
    if (!eventually([&] { return text_of("h1") == "Homvale"; })) {
        std::fprintf(stderr, "no pairing screen\n%s", program.output().c_str());
        return 1;
    }
    program.click_button("Connecter cet ordinateur");
    if (!eventually([&] { return program.invoke("get_session")["ok"]["syncZone"].is_string(); })) {
        std::fprintf(stderr, "no zone after pairing\n%s", program.output().c_str());
        return 1;
    }
    auto chosen = program.invoke("set_sync_root", {{"path", folder.string()}, {"adopt", false}});
    if (!chosen.contains("ok")) {
        std::fprintf(stderr, "set_sync_root: %s\n", chosen.dump().c_str());
        return 1;
    }
    // The page asks for the session again when it reloads.
    program.command("POST", "/refresh");
    if (!eventually([&] { return text_of(".badge") == "À jour" && fs::exists(folder / "bienvenue.txt"); }, 60000)) {
        std::fprintf(stderr, "no dashboard\n%s", program.output().c_str());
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
    const double load_before = load1();
    auto start = tree_of(pid);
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
        auto now = tree_of(pid);
        std::printf("%4d s: %.2f CPU-s in the last %d s (%.2f %% of one core)\n", done,
                    double(used(last, now)) / tick, step, 100.0 * double(used(last, now)) / tick / step);
        std::fflush(stdout);
        last = now;
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = double(used(start, last)) / tick;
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
                {"load_after", load1()},
                {"cores", std::thread::hardware_concurrency()},
                {"style", !style.empty()},
                {"extra_pass_every", every}};
    std::printf("%s\n", out.dump().c_str());
    return 0;
}
