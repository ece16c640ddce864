#pragma once
// Our window shell on GTK3 and WebKitGTK: one GtkApplication (single instance), the window
// "main" with its web view, the page's own scheme and the asset: scheme, the command channel
// (a script-message handler with reply), events to the page, plugins, the task run time, and
// the application handle that the rest of the program reaches the shell through.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/app_handle.hpp"
#include "shell/asset_scope.hpp"
#include "shell/config.hpp"
#include "shell/invoke.hpp"
#include "shell/plugin.hpp"
#include "shell/task_pool.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace homvale::shell {

inline constexpr std::string_view kPageScheme = "homvale";
inline constexpr std::string_view kPageOrigin = "homvale://localhost";
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kChannelName = "homvale";
// The longest message the channel reads, in UTF-16 units as the page's script counts them. The
// page's longest is an upload: two paths of at most 4096 bytes each, under 50 000 units even with
// every byte escaped; a longer one is refused before it is copied out of the engine or parsed.
inline constexpr std::size_t kMaxMessageLength = 1 << 20;
// Where the page says that its first frame has been drawn.
inline constexpr std::string_view kFirstFrameName = "homvaleFirstFrame";
// The page's own background (its style sheet's document colour), shown behind it until it paints.
inline constexpr std::string_view kPageBackground = "#0f2137";
// The window waits at most that long after launch for the page's first frame.
inline constexpr int kFirstFrameWaitMs = 2000;
// The policy of every asset: response: images and inline styles only, no script, a sandbox.
inline constexpr std::string_view kAssetPolicy =
    "default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'; sandbox";
// A PDF is shown by the engine's own viewer in a frame of its own origin, which needs scripts:
// the sandbox lets them run there, while the PDF document itself still runs none.
inline constexpr std::string_view kPdfAssetPolicy =
    "default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'; sandbox allow-scripts allow-same-origin";

class GtkShell;

// The channel's plain refusal of a message longer than kMaxMessageLength.
std::string message_too_long();

// The window as the window-event hook and the tray see it.
class Window {
public:
    explicit Window(GtkShell& shell) : shell_(shell) {}
    std::string label() const { return "main"; }
    Status show();
    Status unminimize();
    Status set_focus();
    Status hide();
    bool is_visible() const;
    std::string title() const;

private:
    GtkShell& shell_;
};

struct WindowEvent {
    enum class Kind { CloseRequested, Focused, Resized };
    Kind kind;
    bool close_prevented = false;
    void prevent_close() { close_prevented = true; }
};

using SetupHook = std::function<Status(GtkShell&)>;
using WindowEventHook = std::function<void(Window&, WindowEvent&)>;

struct RunOptions {
    // WebKit automation (WebDriver) is allowed only when asked for.
    bool automation = false;
};

class GtkShell final : public AppHandle {
public:
    ~GtkShell() override;

    // Runs the event loop; returns the exit code asked for with exit(). When another instance
    // runs, only hands it the activation (it shows its window) and returns 0.
    int run();
    // Another instance runs on this session: the build initialised no plugin.
    bool hands_over() const { return remote_; }

    // A plugin registered at run time; its init runs at once.
    Status register_plugin(std::unique_ptr<Plugin> plugin);
    bool has_plugin(std::string_view name) const;

    const ShellConfig& config() const { return config_; }
    // Whether WebKit automation was asked for (the end-to-end tests' switch).
    bool automation() const { return options_.automation; }
    Window* main_window();
    GtkWindow* gtk_window() const { return window_; }
    WebKitWebView* web_view() const { return view_; }
    AssetScope& asset_scope() { return assets_; }

    // Page listeners of the event plugin.
    int add_listener(std::string event, long long handler);
    void remove_listener(const std::string& event, int id);

    // AppHandle
    void emit(std::string_view event, std::string payload_json) override;
    // Sends one message to a channel the page opened for a call (download progress); from any thread.
    void channel_send(long long channel, std::string message_json);
    StateStore& state() override { return store_; }
    void spawn(std::function<void()> task) override;
    void spawn_blocking(std::function<void()> job) override;
    void run_on_main(std::function<void()> fn) override;
    Status notify(const Notification& notification) override;
    Status open(const std::string& path_or_url) override;
    void exit(int code) override;
    void show_main_window() override;
    std::optional<IconImage> default_window_icon() const override { return config_.default_window_icon; }
    Status allow_asset_file(const std::filesystem::path& path) override { return assets_.allow_file(path); }

    // Internal: the GTK callbacks reach these.
    struct Native;

private:
    friend class Builder;
    friend class Window;
    GtkShell() = default;

    void activate();
    Status create_window();
    // Shows the window the first time, once the page's first frame is drawn or the wait is over.
    void first_frame_ready();
    // Moves the view from the off-screen window it first draws in into the main window.
    void attach_view();
    void on_message(std::string text, std::function<void(std::string)> answer, bool local);
    void call_plugin(const Route& route, nlohmann::json args, Reply reply);

    ShellConfig config_;
    RunOptions options_;
    std::vector<std::unique_ptr<Plugin>> plugins_;
    SetupHook setup_;
    WindowEventHook window_hook_;
    InvokeHandler invoke_;

    GtkApplication* app_ = nullptr;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkWindow* offscreen_ = nullptr;  // holds the view until the main window first shows
    std::unique_ptr<Window> window_handle_;
    bool activated_ = false;
    long long launched_us_ = 0;  // monotonic time of the build, close to the launch
    bool first_show_pending_ = false;
    unsigned first_frame_timer_ = 0;
    bool remote_ = false;
    std::atomic<int> exit_code_{0};

    StateStore store_;
    AssetScope assets_;
    std::unique_ptr<TaskPool> pool_;
    std::unique_ptr<TaskPool> commands_;
    std::string channel_key_;  // what the top frame's calls begin with

    struct Listener {
        std::string event;
        long long handler;
    };
    std::map<int, Listener> listeners_;  // main thread only
    int next_listener_ = 1;
};

class Builder {
public:
    Builder& plugin(std::unique_ptr<Plugin> p);
    Builder& setup(SetupHook hook);
    Builder& on_window_event(WindowEventHook hook);
    Builder& invoke_handler(InvokeHandler handler);
    // Creates the shell and initialises the plugins in registration order (the first failure
    // ends the build).
    Result<std::unique_ptr<GtkShell>> build(ShellConfig config, RunOptions options);

private:
    std::vector<std::unique_ptr<Plugin>> plugins_;
    SetupHook setup_;
    WindowEventHook window_hook_;
    InvokeHandler invoke_;
};

}  // namespace homvale::shell
