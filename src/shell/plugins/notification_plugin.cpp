/*
 * Answers the page's notification commands. The permission queries always report granted. notify
 * builds a Notification from the options and hands delivery to a blocking task, which answers the
 * call once the shell has tried to show it.
 */
#include "shell/plugins/notification_plugin.hpp"

#include "shell/gtk_shell.hpp"

namespace homvale::shell::plugins {

namespace {

class NotificationPlugin final : public Plugin {
public:
    std::string name() const override { return "notification"; }
    bool handle(GtkShell& shell, PluginCall& call) override {
        if (call.command == "is_permission_granted") {
            call.reply.value(nlohmann::json(true));
            return true;
        }
        if (call.command == "request_permission" || call.command == "permission_state") {
            call.reply.value(nlohmann::json("granted"));
            return true;
        }
        if (call.command == "notify") {
            // The options may be nested under options or be the args themselves; a non-object
            // leaves title and body empty rather than refusing.
            nlohmann::json o = call.args.value("options", call.args);
            Notification n;
            if (o.is_object()) {
                n.title = o.value("title", std::string());
                n.body = o.value("body", std::string());
            }
            // The reply and the notification are copied into the task, so it keeps nothing from
            // call; only the shell is taken by reference.
            Reply reply = call.reply;
            // The notification service is a D-Bus round trip: keep it off the window's thread.
            shell.spawn_blocking([&shell, n, reply] {
                auto st = shell.notify(n);
                if (st) reply.null();
                else reply.refuse(st.error().message());
            });
            return true;
        }
        return false;
    }
};

}  // namespace

std::unique_ptr<Plugin> notification_plugin() { return std::make_unique<NotificationPlugin>(); }

}  // namespace homvale::shell::plugins
