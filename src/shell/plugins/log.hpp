#pragma once
// The program's one logging facade: level Info, standard output then homvale.log, UTC stamps,
// keep-one rotation at 40,000 bytes. Safe from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "error/result.hpp"

namespace homvale::log {

enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

inline constexpr std::string_view kCommands = "homvale_desktop_lib::commands";
inline constexpr std::string_view kConfig = "homvale_desktop_lib::config";
inline constexpr std::string_view kTray = "homvale_desktop_lib::tray";
inline constexpr std::string_view kCloud = "homvale_desktop_lib::cloud";
inline constexpr std::string_view kWebdav = "homvale_desktop_lib::webdav";
inline constexpr std::string_view kSync = "homvale_desktop_lib::sync";
inline constexpr std::string_view kWatcher = "homvale_desktop_lib::sync::watcher";
inline constexpr std::string_view kAuth = "homvale_desktop_lib::auth";
inline constexpr std::string_view kShell = "homvale_desktop_lib::shell";

inline constexpr std::uint64_t kMaxFileSize = 40000;
inline constexpr std::string_view kFileName = "homvale";

struct LogSettings {
    Level level = Level::Info;
    bool to_stdout = true;
    // Folder of the log file; none writes no file.
    std::optional<std::filesystem::path> directory;
    std::string file_name = std::string(kFileName);  // ".log" is added
    std::uint64_t max_file_size = kMaxFileSize;
};

// Installs the facade: creates the folder, opens the file for appending and applies the
// rotation rule before the first record. Replaces an earlier installation.
Status init(const LogSettings& settings);
// Back to the state before init (no outputs); for tests.
void shutdown();

bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message", UTC.
std::string format_line(std::int64_t unix_seconds, Level level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view message) { write(Level::Error, target, message); }
inline void warn(std::string_view target, std::string_view message) { write(Level::Warn, target, message); }
inline void info(std::string_view target, std::string_view message) { write(Level::Info, target, message); }
inline void debug(std::string_view target, std::string_view message) {
    if (enabled(Level::Debug)) write(Level::Debug, target, message);
}

// Formats only when the level is written.
template <class... Args>
void logf(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(level)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace homvale::log
