#pragma once
// A stand-in tray host on the session bus: it owns org.kde.StatusNotifierWatcher, records the
// items that register, and talks to them the way a panel does (properties, menu layout, clicks).
// Several test programs may share one bus: a host waits its turn for the watcher name, and each
// query names the process whose item it wants.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>


namespace homvale::testing {

// A GLib main loop on a thread of its own, standing for the program's main loop.
class MainLoopThread {
public:
    MainLoopThread();
    ~MainLoopThread();
    MainLoopThread(const MainLoopThread&) = delete;
    MainLoopThread& operator=(const MainLoopThread&) = delete;

    // Runs `fn` on the loop's thread (its context is the thread-default one there) and waits.
    void run(std::function<void()> fn);

private:
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
};

// A session bus of one's own (a dbus-daemon child) for the life of the object: the process
// environment points at it, so the processes a test starts meet only its own stand-ins, and a
// single-instance program is not handed to another test's copy.
class PrivateSessionBus {
public:
    PrivateSessionBus();
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
    std::optional<std::string> saved_;
};

class TrayHost {
public:
    struct Item {
        pid_t pid = 0;
        std::string bus_name;
        std::string path;
    };
    struct MenuNode {
        int id = 0;
        // Strings as they are, other values in GVariant text form ("true", "3"...).
        std::map<std::string, std::string> props;
        std::vector<MenuNode> children;
    };
    struct Pixmap {
        int width = 0;
        int height = 0;
        std::vector<unsigned char> argb;
    };
    struct ToolTip {
        std::string icon_name;
        std::string title;
        std::string description;
    };

    TrayHost();
    ~TrayHost();
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    // The item that process `pid` registered (and that is still on the bus), once it has.
    std::optional<Item> wait_for_item(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until process `pid` has no registered item left.
    bool wait_for_no_item(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // org.kde.StatusNotifierItem
    std::string property_text(const Item& item, const std::string& name);
    std::vector<Pixmap> icon_pixmaps(const Item& item);
    ToolTip tool_tip(const Item& item);
    void call_item(const Item& item, const std::string& method);  // Activate, SecondaryActivate, ContextMenu
    void provide_activation_token(const Item& item, const std::string& token);

    // com.canonical.dbusmenu at the item's Menu path
    MenuNode menu_layout(const Item& item);
    void menu_event(const Item& item, int id, const std::string& event = "clicked");

private:
    GVariant* call(const std::string& bus, const std::string& path, const std::string& iface,
                   const std::string& method, GVariant* params);
    GVariant* get_property(const Item& item, const std::string& iface, const std::string& path,
                           const std::string& name);
    void on_register(const std::string& sender, const std::string& service);

    static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                            GDBusMethodInvocation*, gpointer);
    static GVariant* get_prop(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                              gpointer);

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* conn_ = nullptr;
    std::thread thread_;
    guint reg_id_ = 0;
    guint own_id_ = 0;
    std::promise<bool> owned_;
    bool owned_set_ = false;

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Item> items_;
    std::map<std::string, guint> watches_;
};

}  // namespace homvale::testing
