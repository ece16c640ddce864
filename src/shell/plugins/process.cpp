#include "shell/plugins/process.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "shell/gtk_shell.hpp"
#include "shell/plugins/log.hpp"

namespace homvale::shell::plugins {

namespace {

class Process final : public Plugin {
public:
    std::string name() const override { return "process"; }
    bool handle(GtkShell&, PluginCall& call) override {
        if (call.command != "restart") return false;  // "exit" is not granted to the page
        auto st = restart_program();
        call.reply.refuse(st ? std::string("restart failed") : st.error().message());
        return true;
    }
};

}  // namespace

Status restart_program() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return AppError::other(fmt::format("redémarrage : {}", ec.message()));
    log::info(log::kShell, "redémarrage de Homvale");
    std::fflush(nullptr);
    // The same process image starts over: its bus name goes with the old image, so the new one
    // is again the primary instance.
    std::string path = self.string();
    char* argv[] = {path.data(), nullptr};
    ::execv(path.c_str(), argv);
    return AppError::other(fmt::format("redémarrage : {}", std::strerror(errno)));
}

std::unique_ptr<Plugin> process_plugin() { return std::make_unique<Process>(); }

}  // namespace homvale::shell::plugins
