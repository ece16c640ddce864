/*
 * Gives tests a status notifier host on D-Bus and the tools around it. MainLoopThread runs a GLib
 * loop on its own thread and lets callers run code there synchronously. PrivateSessionBus starts a
 * dbus-daemon and points DBUS_SESSION_BUS_ADDRESS at it for its lifetime. TrayHost opens its own
 * connection on a thread, serves the watcher object and owns org.kde.StatusNotifierWatcher.
 * Registrations arrive on that thread, are stored with their owner's process id under mutex_, and
 * wake cv_ for the wait_ calls. The remaining methods call registered items synchronously from the
 * test's thread to read properties, icons, tool tips and menus, or to send events.
 */
#include "support/tray_host.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace homvale::testing {
namespace {

// Introspection data for the served watcher object: method_call answers its methods and get_prop
// its properties.
constexpr const char* kWatcherXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
 </interface>
</node>)xml";

// Frees the error after taking its message; a null error gives "unknown error".
std::string take_error(GError* e) {
    std::string m = e ? e->message : "unknown error";
    g_clear_error(&e);
    return m;
}

// Passed to a name watch and deleted by that watch's destroy callback, so it lives until the watch
// is removed.
struct Watch {
    TrayHost* host;
    std::string name;
};

}  // namespace

MainLoopThread::MainLoopThread() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
        // Made the thread default so that sources created on this thread, such as by code passed
        // to run(), attach to this loop.
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        // Let sources queued by the last calls finish before the context goes.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
    });
}

MainLoopThread::~MainLoopThread() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

// Blocks the caller until fn has run on the loop thread, and rethrows whatever fn threw. The
// destroy callback deletes the Job once GLib is done with it.
void MainLoopThread::run(std::function<void()> fn) {
    struct Job {
        std::function<void()> fn;
        std::promise<void> done;
    };
    auto* job = new Job{std::move(fn), {}};
    auto fut = job->done.get_future();
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            auto* j = static_cast<Job*>(p);
            try {
                j->fn();
                j->done.set_value();
            } catch (...) {
                j->done.set_exception(std::current_exception());
            }
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer p) { delete static_cast<Job*>(p); });
    fut.get();
}

PrivateSessionBus::PrivateSessionBus() {
    // The daemon prints its address on fd 1, which the child points at the pipe.
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], STDOUT_FILENO);
        ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(fds[0]);
    if (line.empty()) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("dbus-daemon gave no address");
    }
    address_ = line;
    // saved_ lets the destructor put back the earlier address, or unset the variable if there was
    // none.
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateSessionBus::~PrivateSessionBus() {
    if (saved_) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

TrayHost::TrayHost() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // Taken before the thread starts; the constructor waits on it until the name is owned.
    auto owned = owned_.get_future();
    thread_ = std::thread([this] {
        g_main_context_push_thread_default(context_);
        GError* e = nullptr;
        // The address is read from the environment on the host's thread, so a PrivateSessionBus
        // made before the host is the bus the host joins.
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
        if (address) {
            // A connection of its own, so the host has its own unique name like a real panel.
            conn_ = g_dbus_connection_new_for_address_sync(
                address,
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &e);
            g_free(address);
        }
        if (!conn_) {
            g_clear_error(&e);
            // Reporting false at once lets the constructor throw without waiting out its timeout.
            owned_.set_value(false);
            g_main_context_pop_thread_default(context_);
            return;
        }
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        // There is no set handler, so every served property is read-only.
        static const GDBusInterfaceVTable vtable = {&TrayHost::method_call, &TrayHost::get_prop, nullptr, {}};
        reg_id_ = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                                    this, nullptr, nullptr);
        g_dbus_node_info_unref(info);
        // Without DO_NOT_QUEUE a second host on the same bus waits in line for the name.
        own_id_ = g_bus_own_name_on_connection(
            conn_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer self) {
                auto* h = static_cast<TrayHost*>(self);
                // owned_set_ keeps a later reacquisition of the name from setting the promise a
                // second time, which would throw.
                if (!h->owned_set_) {
                    h->owned_set_ = true;
                    h->owned_.set_value(true);
                }
            },
            nullptr, this, nullptr);
        // Runs until the destructor, or a failed constructor, quits the loop.
        g_main_loop_run(loop_);

        // Watches, the name and the object are dropped before the connection closes. Pending
        // sources are then drained so each Watch's destroy callback runs before the connection is
        // released.
        for (auto& [name, id] : watches_) g_bus_unwatch_name(id);
        g_bus_unown_name(own_id_);
        g_dbus_connection_unregister_object(conn_, reg_id_);
        g_dbus_connection_close_sync(conn_, nullptr, nullptr);
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_object_unref(conn_);
        g_main_context_pop_thread_default(context_);
    });
    // On failure the thread is stopped here, because a throwing constructor never reaches the
    // destructor.
    if (owned.wait_for(std::chrono::seconds(120)) != std::future_status::ready || !owned.get()) {
        g_main_loop_quit(loop_);
        thread_.join();
        throw std::runtime_error("stand-in tray host: could not own org.kde.StatusNotifierWatcher");
    }
}

// The loop thread uses loop_ and context_ until it returns, so the join comes before both unrefs.
TrayHost::~TrayHost() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void TrayHost::method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                           GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* h = static_cast<TrayHost*>(self);
    // Any other method, such as RegisterStatusNotifierHost, gets an empty reply.
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
        const gchar* service = nullptr;
        // &s borrows the text from params; on_register copies it into its own strings.
        g_variant_get(params, "(&s)", &service);
        h->on_register(sender, service);
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* TrayHost::get_prop(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                             gpointer self) {
    auto* h = static_cast<TrayHost*>(self);
    const std::string_view p(prop);
    // A host is always reported as registered, and the protocol version is 0.
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(h->mutex_);
    // Each entry joins the bus name and the path: ":1.5" and "/StatusNotifierItem" give
    // ":1.5/StatusNotifierItem".
    for (const auto& it : h->items_) g_variant_builder_add(&b, "s", (it.bus_name + it.path).c_str());
    return g_variant_builder_end(&b);
}

void TrayHost::on_register(const std::string& sender, const std::string& service) {
    Item item;
    // An item may register either an object path, which is then looked up on the sender's unique
    // name, or a bus name, whose item sits at /StatusNotifierItem.
    if (!service.empty() && service[0] == '/') {
        item.bus_name = sender;
        item.path = service;
    } else {
        item.bus_name = service;
        item.path = "/StatusNotifierItem";
    }
    GError* e = nullptr;
    // The bus daemon supplies the owner's process id, which tests wait on. If the lookup fails,
    // the item is not recorded and no signal is sent.
    GVariant* pid = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", item.bus_name.c_str()), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (!pid) {
        g_clear_error(&e);
        return;
    }
    guint32 p = 0;
    g_variant_get(pid, "(u)", &p);
    g_variant_unref(pid);
    item.pid = static_cast<pid_t>(p);

    // There is one watch per bus name. When that name leaves the bus, every item under it is
    // removed and waiters are woken.
    if (!watches_.count(item.bus_name)) {
        auto* w = new Watch{this, item.bus_name};
        watches_[item.bus_name] = g_bus_watch_name_on_connection(
            conn_, item.bus_name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
            [](GDBusConnection*, const gchar*, gpointer data) {
                auto* w = static_cast<Watch*>(data);
                std::lock_guard lock(w->host->mutex_);
                std::erase_if(w->host->items_, [&](const Item& i) { return i.bus_name == w->name; });
                w->host->cv_.notify_all();
            },
            w, [](gpointer data) { delete static_cast<Watch*>(data); });
    }
    {
        std::lock_guard lock(mutex_);
        // A second registration from the same bus name replaces the first.
        std::erase_if(items_, [&](const Item& i) { return i.bus_name == item.bus_name; });
        items_.push_back(item);
    }
    cv_.notify_all();
    // The signal carries the service string exactly as it was registered.
    g_dbus_connection_emit_signal(conn_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", service.c_str()), nullptr);
}

std::optional<TrayHost::Item> TrayHost::wait_for_item(pid_t pid, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<Item> found;
    // Scans under the lock on each wake, and the last item with that pid wins. If none appears
    // before the timeout, found stays empty.
    cv_.wait_for(lock, timeout, [&] {
        for (const auto& i : items_)
            if (i.pid == pid) found = i;
        return found.has_value();
    });
    return found;
}

bool TrayHost::wait_for_no_item(pid_t pid, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // True once no item has that pid; false if one is still there at the timeout.
    return cv_.wait_for(lock, timeout, [&] {
        return std::none_of(items_.begin(), items_.end(), [&](const Item& i) { return i.pid == pid; });
    });
}

GVariant* TrayHost::call(const std::string& bus, const std::string& path, const std::string& iface,
                         const std::string& method, GVariant* params) {
    GError* e = nullptr;
    // Waits up to 10 s without checking the reply type; the caller must unref the reply. Errors
    // throw with the interface, method and message.
    GVariant* reply = g_dbus_connection_call_sync(conn_, bus.c_str(), path.c_str(), iface.c_str(), method.c_str(),
                                                  params, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &e);
    if (!reply) throw std::runtime_error(iface + "." + method + ": " + take_error(e));
    return reply;
}

GVariant* TrayHost::get_property(const Item& item, const std::string& iface, const std::string& path,
                                 const std::string& name) {
    GVariant* reply = call(item.bus_name, path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", iface.c_str(), name.c_str()));
    GVariant* value = nullptr;
    // The unwrapped value is a new reference that the caller releases.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

namespace {
// Strings and object paths come back as they are. Other values come back in GVariant text form
// without type marks, so an int32 5 gives 5 and a boolean gives true or false.
std::string variant_text(GVariant* v) {
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
        return g_variant_get_string(v, nullptr);
    gchar* s = g_variant_print(v, FALSE);
    std::string out(s);
    g_free(s);
    return out;
}

std::vector<TrayHost::Pixmap> read_pixmaps(GVariant* v) {
    std::vector<TrayHost::Pixmap> out;
    GVariantIter it;
    g_variant_iter_init(&it, v);
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    while (g_variant_iter_next(&it, "(ii@ay)", &w, &h, &bytes)) {
        gsize n = 0;
        // Element size 1 reads the ay as plain bytes, which are copied before bytes is released.
        auto* data = static_cast<const unsigned char*>(g_variant_get_fixed_array(bytes, &n, 1));
        out.push_back({w, h, std::vector<unsigned char>(data, data + n)});
        g_variant_unref(bytes);
    }
    return out;
}

// Reads an (ia{sv}av) node: its id, each property as text, then each child node recursively.
TrayHost::MenuNode read_node(GVariant* node) {
    TrayHost::MenuNode out;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &out.id, &props, &children);
    GVariantIter it;
    g_variant_iter_init(&it, props);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
        out.props[key] = variant_text(value);
        g_variant_unref(value);
    }
    g_variant_iter_init(&it, children);
    GVariant* child = nullptr;
    while (g_variant_iter_next(&it, "v", &child)) {
        out.children.push_back(read_node(child));
        g_variant_unref(child);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return out;
}
}  // namespace

std::string TrayHost::property_text(const Item& item, const std::string& name) {
    GVariant* v = get_property(item, "org.kde.StatusNotifierItem", item.path, name);
    std::string out = variant_text(v);
    g_variant_unref(v);
    return out;
}

std::vector<TrayHost::Pixmap> TrayHost::icon_pixmaps(const Item& item) {
    GVariant* v = get_property(item, "org.kde.StatusNotifierItem", item.path, "IconPixmap");
    auto out = read_pixmaps(v);
    g_variant_unref(v);
    return out;
}

TrayHost::ToolTip TrayHost::tool_tip(const Item& item) {
    GVariant* v = get_property(item, "org.kde.StatusNotifierItem", item.path, "ToolTip");
    const gchar *icon = nullptr, *title = nullptr, *desc = nullptr;
    // The signature is (s a(iiay) s s), and the nullptr skips the pixmaps. icon, title and desc
    // point into v, which is released only after out is built.
    g_variant_get(v, "(&sa(iiay)&s&s)", &icon, nullptr, &title, &desc);
    ToolTip out{icon, title, desc};
    g_variant_unref(v);
    return out;
}

void TrayHost::call_item(const Item& item, const std::string& method) {
    // Both int arguments are sent as 0.
    g_variant_unref(call(item.bus_name, item.path, "org.kde.StatusNotifierItem", method, g_variant_new("(ii)", 0, 0)));
}

void TrayHost::provide_activation_token(const Item& item, const std::string& token) {
    g_variant_unref(call(item.bus_name, item.path, "org.kde.StatusNotifierItem", "ProvideXdgActivationToken",
                         g_variant_new("(s)", token.c_str())));
}

TrayHost::MenuNode TrayHost::menu_layout(const Item& item) {
    // The Menu property names the dbusmenu object path on the item's own bus name; it is read anew
    // on each call.
    const std::string menu = property_text(item, "Menu");
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    // GetLayout from id 0 with depth -1 and an empty property-name list asks for the whole tree
    // with all properties.
    GVariant* reply = call(item.bus_name, menu, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_builder_end(&names)));
    guint32 revision = 0;
    GVariant* layout = nullptr;
    // The revision is read but not used.
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
    auto out = read_node(layout);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return out;
}

void TrayHost::menu_event(const Item& item, int id, const std::string& event) {
    const std::string menu = property_text(item, "Menu");
    // Event takes the item id, the event name, a variant payload sent as int32 0, and a timestamp
    // of 0.
    g_variant_unref(call(item.bus_name, menu, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, event.c_str(), g_variant_new_int32(0), 0u)));
}

}  // namespace homvale::testing
