/*
 * Wraps the log facade as the plugin named log. Its stored settings install the facade when the
 * shell calls init, and the page's log command writes its message under the target "webview" at a
 * level mapped from the page's numbers.
 */
#include "shell/plugins/log_plugin.hpp"

#include "shell/gtk_shell.hpp"

namespace homvale::shell::plugins {

namespace {

class LogPlugin final : public Plugin {
public:
    explicit LogPlugin(log::LogSettings s) : settings_(std::move(s)) {}
    std::string name() const override { return "log"; }
    Status init(GtkShell&) override { return log::init(settings_); }
    bool handle(GtkShell&, PluginCall& call) override {
        if (call.command != "log") return false;
        auto message = plugin_string_arg(call, "message");
        // plugin_string_arg has already answered the call when the message is missing.
        if (!message) return true;
        // 1 trace, 2 debug, 3 info, 4 warn, 5 error.
        int level = call.args.value("level", 3);
        // The page counts up from trace while log::Level counts up from Error, so the number is
        // mapped, not cast: 7 gives Error and 0 gives Trace.
        log::Level l = level >= 5 ? log::Level::Error
                       : level == 4 ? log::Level::Warn
                       : level == 3 ? log::Level::Info
                       : level == 2 ? log::Level::Debug
                                    : log::Level::Trace;
        if (log::enabled(l)) log::write(l, "webview", *message);
        call.reply.null();
        return true;
    }

private:
    log::LogSettings settings_;
};

}  // namespace

std::unique_ptr<Plugin> log_plugin(log::LogSettings settings) { return std::make_unique<LogPlugin>(std::move(settings)); }

}  // namespace homvale::shell::plugins
