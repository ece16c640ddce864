/*
 * Resolves the user's XDG base and user folders and the application's folders inside them. Each
 * lookup first tries an environment variable, taken only when it is absolute. Failing that, it
 * uses a default under the home folder, which comes from HOME or else the password database. With
 * no absolute home, a folder is found only through its own absolute variable.
 */
#include "shell/paths.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

#include <pwd.h>
#include <unistd.h>

namespace homvale::shell {

namespace {

std::optional<std::filesystem::path> home() {
    if (const char* h = std::getenv("HOME"); h != nullptr && *h == '/') return std::filesystem::path(h);
    if (passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir == '/')
        return std::filesystem::path(pw->pw_dir);
    return std::nullopt;
}

// XDG requires absolute paths; a relative value is ignored.
std::optional<std::filesystem::path> from_env(const char* var, const char* fallback) {
    if (const char* v = std::getenv(var); v != nullptr && *v == '/') return std::filesystem::path(v);
    auto h = home();
    if (!h) return std::nullopt;
    return *h / fallback;
}

// user-dirs.dirs lines look like XDG_DOWNLOAD_DIR="$HOME/Downloads".
std::optional<std::filesystem::path> user_dir(const char* key, const char* fallback) {
    if (const char* v = std::getenv(key); v != nullptr && *v == '/') return std::filesystem::path(v);
    auto h = home();
    if (!h) return std::nullopt;
    auto config = from_env("XDG_CONFIG_HOME", ".config");
    if (config) {
        std::ifstream in(*config / "user-dirs.dirs");
        std::string line;
        std::string prefix = std::string(key) + "=\"";
        while (std::getline(in, line)) {
            // Takes only lines of the form KEY="..." that end in a quote past the opening one. A
            // bare KEY=" is too short and is skipped.
            if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 1 || line.back() != '"') continue;
            std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
            // Example: XDG_DOWNLOAD_DIR="$HOME/Downloads" with home /home/u gives
            // /home/u/Downloads; the five characters of $HOME are replaced by the home path.
            if (value.rfind("$HOME", 0) == 0) return std::filesystem::path(h->string() + value.substr(5));
            // Any other relative value, including an empty one, is skipped and the search goes on
            // to later lines.
            if (!value.empty() && value[0] == '/') return std::filesystem::path(value);
        }
    }
    // Also reached when user-dirs.dirs is absent or unreadable, since the stream then yields no
    // lines.
    return *h / fallback;
}

}  // namespace

std::optional<std::filesystem::path> base_dir(BaseDir kind) {
    switch (kind) {
        case BaseDir::Config: return from_env("XDG_CONFIG_HOME", ".config");
        case BaseDir::Data: return from_env("XDG_DATA_HOME", ".local/share");
        case BaseDir::Cache: return from_env("XDG_CACHE_HOME", ".cache");
        case BaseDir::Log: return from_env("XDG_STATE_HOME", ".local/state");
        case BaseDir::Home: return home();
        case BaseDir::Download: return user_dir("XDG_DOWNLOAD_DIR", "Downloads");
        case BaseDir::Document: return user_dir("XDG_DOCUMENTS_DIR", "Documents");
        case BaseDir::Desktop: return user_dir("XDG_DESKTOP_DIR", "Desktop");
        case BaseDir::Picture: return user_dir("XDG_PICTURES_DIR", "Pictures");
        case BaseDir::Music: return user_dir("XDG_MUSIC_DIR", "Music");
        case BaseDir::Video: return user_dir("XDG_VIDEOS_DIR", "Videos");
    }
    // Reached only for a value outside the enumerators.
    return std::nullopt;
}

std::optional<std::filesystem::path> app_dir(BaseDir kind) {
    auto base = base_dir(kind);
    if (!base) return std::nullopt;
    return *base / std::string(kAppId);
}

}  // namespace homvale::shell
