#include "shell/plugins/opener.hpp"

#include <filesystem>

#include <fmt/format.h>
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
    GFile* f = g_file_new_for_path(std::filesystem::absolute(path_or_url).c_str());
    char* uri = g_file_get_uri(f);
    std::string out = uri ? uri : "";
    g_free(uri);
    g_object_unref(f);
    return out;
}

class Opener final : public Plugin {
public:
    std::string name() const override { return "opener"; }
    bool handle(GtkShell& shell, PluginCall& call) override {
        if (call.command == "open_url") {
            auto url = plugin_string_arg(call, "url");
            if (!url) return true;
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
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
        std::string text = err ? err->message : "échec";
        if (err) g_error_free(err);
        return AppError::other(text);
    }
    return {};
}

std::unique_ptr<Plugin> opener_plugin() { return std::make_unique<Opener>(); }

}  // namespace homvale::shell::plugins
