#pragma once
// The one interface through which the rest of the program reaches the window shell. The GTK
// shell implements it; tests use a small in-process implementation that records what it is asked.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "shell/managed_state.hpp"
#include "shell/paths.hpp"

namespace homvale::shell {

struct Notification {
    std::string title;
    std::string body;
};

// An RGBA image (4 bytes a pixel, rows from the top) that lives in the program's constant data.
struct IconImage {
    int width = 0;
    int height = 0;
    const unsigned char* rgba = nullptr;
};

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // The application's folders (configuration, data, cache, log) and the user's standard ones.
    virtual std::optional<std::filesystem::path> app_dir(BaseDir kind) const { return shell::app_dir(kind); }
    virtual std::optional<std::filesystem::path> base_dir(BaseDir kind) const { return shell::base_dir(kind); }

    // Sends an event to every page and in-program listener; `payload_json` is the compact JSON text.
    virtual void emit(std::string_view event, std::string payload_json) = 0;

    virtual StateStore& state() = 0;

    // A task of the run time's pool; nobody waits for it unless it arranges so itself.
    virtual void spawn(std::function<void()> task) = 0;
    // A job that may block for long (network listener, dialogs).
    virtual void spawn_blocking(std::function<void()> job) = 0;
    // Runs `fn` on the main loop's thread.
    virtual void run_on_main(std::function<void()> fn) = 0;

    // A desktop notification through the notification plugin.
    virtual Status notify(const Notification& notification) = 0;
    // Opens a file, folder or address with the system's default handler (never a shell string).
    virtual Status open(const std::string& path_or_url) = 0;

    // Asks the shell to end the program with `code`.
    virtual void exit(int code) = 0;

    // The window "main": shown, unminimised and focused (each step's failure ignored). Main thread.
    virtual void show_main_window() {}
    // The configuration's default window icon; none when the configuration has none.
    virtual std::optional<IconImage> default_window_icon() const { return std::nullopt; }
    // Lets the page load this one file through the asset: protocol (compared by canonical path).
    virtual Status allow_asset_file(const std::filesystem::path& /*path*/) { return {}; }
};

}  // namespace homvale::shell
