#include "lib/setup_app.hpp"

#include "shell/plugins/process.hpp"
#include "shell/plugins/updater.hpp"

namespace homvale::lib {

Status setup_app(shell::GtkShell& app) {
    // 1, 2. the plugins added at run time
    HV_TRY(app.register_plugin(shell::plugins::updater_plugin()));
    HV_TRY(app.register_plugin(shell::plugins::process_plugin()));
    return {};
}

}  // namespace homvale::lib
