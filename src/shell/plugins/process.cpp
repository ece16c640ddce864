/*
 * Keeps the running program's file and arguments, read once from /proc under a mutex and cached,
 * and restarts the program by exec'ing that file with those arguments. The plugin takes this
 * reading at init, so it happens before any update replaces the file. Its only page command is
 * "restart", which is answered only when the exec fails, because a successful exec never returns.
 */
#include "shell/plugins/process.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "shell/gtk_shell.hpp"
#include "shell/plugins/log.hpp"

namespace homvale::shell::plugins {

namespace {

struct Program {
    std::filesystem::path path;
    std::vector<std::string> args;  // without argv[0]
};

std::mutex g_mu;
std::optional<Program> g_program;

Program read_program() {
    Program p;
    std::error_code ec;
    // The error is swallowed: the path stays empty, and restart_program then refuses with its own
    // message.
    p.path = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    // cmdline holds NUL-terminated arguments and the first one, argv[0], is skipped, so
    // "prog\0-v\0" gives args {"-v"}.
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t pos = 0;
    bool first = true;
    while (pos < all.size()) {
        auto end = all.find('\0', pos);
        if (end == std::string::npos) end = all.size();
        if (!first) p.args.push_back(all.substr(pos, end - pos));
        first = false;
        pos = end + 1;
    }
    return p;
}

Program noted() {
    std::lock_guard<std::mutex> g(g_mu);
    if (!g_program) g_program = read_program();
    // Returned by value, so callers never hold a reference into the cache that the mutex guards.
    return *g_program;
}

class Process final : public Plugin {
public:
    std::string name() const override { return "process"; }
    Status init(GtkShell&) override {
        remember_program();
        return {};
    }
    bool handle(GtkShell&, PluginCall& call) override {
        if (call.command != "restart") return false;  // "exit" is not granted to the page
        auto st = restart_program();
        call.reply.refuse(st ? std::string("restart failed") : st.error().message());
        return true;
    }
};

}  // namespace

void remember_program() { (void)noted(); }

std::filesystem::path program_path() { return noted().path; }

Status restart_program() {
    Program p = noted();
    if (p.path.empty()) return AppError::other("redémarrage : programme introuvable");
    log::info(log::kShell, "redémarrage de Homvale");
    // Buffered output would be lost with the old image, so every stdio stream is flushed before
    // the exec.
    std::fflush(nullptr);
    // The same file starts over (the new one after an update): its bus name goes with the old
    // image, so the new one is again the primary instance.
    std::string path = p.path.string();
    std::vector<char*> argv{path.data()};
    for (auto& a : p.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    return AppError::other(fmt::format("redémarrage : {}", std::strerror(errno)));
}

std::unique_ptr<Plugin> process_plugin() { return std::make_unique<Process>(); }

}  // namespace homvale::shell::plugins
