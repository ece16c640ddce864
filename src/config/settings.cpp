/*
 * Reads and writes the settings record as a JSON file. load_settings reads the raw bytes, checks
 * that they are UTF-8 and parses them with read_settings; any failure gives the default record
 * and, unless the file was simply absent, remembers its path in g_refused_path. save_settings
 * serializes the record in a fixed key order, follows a symbolic link to its target and writes
 * through a temporary file renamed into place. When the remembered path is the one being saved,
 * the old file is first renamed aside with kRefusedSuffix and the mark is cleared. Device-name and
 * space-kind helpers supply the defaults and names used in the file.
 */
#include "config/settings.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/plugins/log.hpp"

namespace homvale::config {

namespace fs = std::filesystem;

namespace {

// Text of the serialization error raised when a path's bytes are not UTF-8.
constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

// The settings file refused at start (not UTF-8, or not parsed): the first save keeps it
// aside instead of erasing every connected space it may still hold.
std::mutex g_refused_mutex;
// Set by every outcome of load_settings and compared by save_settings with the path it is about to
// write; only an equal path makes the save keep the old file aside.
std::optional<fs::path> g_refused_path;

void set_refused(std::optional<fs::path> path) {
    std::lock_guard lock(g_refused_mutex);
    g_refused_path = std::move(path);
}

// The code points blank counts as white space: tab through carriage return, space, next line, the
// no-break spaces, U+1680, U+2000 to U+200A, the line and paragraph separators, U+205F and U+3000.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Valid UTF-8 only.
bool blank(std::string_view s) {
    // Decodes one code point per step from its lead byte; for "\xC2\xA0" the lead gives cp = 0x02
    // and n = 2, the next byte adds its low six bits (0x20), so cp = (0x02 << 6) | 0x20 = 0xA0, a
    // space.
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        char32_t cp;
        std::size_t n;
        if (c < 0x80) cp = c, n = 1;
        else if (c < 0xE0) cp = c & 0x1F, n = 2;
        else if (c < 0xF0) cp = c & 0x0F, n = 3;
        else cp = c & 0x07, n = 4;
        // The bound on i + k keeps a truncated last sequence from reading past the end.
        for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        if (!is_unicode_space(cp)) return false;
        i += n;
    }
    // An empty string counts as blank.
    return true;
}

std::string system_text(int err) { return std::system_category().message(err); }

Result<nlohmann::ordered_json> path_json(const std::optional<fs::path>& path) {
    if (!path) return nlohmann::ordered_json(nullptr);
    // The path's bytes go into the JSON unchanged, so a path that is not UTF-8 is refused here
    // with its own message.
    if (!is_valid_utf8(path->native()))
        return AppError::other(fmt::format("sérialisation des réglages : {}", kInvalidPathText));
    return nlohmann::ordered_json(path->native());
}

nlohmann::ordered_json optional_json(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json kind_json(std::optional<SpaceKind> kind) {
    return kind ? nlohmann::ordered_json(std::string(space_kind_name(*kind))) : nlohmann::ordered_json(nullptr);
}

// Keys are set in Space's field order; ordered_json keeps insertion order, so the file shows the
// same order. A non-UTF-8 `sync_root` fails the whole record.
Result<nlohmann::ordered_json> space_json(const Space& s) {
    auto root = path_json(s.sync_root);
    if (!root) return std::move(root).error();
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["id"] = s.id;
    o["kind"] = kind_json(s.kind);
    o["org"] = optional_json(s.org);
    o["orgId"] = optional_json(s.org_id);
    o["username"] = s.username;
    o["webdavUrl"] = s.webdav_url;
    o["appUrl"] = s.app_url;
    o["syncRoot"] = std::move(*root);
    o["syncZone"] = optional_json(s.sync_zone);
    o["forcedWritable"] = s.forced_writable;
    o["forcedReadonly"] = s.forced_readonly;
    o["db"] = s.db;
    return o;
}

// Writes all of `text` to a new file beside `target`, then renames it over `target`, so
// that a crash or a full disk leaves either the old file or the new one, never a part.
Status write_atomically(const fs::path& target, const fs::path& shown, const std::string& text,
                        const std::optional<fs::path>& keep_as) {
    // Shared by every call and thread, so two saves in one process never pick the same temporary
    // name.
    static std::atomic<unsigned> counter{0};
    auto failure = [&](const fs::path& p, int err) {
        return AppError::other(fmt::format("écriture de {} : {}", p.string(), system_text(err)));
    };

    fs::path tmp;
    int fd = -1;
    // O_EXCL refuses an existing name; on EEXIST the next counter value is tried, e.g.
    // ".settings.json.4321-0.tmp" then "...-1.tmp", giving up once more than 100 retries have
    // failed. Any other error stops at once.
    for (int attempt = 0; fd < 0; ++attempt) {
        tmp = target.parent_path() /
              fmt::format(".{}.{}-{}.tmp", target.filename().string(), ::getpid(), counter.fetch_add(1));
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Errors are reported under `shown`, the settings path the user knows, not the temporary
        // name.
        if (fd < 0 && (errno != EEXIST || attempt > 100)) return failure(shown, errno);
    }
    // Keep the mode the user gave the file.
    if (struct stat st{}; ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        (void)::fchmod(fd, st.st_mode & 07777);

    // Removes the temporary file so that a failed save leaves nothing beside the settings; the
    // descriptor is closed only while still open.
    auto abandon = [&](const fs::path& p, int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return failure(p, err);
    };
    const char* data = text.data();
    std::size_t left = text.size();
    // write may take fewer bytes than asked; the loop advances by what was written and retries
    // after EINTR.
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(shown, errno);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    // The data reaches the disk before the rename, so after a crash the new name never points at
    // an empty file.
    if (::fsync(fd) != 0) return abandon(shown, errno);
    int rc = ::close(fd);
    // Cleared before the check so that abandon does not close the descriptor a second time.
    fd = -1;
    if (rc != 0) return abandon(shown, errno);

    // The old file is renamed aside only if it still exists; a failure here is reported under the
    // name it was to take, and the temporary file is removed.
    if (keep_as && ::access(target.c_str(), F_OK) == 0 && ::rename(target.c_str(), keep_as->c_str()) != 0)
        return abandon(*keep_as, errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return abandon(shown, errno);

    // Syncing the folder makes the rename itself durable; a failure here is ignored because the
    // new file is already in place.
    if (int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

// The whole file as bytes; none when it is absent (`absent` set) or there but unreadable (not
// a regular file, no permission, an I/O error).
std::optional<std::string> read_whole(const fs::path& path, bool& absent) {
    // Non-blocking: a pipe in the file's place must not hang the start.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // Only a missing file or folder counts as absent; a permission error or anything else leaves
    // `absent` false, so load_settings keeps that file aside.
    absent = fd < 0 && (errno == ENOENT || errno == ENOTDIR);
    if (fd < 0) return std::nullopt;
    std::string out;
    struct stat st{};
    // A folder, pipe or device in the file's place is treated as unreadable.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    // Reads 64 KiB at a time until read returns 0; an interrupted read is retried, any other error
    // drops what was read.
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace

// Every kind other than Business is written as "family".
std::string_view space_kind_name(SpaceKind kind) { return kind == SpaceKind::Business ? "business" : "family"; }

std::optional<SpaceKind> space_kind_from_name(std::string_view name) {
    if (name == "business") return SpaceKind::Business;
    if (name == "family") return SpaceKind::Family;
    return std::nullopt;
}

// The kind written as JSON text by hand, quotes included.
std::string space_kind_entry(std::optional<SpaceKind> kind) {
    if (!kind) return "null";
    return fmt::format("\"{}\"", space_kind_name(*kind));
}

std::string default_device_name() {
    // The first variable that is set, UTF-8 and not blank wins; a HOSTNAME of "  " is skipped,
    // while " pc " is returned with its spaces.
    for (const char* var : {"COMPUTERNAME", "HOSTNAME", "NAME"}) {
        const char* v = std::getenv(var);
        if (v == nullptr) continue;
        std::string_view value(v);
        if (!is_valid_utf8(value) || blank(value)) continue;
        return std::string(value);
    }
    return std::string(kDefaultDeviceName);
}

// No account, space or folder, no forced zones and notifications on.
Settings settings_default() {
    Settings s;
    s.webdav_url = std::string(kDefaultWebdavUrl);
    s.app_url = std::string(kDefaultAppUrl);
    s.device_name = default_device_name();
    s.notifications = true;
    return s;
}

std::string space_db_name(const Settings& settings) {
    return settings.space_db ? *settings.space_db : std::string(kDefaultDbName);
}

// Fails only when the shell knows no configuration folder.
Result<fs::path> settings_path(const shell::AppHandle& app) {
    auto dir = app.app_dir(shell::BaseDir::Config);
    if (!dir)
        return AppError::other("dossier de configuration introuvable : aucun dossier personnel (HOME) connu");
    return *dir / kSettingsFileName;
}

Settings load_settings(const shell::AppHandle& app) {
    auto path = settings_path(app);
    // Without a known folder the default record is used and the refused mark is left as it was.
    if (!path) return settings_default();
    bool absent = false;
    auto bytes = read_whole(*path, absent);
    if (!bytes) {
        // Something that could not be read may still hold the user's spaces: the first save
        // keeps it aside, as it keeps a refused file.
        set_refused(absent ? std::nullopt : std::optional<fs::path>(*path));
        return settings_default();
    }
    if (!is_valid_utf8(*bytes)) {
        set_refused(*path);
        return settings_default();
    }
    ReadOutcome read = read_settings(*bytes);
    if (!read.settings) {
        log::warn(log::kConfig, fmt::format("settings.json illisible ({}) — réinitialisation", read.fault));
        set_refused(*path);
        return settings_default();
    }
    // A good read clears any earlier mark, so a later save never keeps a readable file aside.
    set_refused(std::nullopt);
    return std::move(*read.settings);
}

// Key order is fixed here and is the file's; the first dormant space whose path is not UTF-8 stops
// the whole text.
Result<std::string> settings_to_json(const Settings& s) {
    auto root = path_json(s.sync_root);
    if (!root) return std::move(root).error();
    nlohmann::ordered_json dormant = nlohmann::ordered_json::array();
    for (const Space& space : s.dormant) {
        auto j = space_json(space);
        if (!j) return std::move(j).error();
        dormant.push_back(std::move(*j));
    }
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["webdavUrl"] = s.webdav_url;
    o["appUrl"] = s.app_url;
    o["username"] = optional_json(s.username);
    o["org"] = optional_json(s.org);
    o["syncRoot"] = std::move(*root);
    o["syncZone"] = optional_json(s.sync_zone);
    o["deviceName"] = s.device_name;
    o["forcedWritable"] = s.forced_writable;
    o["forcedReadonly"] = s.forced_readonly;
    o["notifications"] = s.notifications;
    o["spaceId"] = optional_json(s.space_id);
    o["spaceKind"] = kind_json(s.space_kind);
    o["orgId"] = optional_json(s.org_id);
    o["spaceDb"] = optional_json(s.space_db);
    o["dormant"] = std::move(dormant);
    try {
        // Two-space indentation, non-ASCII text kept as is rather than escaped, and the strict
        // handler throws on bytes that are not UTF-8 instead of replacing them.
        return o.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        // Another text that is not UTF-8: refused like a path, before anything is written.
        return AppError::other("sérialisation des réglages : invalid UTF-8 text");
    }
}

// Folder creation and serialization come before any write, so a record that cannot be serialized
// leaves the old file untouched.
Status save_settings(const shell::AppHandle& app, const Settings& settings) {
    auto path = settings_path(app);
    if (!path) return std::move(path).error();

    fs::path folder = path->parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return AppError::other(fmt::format("création de {} : {}", folder.string(), ec.message()));

    auto text = settings_to_json(settings);
    if (!text) return std::move(text).error();

    // A link is written through, as an in-place write would.
    fs::path target = *path;
    // Writing to the resolved target keeps the link a link; if resolution fails the link path
    // itself is renamed over.
    if (fs::is_symlink(target, ec)) {
        auto resolved = fs::weakly_canonical(target, ec);
        if (!ec) target = resolved;
    }

    std::optional<fs::path> keep_as;
    {
        std::lock_guard lock(g_refused_mutex);
        // The kept copy is named after the resolved target, e.g. "settings.json.illisible" beside
        // the real file.
        if (g_refused_path && *g_refused_path == *path) keep_as = fs::path(target.native() + std::string(kRefusedSuffix));
    }
    HV_TRY(write_atomically(target, *path, *text, keep_as));
    // The mark is cleared only after a successful write, so a failed save keeps the old file aside
    // again next time.
    if (keep_as) set_refused(std::nullopt);
    return {};
}

}  // namespace homvale::config
