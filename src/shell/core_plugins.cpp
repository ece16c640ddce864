// The shell's own namespaces, served as plugins named without the "core:" prefix. Commands that
// the program does not implement answer "Command {} not found".
#include <fmt/format.h>
#include <gtk/gtk.h>

#include "shell/gtk_shell.hpp"

namespace homvale::shell {

namespace {

// Maps the page's directory names to BaseDir. "audio" and "music" both give Music, and any other
// name gives none, so the caller refuses it.
std::optional<BaseDir> base_dir_named(std::string_view n) {
    if (n == "home") return BaseDir::Home;
    if (n == "config") return BaseDir::Config;
    if (n == "data") return BaseDir::Data;
    if (n == "cache") return BaseDir::Cache;
    if (n == "log") return BaseDir::Log;
    if (n == "download") return BaseDir::Download;
    if (n == "document") return BaseDir::Document;
    if (n == "desktop") return BaseDir::Desktop;
    if (n == "picture") return BaseDir::Picture;
    if (n == "audio" || n == "music") return BaseDir::Music;
    if (n == "video") return BaseDir::Video;
    return std::nullopt;
}

// One instance serves one core namespace, chosen by the name given at construction. A false return
// leaves the call unanswered, and the shell then refuses it as a command not found.
class CorePlugin final : public Plugin {
public:
    explicit CorePlugin(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }

    bool handle(GtkShell& shell, PluginCall& call) override {
        if (name_ == "app") return app(shell, call);
        if (name_ == "event") return event(shell, call);
        if (name_ == "path") return path(shell, call);
        if (name_ == "window") return window(shell, call);
        // In the "resources" namespace only "close" is served.
        if (name_ == "resources" && call.command == "close") {
            call.reply.null();  // the shell keeps no page resources
            return true;
        }
        return false;
    }

private:
    // The answers come from the shell's configuration. toolkit_version reports the HOMVALE_VERSION
    // macro, and multiple windows are reported unsupported.
    bool app(GtkShell& shell, PluginCall& call) {
        const auto& c = shell.config();
        if (call.command == "version") call.reply.value(nlohmann::json(c.version));
        else if (call.command == "name") call.reply.value(nlohmann::json(c.product_name));
        else if (call.command == "identifier") call.reply.value(nlohmann::json(c.identifier));
        else if (call.command == "toolkit_version") call.reply.value(nlohmann::json(std::string(HOMVALE_VERSION)));
        else if (call.command == "supports_multiple_windows") call.reply.value(nlohmann::json(false));
        else return false;
        return true;
    }

    bool event(GtkShell& shell, PluginCall& call) {
        auto name = plugin_string_arg(call, "event");
        // A non-string event name has already been refused by plugin_string_arg. Returning true
        // keeps the shell from adding a second, not-found refusal.
        if (!name) return true;
        if (call.command == "listen") {
            // The page's handler number is stored with the listener, and the shell's own listener
            // id is returned for a later unlisten.
            auto h = call.args.find("handler");
            if (h == call.args.end() || !h->is_number_integer()) {
                call.reply.refuse("invalid args `handler` for command `listen`: expected an integer");
                return true;
            }
            call.reply.value(nlohmann::json(shell.add_listener(*name, h->get<long long>())));
            return true;
        }
        if (call.command == "unlisten") {
            auto id = call.args.find("eventId");
            if (id == call.args.end() || !id->is_number_integer()) {
                call.reply.refuse("invalid args `eventId` for command `unlisten`: expected an integer");
                return true;
            }
            // A listener is removed only when both the id and the event name match.
            shell.remove_listener(*name, id->get<int>());
            call.reply.null();
            return true;
        }
        // emit and emit_to act alike here. The payload, null when absent, is serialised again and
        // sent to every listener of the event, and no target argument is read.
        if (call.command == "emit" || call.command == "emit_to") {
            nlohmann::json payload = call.args.value("payload", nlohmann::json());
            shell.emit(*name, payload.dump());
            call.reply.null();
            return true;
        }
        return false;
    }

    bool path(GtkShell& shell, PluginCall& call) {
        if (call.command != "resolve_directory") return false;
        auto dir = plugin_string_arg(call, "directory");
        if (!dir) return true;
        std::optional<std::filesystem::path> p;
        // Application folders and "temp" are named here. Any other name goes through
        // base_dir_named, and an unknown one is refused.
        if (*dir == "appConfig") p = shell.app_dir(BaseDir::Config);
        else if (*dir == "appData") p = shell.app_dir(BaseDir::Data);
        else if (*dir == "appCache") p = shell.app_dir(BaseDir::Cache);
        else if (*dir == "appLog") p = shell.app_dir(BaseDir::Log);
        else if (*dir == "temp") p = std::filesystem::temp_directory_path();
        else if (auto kind = base_dir_named(*dir)) p = shell.base_dir(*kind);
        else {
            call.reply.refuse(fmt::format("unknown directory {}", *dir));
            return true;
        }
        // A known folder that cannot be found on this system is refused as "no <name> directory",
        // not answered with an empty path.
        if (!p) call.reply.refuse(fmt::format("no {} directory", *dir));
        else call.reply.value(nlohmann::json(p->string()));
        return true;
    }

    bool window(GtkShell& shell, PluginCall& call) {
        // Every command refers to the one main window, so before it is created each one is
        // refused.
        Window* w = shell.main_window();
        if (!w) {
            call.reply.refuse("window main not found");
            return true;
        }
        if (call.command == "title") call.reply.value(nlohmann::json(w->title()));
        else if (call.command == "is_visible") call.reply.value(nlohmann::json(w->is_visible()));
        else if (call.command == "inner_size" || call.command == "outer_size") {
            int width = 0, height = 0;
            gtk_window_get_size(shell.gtk_window(), &width, &height);
            call.reply.value(nlohmann::json{{"width", width}, {"height", height}});
        } else if (call.command == "scale_factor") {
            call.reply.value(nlohmann::json(gtk_widget_get_scale_factor(GTK_WIDGET(shell.gtk_window()))));
        } else {
            return false;
        }
        return true;
    }

    std::string name_;
};

}  // namespace

std::unique_ptr<Plugin> make_core_plugin(std::string name) { return std::make_unique<CorePlugin>(std::move(name)); }

}  // namespace homvale::shell
