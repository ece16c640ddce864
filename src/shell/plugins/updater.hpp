#pragma once
// The updater plugin: reads its settings (endpoints, minisign public key) from the configuration
// key "updater", asks the endpoint for the manifest, and downloads, verifies and installs an
// offered update over a user-writable install.
//
// The manifest is our own JSON:
//   {"version": "0.3.1", "notes": "…", "pub_date": "2026-12-01T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…/homvale-desktop-0.3.1.tar",
//                                   "signature": "<Base64 of the minisign signature file>"}}}
// The archive at `url` is a ustar file of the install prefix's tree (update_install.hpp).

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "shell/plugin.hpp"
#include "shell/plugins/minisign.hpp"

namespace homvale::shell::plugins {

inline constexpr std::string_view kPlatform = "linux-x86_64";

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;                    // Base64 text of the minisign public-key file
    std::array<std::uint8_t, 8> key_id{};  // from the key line
    std::array<std::uint8_t, 32> public_key{};
};

// Reads `endpoints` and `pubkey` (every other key ignored) and decodes the key.
Result<UpdaterSettings> read_updater_settings(const nlohmann::ordered_json& settings);

struct UpdateInfo {
    std::string version;
    std::string notes;
    std::string date;
    std::string url;
    std::string signature;  // the minisign signature file's text
};

struct DownloadEvents {
    std::function<void(std::optional<std::uint64_t> content_length)> started;
    std::function<void(std::uint64_t chunk_length)> progress;
    std::function<void()> finished;
};

// Semantic-version precedence: negative, zero or positive like strcmp (build metadata ignored).
// Texts that are not versions are refused by parse_semver.
int compare_versions(std::string_view a, std::string_view b);

class Updater {
public:
    struct Options {
        UpdaterSettings settings;
        std::string current_version;
        std::optional<std::filesystem::path> ca_file;  // tests trust their own CA through it
    };
    explicit Updater(Options options);

    // The offered update when it is newer than the current version, else none.
    Result<std::optional<UpdateInfo>> check() const;
    // Downloads beside the install, verifies the signature, then installs over `prefix`.
    Status download_and_install(const UpdateInfo& update, const std::filesystem::path& prefix,
                                const DownloadEvents& events) const;

private:
    Options options_;
};

// Where a test build points the updater instead of the configured endpoint and key; the
// shipped program never sets any of these.
struct UpdaterOverrides {
    std::optional<std::string> endpoint;
    std::optional<std::string> pubkey;
    std::optional<std::filesystem::path> ca_file;
};

class UpdaterPlugin : public Plugin {
public:
    explicit UpdaterPlugin(UpdaterOverrides overrides = {}) : overrides_(std::move(overrides)) {}
    std::string name() const override { return "updater"; }
    Status init(GtkShell& shell) override;
    bool handle(GtkShell& shell, PluginCall& call) override;
    const UpdaterSettings& settings() const { return settings_; }

private:
    UpdaterOverrides overrides_;
    UpdaterSettings settings_;
    std::shared_ptr<Updater> updater_;
    std::mutex mu_;
    std::map<long long, UpdateInfo> offered_;  // by the handle given to the page
    long long next_rid_ = 1;
};

std::unique_ptr<Plugin> updater_plugin(UpdaterOverrides overrides = {});

}  // namespace homvale::shell::plugins
