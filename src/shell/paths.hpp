#pragma once
// The application's standard folders, named after its identifier inside the XDG folders.

#include <filesystem>
#include <optional>
#include <string_view>

namespace homvale::shell {

inline constexpr std::string_view kAppId = "com.homvale.desktop";

enum class BaseDir { Config, Data, Cache, Log, Home, Download, Document, Desktop, Picture, Music, Video };

// The user's folder of that kind (XDG variable, else its default under $HOME); none without a home.
std::optional<std::filesystem::path> base_dir(BaseDir kind);

// `base_dir(kind)` joined with the identifier, for Config, Data, Cache and Log.
std::optional<std::filesystem::path> app_dir(BaseDir kind);

inline std::optional<std::filesystem::path> app_config_dir() { return app_dir(BaseDir::Config); }
inline std::optional<std::filesystem::path> app_data_dir() { return app_dir(BaseDir::Data); }
inline std::optional<std::filesystem::path> app_cache_dir() { return app_dir(BaseDir::Cache); }
inline std::optional<std::filesystem::path> app_log_dir() { return app_dir(BaseDir::Log); }

}  // namespace homvale::shell
