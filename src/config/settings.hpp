#pragma once
// settings.json: everything the application remembers between runs except the tokens (those
// live in the keychain). The record in memory is the truth; the file is read once at start
// and rewritten whole after every change, under the settings lock of AppState.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "shell/app_handle.hpp"

// The service's default addresses: scheme and host only. Overridable when building.
#ifndef HOMVALE_DEFAULT_WEBDAV_URL
#define HOMVALE_DEFAULT_WEBDAV_URL "https://dav.homvale.app"
#endif
#ifndef HOMVALE_DEFAULT_APP_URL
#define HOMVALE_DEFAULT_APP_URL "https://app.homvale.app"
#endif

namespace homvale::config {

inline constexpr std::string_view kSettingsFileName = "settings.json";
// Where a file that could not be read at start is kept by the first save.
inline constexpr std::string_view kRefusedSuffix = ".illisible";
inline constexpr std::string_view kDefaultDbName = "state.db";
inline constexpr std::string_view kDefaultDeviceName = "Poste de travail";
inline constexpr std::string_view kDefaultWebdavUrl = HOMVALE_DEFAULT_WEBDAV_URL;
inline constexpr std::string_view kDefaultAppUrl = HOMVALE_DEFAULT_APP_URL;

enum class SpaceKind : std::uint8_t { Business, Family };

// "business" or "family".
std::string_view space_kind_name(SpaceKind kind);
std::optional<SpaceKind> space_kind_from_name(std::string_view name);

// One connected space. Field order is the file's key order.
struct Space {
    std::string id;                                // "id"
    std::optional<SpaceKind> kind;                 // "kind"
    std::optional<std::string> org;                // "org"
    std::optional<std::string> org_id;             // "orgId"
    std::string username;                          // "username"
    std::string webdav_url;                        // "webdavUrl"
    std::string app_url;                           // "appUrl"
    std::optional<std::filesystem::path> sync_root;  // "syncRoot"
    std::optional<std::string> sync_zone;          // "syncZone"
    std::vector<std::string> forced_writable;      // "forcedWritable"
    std::vector<std::string> forced_readonly;      // "forcedReadonly"
    std::string db;                                // "db"

    bool operator==(const Space&) const = default;
};

// The whole file. The active space is flattened into the top-level fields; it exists when
// `space_id` and `username` are both set.
struct Settings {
    std::string webdav_url;                        // "webdavUrl"
    std::string app_url;                           // "appUrl"
    std::optional<std::string> username;           // "username"
    std::optional<std::string> org;                // "org"
    std::optional<std::filesystem::path> sync_root;  // "syncRoot"
    std::optional<std::string> sync_zone;          // "syncZone"
    std::string device_name;                       // "deviceName"
    std::vector<std::string> forced_writable;      // "forcedWritable"
    std::vector<std::string> forced_readonly;      // "forcedReadonly"
    bool notifications = true;                     // "notifications"
    std::optional<std::string> space_id;           // "spaceId"
    std::optional<SpaceKind> space_kind;           // "spaceKind"
    std::optional<std::string> org_id;             // "orgId"
    std::optional<std::string> space_db;           // "spaceDb"
    std::vector<Space> dormant;                    // "dormant"

    bool operator==(const Settings&) const = default;
};

// The record of a fresh installation; works the device name out from the environment.
Settings settings_default();
// COMPUTERNAME, HOSTNAME, NAME (first one not blank, kept untrimmed), else "Poste de travail".
std::string default_device_name();

// `spaceDb`, or "state.db" when none.
std::string space_db_name(const Settings& settings);

// The configuration folder joined with "settings.json"; creates nothing.
Result<std::filesystem::path> settings_path(const shell::AppHandle& app);

// The file's content as a record, or the reader's description of the first fault
// (ending in " at line L column C").
struct ReadOutcome {
    std::optional<Settings> settings;
    std::string fault;
};
ReadOutcome read_settings(std::string_view text);

// Never fails: a missing, unreadable or refused file gives the default record (a refused
// one after a warn line).
Settings load_settings(const shell::AppHandle& app);

// Writes the whole record (atomically: temporary file in the same folder, then rename).
// Callers hold the settings lock of AppState across the change and this call.
Status save_settings(const shell::AppHandle& app, const Settings& settings);

// The file's text exactly as saved: 2-space indentation, key order, no final line break.
// Fails only on a `syncRoot` that is not UTF-8 ("path contains invalid UTF-8 characters").
Result<std::string> settings_to_json(const Settings& settings);

// JSON writing of an optional kind: "\"business\"", "\"family\"" or "null".
std::string space_kind_entry(std::optional<SpaceKind> kind);

// Strict UTF-8 check (no overlong forms, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// The text with every maximal invalid UTF-8 subpart replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The path's text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string path_display(const std::filesystem::path& path);

}  // namespace homvale::config
