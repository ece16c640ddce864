#pragma once
// The updater plugin: its settings (endpoints, minisign public key) from the configuration key
// "updater". Checking, downloading and installing are added with the update panel; until then
// those commands answer "Command {} not found".

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "shell/plugin.hpp"

namespace homvale::shell::plugins {

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;                    // Base64 text of the minisign public-key file
    std::array<std::uint8_t, 8> key_id{};  // from the key line
    std::array<std::uint8_t, 32> public_key{};
};

// Reads `endpoints` and `pubkey` (every other key ignored) and decodes the key.
Result<UpdaterSettings> read_updater_settings(const nlohmann::ordered_json& settings);

class UpdaterPlugin : public Plugin {
public:
    std::string name() const override { return "updater"; }
    Status init(GtkShell& shell) override;
    bool handle(GtkShell& shell, PluginCall& call) override;
    const UpdaterSettings& settings() const { return settings_; }

private:
    UpdaterSettings settings_;
};

std::unique_ptr<Plugin> updater_plugin();

}  // namespace homvale::shell::plugins
