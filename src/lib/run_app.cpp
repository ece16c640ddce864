#include "lib/run_app.hpp"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "commands/dispatch.hpp"
#include "lib/setup_app.hpp"
#include "lib/window_events.hpp"
#include "shell/config.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/paths.hpp"
#include "shell/plugins/dialog.hpp"
#include "shell/plugins/log_plugin.hpp"
#include "shell/plugins/notification_plugin.hpp"
#include "shell/plugins/opener.hpp"
#include "sync/stop.hpp"

namespace homvale::lib {

namespace {

constexpr std::size_t kConfigStack = 8 * 1024 * 1024;

struct ConfigJob {
    std::optional<shell::ShellConfig> config;
    bool failed = false;
};

void* build_config_thread(void* arg) {
    auto* job = static_cast<ConfigJob*>(arg);
    try {
        job->config = shell::build_shell_config(shell::embedded_page_assets());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "building the shell configuration failed during its creation: %s\n", e.what());
        job->failed = true;
    }
    return nullptr;
}

// Our own switches; everything else on the command line is ignored.
bool automation_requested(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--automation") return true;
    const char* env = std::getenv("HOMVALE_AUTOMATION");
    return env && std::string_view(env) == "1";
}

}  // namespace

int run_app(int argc, char** argv, const StartOptions& start) {
    // A reader of standard output that went away (a closed launcher, `| head`) must not end the
    // program: the write fails instead, and the log gives that output up.
    std::signal(SIGPIPE, SIG_IGN);
    // 1. the builder, its plugins and hooks (registration only records them)
    log::LogSettings log_settings;
    log_settings.directory = shell::app_log_dir();
    shell::Builder builder;
    builder.plugin(shell::plugins::log_plugin(log_settings))
        .plugin(shell::plugins::opener_plugin())
        .plugin(shell::plugins::dialog_plugin())
        .plugin(shell::plugins::notification_plugin())
        .setup([start](shell::GtkShell& app) { return setup_app(app, start.sync_timing, start.updater); })
        .on_window_event(on_window_event)
        .invoke_handler(commands::command_dispatch);

    // 2. the configuration, on a thread of its own with an 8 MiB stack
    ConfigJob job;
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kConfigStack) != 0 ||
        pthread_create(&thread, &attr, build_config_thread, &job) != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        return 101;
    }
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    if (job.failed || !job.config) return 101;

    // 3. build: the plugins initialise in order; the log plugin opens homvale.log
    shell::RunOptions options;
    options.automation = automation_requested(argc, argv);
    auto shell = builder.build(std::move(*job.config), options);
    if (!shell) {
        std::fprintf(stderr, "erreur au lancement de Homvale: %s\n", shell.error().message().c_str());
        return 1;
    }
    if ((*shell)->hands_over()) return (*shell)->run();
    log::info(log::kShell, fmt::format("Homvale {} démarré", (*shell)->config().version));
    // 4. run: the window, then the setup hook, then the event loop until exit()
    int status = (*shell)->run();
    // 5. a pass under way stops at its next step with its rows committed
    state::StateDbHandle db;
    try {
        db = app::state_db_handle(*app::app_state(**shell));
    } catch (const std::exception&) {
        // Setup never registered the state: no pass ran.
    }
    sync::stop_passes_for_exit(db);
    // The sync loop and other detached tasks still use the shell and its managed state: the
    // shell is not torn down under them; the process ends right after (main ends with _exit).
    (void)(*shell).release();
    return status;
}

}  // namespace homvale::lib
