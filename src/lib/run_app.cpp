#include "lib/run_app.hpp"

#include <cstdio>

#include "shell/paths.hpp"
#include "shell/plugins/log.hpp"

namespace homvale::lib {

int run_app(int /*argc*/, char** /*argv*/) {
    log::LogSettings settings;
    settings.directory = shell::app_log_dir();
    if (auto st = log::init(settings); !st) {
        std::fprintf(stderr, "erreur au lancement de Homvale: %s\n", st.error().message().c_str());
        return 1;
    }
    log::info(log::kShell, "Homvale " HOMVALE_VERSION " démarré");
    return 0;
}

}  // namespace homvale::lib
