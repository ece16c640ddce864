/*
 * Opens addresses and paths for the page and for native code. In the plugin, open_url passes only
 * URLs the plugin scope allows, open_path always refuses, and reveal_item_in_dir opens the folder
 * holding an absolute path; the first and last go through the shell's open and answer null or the
 * error text. open_with_default turns a path into a file URI and finds the default application by
 * scheme or file type. It launches desktop entries directly, with signals reset in the child and
 * the child reaped by the main loop.
 */
#include "shell/plugins/opener.hpp"

#include <signal.h>

#include <filesystem>

#include <fmt/format.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "shell/gtk_shell.hpp"

namespace homvale::shell::plugins {

namespace {

bool has_scheme(const std::string& s) {
    auto colon = s.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    for (std::size_t i = 0; i < colon; ++i) {
        char c = s[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) return false;
    }
    return colon > 1;  // "C:" style drive letters are not schemes
}

std::string uri_of(const std::string& path_or_url) {
    if (has_scheme(path_or_url)) return path_or_url;
    // A relative path resolves against the current working directory before it becomes a file URI;
    // an empty result tells the caller it failed.
    GFile* f = g_file_new_for_path(std::filesystem::absolute(path_or_url).c_str());
    char* uri = g_file_get_uri(f);
    std::string out = uri ? uri : "";
    g_free(uri);
    g_object_unref(f);
    return out;
}

// The application for an address: its scheme's handler, else the file type's, as GIO's own
// "launch default" looks them up.
GAppInfo* default_handler(const std::string& uri, GError** err) {
    GAppInfo* handler = nullptr;
    char* scheme = g_uri_parse_scheme(uri.c_str());
    // file URIs, and URIs with no parsable scheme, go to the file-type lookup below.
    if (scheme && g_ascii_strcasecmp(scheme, "file") != 0) handler = g_app_info_get_default_for_uri_scheme(scheme);
    g_free(scheme);
    if (handler) return handler;
    GFile* file = g_file_new_for_uri(uri.c_str());
    handler = g_file_query_default_handler(file, nullptr, err);
    g_object_unref(file);
    return handler;
}

// Runs in the started program before it executes (async-signal-safe calls only): what this
// program ignores (SIGPIPE) or blocks is its own affair, not the user's program's.
void reset_signals_in_child(gpointer) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // Signal 0 is skipped, and failures for signals that cannot be changed are ignored.
    for (int sig = 1; sig < NSIG; ++sig) (void)sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
}

void reap_when_done(GDesktopAppInfo*, GPid pid, gpointer) {
    // The watch collects the exit status, so the child does not remain a zombie, and then releases
    // the pid.
    g_child_watch_add(pid, [](GPid done, gint, gpointer) { g_spawn_close_pid(done); }, nullptr);
}

class Opener final : public Plugin {
public:
    std::string name() const override { return "opener"; }
    bool handle(GtkShell& shell, PluginCall& call) override {
        if (call.command == "open_url") {
            auto url = plugin_string_arg(call, "url");
            if (!url) return true;
            // Refused as well when the call carries no plugin scope at all.
            if (!url_in_scope(*url, call.plugin_scope)) {
                call.reply.refuse(fmt::format("Not allowed to open url {}", *url));
                return true;
            }
            answer(call, shell.open(*url));
            return true;
        }
        if (call.command == "open_path") {
            auto path = plugin_string_arg(call, "path");
            if (!path) return true;
            // The configuration grants the page no path scope.
            call.reply.refuse(fmt::format("Not allowed to open path {}", *path));
            return true;
        }
        if (call.command == "reveal_item_in_dir") {
            auto path = plugin_string_arg(call, "path");
            if (!path) return true;
            std::filesystem::path p(*path);
            if (!p.is_absolute()) {
                call.reply.refuse("reveal_item_in_dir needs an absolute path");
                return true;
            }
            // Opens the containing folder rather than selecting the item, e.g. "/home/u/a.txt"
            // opens "/home/u".
            answer(call, shell.open(p.parent_path().string()));
            return true;
        }
        return false;
    }

private:
    static void answer(PluginCall& call, const Status& st) {
        if (st) call.reply.null();
        else call.reply.refuse(st.error().message());
    }
};

// "mailto:*" style patterns: a literal prefix and a trailing '*'.
bool glob_prefix(const std::string& pattern, const std::string& s) {
    // Only a trailing '*' is special, and a '*' anywhere else is literal; a lone "*" matches every
    // URL.
    if (!pattern.empty() && pattern.back() == '*') return s.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
    return s == pattern;
}

}  // namespace

bool url_in_scope(const std::string& url, const ScopeValues* scope) {
    if (!scope) return false;
    for (auto& d : scope->deny)
        if (d.contains("url") && glob_prefix(d["url"].get<std::string>(), url)) return false;
    for (auto& a : scope->allow)
        if (a.contains("url") && glob_prefix(a["url"].get<std::string>(), url)) return true;
    return false;
}

Status open_with_default(const std::string& path_or_url) {
    std::string uri = uri_of(path_or_url);
    if (uri.empty()) return AppError::other(fmt::format("adresse invalide : {}", path_or_url));
    GError* err = nullptr;
    GAppInfo* handler = default_handler(uri, &err);
    bool launched = false;
    if (handler) {
        // A one-element list on the stack; uri outlives the launch call that reads it.
        GList uris{};
        uris.data = uri.data();
        if (G_IS_DESKTOP_APP_INFO(handler)) {
            // Started straight from here, not through an intermediate child (which would run the
            // reset and then fork again with every signal blocked); reaped by the main loop.
            launched = g_desktop_app_info_launch_uris_as_manager(
                G_DESKTOP_APP_INFO(handler), &uris, nullptr,
                static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), reset_signals_in_child,
                nullptr, reap_when_done, nullptr, &err);
        } else {
            // Other kinds of application info launch through GIO's generic call, without the
            // signal reset.
            launched = g_app_info_launch_uris(handler, &uris, nullptr, &err);
        }
        g_object_unref(handler);
    }
    // Also reached when no handler was found, with the lookup's error text if it set one.
    if (!launched) {
        std::string text = err ? err->message : "échec";
        if (err) g_error_free(err);
        return AppError::other(text);
    }
    return {};
}

std::unique_ptr<Plugin> opener_plugin() { return std::make_unique<Opener>(); }

}  // namespace homvale::shell::plugins
