#include "shell/plugins/updater.hpp"

#include <cstring>

#include <fmt/format.h>
#include <sodium.h>

#include "shell/gtk_shell.hpp"

namespace homvale::shell::plugins {

namespace {

Result<std::string> base64(const std::string& text) {
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\n\r",
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return AppError::other("updater: pubkey is not Base64");
    out.resize(len);
    return out;
}

}  // namespace

Result<UpdaterSettings> read_updater_settings(const nlohmann::ordered_json& settings) {
    UpdaterSettings s;
    if (!settings.is_object()) return AppError::other("updater: settings missing");
    auto ep = settings.find("endpoints");
    if (ep == settings.end() || !ep->is_array() || ep->empty()) return AppError::other("updater: no endpoints");
    for (auto& e : *ep) {
        if (!e.is_string() || e.get<std::string>().rfind("https://", 0) != 0)
            return AppError::other("updater: endpoints must be HTTPS addresses");
        s.endpoints.push_back(e.get<std::string>());
    }
    auto pk = settings.find("pubkey");
    if (pk == settings.end() || !pk->is_string()) return AppError::other("updater: no pubkey");
    s.pubkey = pk->get<std::string>();
    // The key file: a comment line, then the Base64 key line ("Ed", 8-byte id, 32-byte key).
    auto file = base64(s.pubkey);
    if (!file) return std::move(file).error();
    auto nl = file->find('\n');
    if (nl == std::string::npos) return AppError::other("updater: pubkey is not a minisign key file");
    std::string line = file->substr(nl + 1);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    auto key = base64(line);
    if (!key) return std::move(key).error();
    if (key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd')
        return AppError::other("updater: pubkey is not an Ed25519 minisign key");
    std::memcpy(s.key_id.data(), key->data() + 2, 8);
    std::memcpy(s.public_key.data(), key->data() + 10, 32);
    return s;
}

Status UpdaterPlugin::init(GtkShell& shell) {
    auto it = shell.config().plugins.find("updater");
    if (it == shell.config().plugins.end()) return AppError::other("updater: settings missing");
    auto s = read_updater_settings(*it);
    if (!s) return std::move(s).error();
    settings_ = std::move(*s);
    return {};
}

bool UpdaterPlugin::handle(GtkShell&, PluginCall&) { return false; }

std::unique_ptr<Plugin> updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace homvale::shell::plugins
