#pragma once
// The updater plugin: reads its settings (endpoints, minisign public key) from the configuration
// key "updater", asks the endpoint for the manifest, and downloads, verifies and installs an
// offered update over a user-writable install.
//
// The manifest is our own JSON (scripts/sign-update writes it):
//   {"version": "0.3.1", "notes": "…", "pub_date": "2026-12-01T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…/homvale-desktop-0.3.1-linux-x86_64.tar",
//                                   "signature": "<Base64 of the minisign signature file>"}}}
// The archive at `url` is a ustar file of the install prefix's tree (update_install.hpp); the
// signature's trusted comment names its version and file name.

#include <array>
#include <atomic>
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
#include "shell/plugins/update_install.hpp"

namespace homvale::shell::plugins {

inline constexpr std::string_view kPlatform = "linux-x86_64";

// The longest version text read from a manifest or a signature; scripts/sign-update signs none
// longer.
inline constexpr std::size_t kMaxVersionLength = 64;
// No download of an archive goes past this many bytes, far above the program's size, so that a
// misbehaving endpoint cannot fill the disk before the signature is checked; scripts/sign-update
// signs no larger archive. (The trusted comment carries no size: the copies in use read it
// exactly as "version:… file:…".)
inline constexpr std::uint64_t kMaxArchiveSize = 256ull * 1024 * 1024;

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

// What the signature's trusted comment binds to the archive: exactly
// "version:<version> file:<archive file name>", the version at most kMaxVersionLength long. The
// manifest's own version is not signed.
struct SignedRelease {
    std::string version;
    std::string file;
};
Result<SignedRelease> read_trusted_comment(std::string_view comment);
// The file name of an archive address: the last segment of its path (query and fragment cut).
std::string archive_file_name(std::string_view url);

class Updater {
public:
    struct Options {
        UpdaterSettings settings;
        std::string current_version;
        std::optional<std::filesystem::path> ca_file;  // tests trust their own CA through it
        std::filesystem::path program;                  // the running program's file
        std::optional<std::filesystem::path> cache_dir;  // the application's cache folder
        std::filesystem::path package_list{update::kPackageFileList};  // the system package's files
        std::uint64_t download_limit = kMaxArchiveSize;  // tests lower it
    };
    explicit Updater(Options options);

    // The offered update when it is newer than the current version and its signature names it
    // (the key; the trusted comment's version, the manifest's, and file, the address's last
    // segment), else none; none too, with an info line naming the reason, when the signature
    // does not name it, or when the running program is not a user install or is one whose
    // files an install cannot replace (links). Nothing but the manifest is fetched.
    Result<std::optional<UpdateInfo>> check() const;
    // Downloads beside the install, verifies the signature and what it signs, then installs
    // over the running program's prefix, all or nothing.
    Status download_and_install(const UpdateInfo& update, const DownloadEvents& events,
                                const update::InstallSteps& steps = {}) const;
    // The same download and checks, kept in the cache folder; replaces nothing. The kept file.
    Result<std::filesystem::path> download(const UpdateInfo& update, const DownloadEvents& events) const;
    // Installs a kept download once it is checked again, then removes it.
    Status install(const UpdateInfo& update, const std::filesystem::path& kept,
                   const update::InstallSteps& steps = {}) const;
    // Who brings the updates of a copy that does not update itself (update::updated_by); none for
    // a user install.
    std::optional<std::string_view> updated_elsewhere() const;
    // At start: finishes or undoes an interrupted install, removes the prefix's strays and the
    // kept downloads of earlier runs that no running copy keeps.
    void tidy_at_start() const;

private:
    Options options_;
    // The version record as this copy found it when it started: one written since counts as the
    // installed version until the restart, whatever became of the program file.
    update::RecordAtStart record_at_start_;
    mutable update::CacheHold cache_hold_;  // once this copy keeps a download
};

// The updater's commands by the handle ("rid") given to the page with each offer: one install
// at a time, and the downloads kept for each offer.
class UpdaterCommands {
public:
    explicit UpdaterCommands(std::shared_ptr<const Updater> updater, std::string current_version)
        : updater_(std::move(updater)), current_(std::move(current_version)) {}

    // The reply of `check`: the offer {rid, currentVersion, version, date, body}, or, without one,
    // {updatedBy} for a copy that does not update itself, else null.
    Result<nlohmann::json> check();
    Status download_and_install(long long rid, const DownloadEvents& events);
    Status download(long long rid, const DownloadEvents& events);
    Status install(long long rid);

private:
    struct Offer {
        UpdateInfo info;
        std::optional<std::filesystem::path> kept;
    };
    Result<UpdateInfo> offered(long long rid);

    std::shared_ptr<const Updater> updater_;
    std::string current_;
    std::mutex mu_;
    std::map<long long, Offer> offers_;
    long long next_rid_ = 1;
    std::atomic<bool> installing_{false};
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
    std::shared_ptr<UpdaterCommands> commands_;
};

std::unique_ptr<Plugin> updater_plugin(UpdaterOverrides overrides = {});

}  // namespace homvale::shell::plugins
