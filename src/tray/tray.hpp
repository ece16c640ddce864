#pragma once
// The tray icon and its menu. On Linux it is a StatusNotifierItem exported over D-Bus with a
// dbusmenu menu, written by hand because the indicator library opens the menu on a left click,
// where this program shows its window instead.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "shell/app_handle.hpp"

namespace homvale::tray {

inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kTooltip = "Homvale";

inline constexpr std::string_view kItemOpen = "open";
inline constexpr std::string_view kItemFolder = "folder";
inline constexpr std::string_view kItemQuit = "quit";
inline constexpr std::string_view kLabelOpen = "Ouvrir Homvale";
inline constexpr std::string_view kLabelFolder = "Ouvrir le dossier du coffre";
inline constexpr std::string_view kLabelQuit = "Quitter";

// An image in memory: width * height pixels, four bytes each (red, green, blue, alpha), rows from
// the top. The bytes are copied by build_tray.
struct TrayImage {
    int width = 0;
    int height = 0;
    std::span<const std::uint8_t> rgba;
};

// What the menu and the icon do; the tray itself knows no window and no application state.
struct TrayActions {
    // Brings the window "main" to the front (show, unminimise, focus). Empty: nothing.
    std::function<void()> show_main_window;
    // Opens the local sync folder in the file manager; its error becomes the tray's warn line.
    std::function<Status()> open_sync_folder;
    // Ends the program. Empty: app.exit(0).
    std::function<void()> quit;
};

// A click on the icon as the tray host reports it.
enum class MouseButton : std::uint8_t { Left, Right, Middle };
enum class ButtonState : std::uint8_t { Down, Up };
struct TrayIconEvent {
    enum class Kind : std::uint8_t { Click, DoubleClick, Enter, Move, Leave };
    Kind kind = Kind::Click;
    MouseButton button = MouseButton::Left;
    ButtonState state = ButtonState::Up;
};

// The living tray. Keep it for the whole run; it is removed from the tray host when destroyed.
// Build, use and destroy it on the main loop's thread.
class Tray {
public:
    virtual ~Tray() = default;
    // The D-Bus name the item is exported under ("org.kde.StatusNotifierItem-{pid}-{n}").
    virtual std::string bus_name() const = 0;
};

// Creates the items, the menu and the icon (id "main", `icon` as image, tooltip "Homvale") and
// registers the item with the tray host, now or whenever a host appears. Must run on the thread
// of the main loop that will serve it (the GLib thread-default main context). No icon is an error
// with the French text that says where the icon is declared.
Result<std::unique_ptr<Tray>> build_tray(shell::AppHandle& app, std::optional<TrayImage> icon,
                                         TrayActions actions);

// The program's tray: the icon, window and exit of `app` (default_window_icon, show_main_window,
// exit(0)) and its sync folder. The tray is kept in app.state() until the program ends; a second
// call is an error. Main thread.
Status build_tray(shell::AppHandle& app);

// The handlers, by themselves. `app` is used only when `actions.quit` is empty.
void on_tray_menu_event(shell::AppHandle& app, const TrayActions& actions, std::string_view item_id);
void on_tray_icon_event(const TrayActions& actions, const TrayIconEvent& event);

}  // namespace homvale::tray
