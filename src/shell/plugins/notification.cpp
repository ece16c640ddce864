#include "shell/plugins/notification.hpp"

#include <libnotify/notify.h>

#include <mutex>

#include <fmt/format.h>

namespace homvale::shell {

namespace {

std::mutex g_notify_mutex;  // libnotify keeps one process-wide proxy

constexpr const char* kAppName = "Homvale";
constexpr const char* kDesktopEntry = "com.homvale.desktop";

bool server_reads_markup() {
    GList* caps = notify_get_server_caps();
    bool markup = false;
    for (GList* c = caps; c; c = c->next)
        if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
    g_list_free_full(caps, g_free);
    return markup;
}

}  // namespace

Status send_notification(const Notification& notification) {
    std::lock_guard lock(g_notify_mutex);
    GError* err = nullptr;
    // libnotify keeps its proxy on the service's owner of the time; when the service was
    // restarted since (an idle daemon exits and comes back), start afresh once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (err) {
            g_error_free(err);
            err = nullptr;
            notify_uninit();
        }
        if (!notify_is_initted() && !notify_init(kAppName))
            return AppError::other("notification : service de notification indisponible");

        // File names end up in bodies: a server that reads markup must not interpret them.
        std::string body = notification.body;
        if (server_reads_markup()) {
            gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
            body = escaped;
            g_free(escaped);
        }
        NotifyNotification* n = notify_notification_new(notification.title.c_str(), body.c_str(), nullptr);
        notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(kDesktopEntry));
        gboolean shown = notify_notification_show(n, &err);
        g_object_unref(n);
        if (shown) return {};
        if (!err || !g_dbus_error_is_remote_error(err)) break;
    }
    std::string text = err ? err->message : "échec inconnu";
    if (err) g_error_free(err);
    return AppError::other(fmt::format("notification : {}", text));
}

}  // namespace homvale::shell
