/*
 * Gathers CPU time and memory for a process and everything below it by scanning /proc.
 * process_tree parses the stat file of each all-digit /proc entry into a map keyed by pid. It then
 * grows a set from the root by adding processes whose parent is already in it, until a pass adds
 * none, and reads memory from status only for those members. ticks_used subtracts two such
 * snapshots, and load_average_1 reads the first value of /proc/loadavg.
 */
#include "support/process_usage.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace homvale::testing {

namespace fs = std::filesystem;

namespace {

bool read_stat(pid_t pid, ProcessUsage& out) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    // The command name is wrapped in parentheses and may itself hold spaces or ')', so the last
    // ')' closes it.
    auto open = all.find('('), close = all.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return false;
    out.name = all.substr(open + 1, close - open - 1);
    // Skipping ") " makes f[0] the state, so f[i] is stat field i + 3: f[1] is the ppid (field 4),
    // and f[11] to f[14] are fields 14 to 17.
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

void read_memory(pid_t pid, ProcessUsage& out) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long long kib = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        // Lines without a number after the key, such as Name:, are skipped; values stay in the kB
        // units the file prints.
        if (!(l >> key >> kib)) continue;
        if (key == "VmRSS:") out.rss_kib = kib;
        else if (key == "VmHWM:") out.peak_kib = kib;
    }
}

}  // namespace

std::map<pid_t, ProcessUsage> process_tree(pid_t root) {
    std::map<pid_t, ProcessUsage> all;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string n = e.path().filename().string();
        // Only all-digit names are processes; entries such as self are passed over.
        if (n.find_first_not_of("0123456789") != std::string::npos) continue;
        ProcessUsage s;
        // A process that ends between listing and reading yields no parenthesised name and is left
        // out.
        if (read_stat(std::stoi(n), s)) all.emplace(std::stoi(n), s);
    }
    std::set<pid_t> in{root};
    // The map is walked in pid order, so a child with a lower pid than its parent joins a pass
    // later: root 10, child 50 and grandchild 30 take two passes that add and a third that adds
    // nothing.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, s] : all)
            if (!in.count(pid) && in.count(s.ppid)) grew = in.insert(pid).second || grew;
    }
    std::map<pid_t, ProcessUsage> tree;
    for (pid_t p : in) {
        auto it = all.find(p);
        // A pid in the set without a stat entry, such as a root that has already ended, is
        // skipped.
        if (it == all.end()) continue;
        read_memory(p, it->second);
        tree.emplace(p, it->second);
    }
    return tree;
}

long long ticks_used(const std::map<pid_t, ProcessUsage>& before, const std::map<pid_t, ProcessUsage>& after,
                     pid_t pid, bool only) {
    long long n = 0;
    for (const auto& [p, s] : after) {
        // With only, this keeps just pid; without it, it keeps every other process. The -1 from
        // the short overload matches none, so all processes count.
        if ((p == pid) != only) continue;
        auto it = before.find(p);
        // A process missing from before counts its full ticks: 100 before and 130 after adds 30,
        // and a new process at 20 adds 20. Processes gone from after add nothing.
        n += s.ticks - (it == before.end() ? 0 : it->second.ticks);
    }
    return n;
}

long long ticks_used(const std::map<pid_t, ProcessUsage>& before, const std::map<pid_t, ProcessUsage>& after) {
    return ticks_used(before, after, -1, false);
}

double load_average_1() {
    double l = 0;
    // If the file cannot be read, l keeps 0.
    std::ifstream("/proc/loadavg") >> l;
    return l;
}

}  // namespace homvale::testing
