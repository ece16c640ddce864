/*
 * Publishes the program's tray icon on the session D-Bus as a StatusNotifierItem, with its
 * right-click menu exported through the dbusmenu interface. build_tray checks the icon and turns
 * its RGBA pixels into ARGB, then SniTray::start gets the bus, exports both objects, owns a
 * per-process bus name and watches for the notification host. Registration with the host is tried
 * only once the name is owned and a host is present, and again each time a host appears. Clicks on
 * the icon and menu come back as method calls that answer the bus first and then run the
 * TrayActions. The app-level build_tray wires those actions to the app and hands the tray to the
 * app state.
 */
#include "tray/tray.hpp"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "app/session.hpp"
#include "shell/plugins/log.hpp"

namespace homvale::tray {
namespace {

// The Menu property returns kMenuPath, so the menu object must be exported at exactly this path
// for hosts to find it.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// Used both as the bus name and as the interface name of the RegisterStatusNotifierItem call in
// try_register.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// Introspection data for export_object; only the first interface of the node is registered, so
// this node holds just the item interface.
constexpr const char* kItemXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <method name="ProvideXdgActivationToken"><arg name="token" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

// The menu's interface, exported at kMenuPath. Every method listed here is answered in menu_call;
// any other name gets UnknownMethod.
constexpr const char* kMenuXml = R"xml(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/>
   <arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/>
   <arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/>
   <arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg type="i" name="id" direction="in"/>
   <arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="ai" name="updatesNeeded" direction="out"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg type="a(ia{sv})" name="updatedProps"/>
   <arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
  <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
 </interface>
</node>)xml";

// The menu never changes, so one layout revision serves the whole run.
constexpr guint32 kMenuRevision = 1;
// The invisible root of the layout; kMenu entries are its only children and none of them has
// children of its own.
constexpr gint32 kRootId = 0;

// One fixed row of the menu; ids must be unique and non-zero, since 0 is the root and find_entry
// returns the first match.
struct MenuEntry {
    gint32 id;
    std::string_view key;    // empty for the separator
    std::string_view label;
};

// Display order: open, folder, separator, quit.
constexpr MenuEntry kMenu[] = {
    {1, kItemOpen, kLabelOpen},
    {2, kItemFolder, kLabelFolder},
    {3, {}, {}},
    {4, kItemQuit, kLabelQuit},
};

// Linear search over the four rows; returns nullptr for the root id 0 and for any unknown id.
const MenuEntry* find_entry(gint32 id) {
    for (const auto& e : kMenu)
        if (e.id == id) return &e;
    return nullptr;
}

// Every dbusmenu method checks ids through this, so the root is accepted even though it has no
// MenuEntry.
bool known_id(gint32 id) { return id == kRootId || find_entry(id) != nullptr; }

// Pre-incremented into the bus name, so a process's first tray gets suffix 1 and a second tray in
// the same process never asks for the same name.
std::atomic<int> g_item_counter{0};

// Owns a GError filled through `&err.e` and frees it at scope end; message() falls back to a fixed
// text when the call set no error.
struct GErrorPtr {
    GError* e = nullptr;
    ~GErrorPtr() { g_clear_error(&e); }
    std::string message() const { return e ? e->message : "erreur inconnue"; }
};

// The properties of one menu entry, limited to `wanted` when it is not empty.
GVariant* entry_properties(gint32 id, const std::vector<std::string>& wanted) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    // make() runs only after the name filter passes, so no variant is created for a property the
    // caller did not ask for; an empty `wanted` keeps them all.
    auto add = [&](const char* name, auto make) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), name) == wanted.end()) return;
        g_variant_builder_add(&b, "{sv}", name, make());
    };
    // The root only says its children form a submenu. An id known to neither branch yields an
    // empty dictionary rather than an error.
    if (id == kRootId) {
        add("children-display", [] { return g_variant_new_string("submenu"); });
    } else if (const MenuEntry* e = find_entry(id)) {
        if (e->key.empty()) {
            add("type", [] { return g_variant_new_string("separator"); });
        } else {
            // Copied into a std::string because a string_view need not end in NUL, and
            // g_variant_new_string needs a C string.
            std::string label(e->label);
            add("label", [&] { return g_variant_new_string(label.c_str()); });
            add("enabled", [] { return g_variant_new_boolean(TRUE); });
        }
        add("visible", [] { return g_variant_new_boolean(TRUE); });
    }
    return g_variant_builder_end(&b);
}

// Builds one (ia{sv}av) node. A negative depth means every level, as the dbusmenu convention has
// it. Example: GetLayout(0, 1) gives the root with four children, each with an empty child list.
// Depth 0 gives the root alone.
GVariant* layout_node(gint32 id, gint32 depth, const std::vector<std::string>& wanted) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == kRootId && depth != 0) {
        for (const auto& e : kMenu)
            g_variant_builder_add(&children, "v", layout_node(e.id, depth < 0 ? -1 : depth - 1, wanted));
    }
    // The @ conversions take over the floating variants from entry_properties and the children
    // builder, so nothing here needs freeing.
    return g_variant_new("(i@a{sv}@av)", id, entry_properties(id, wanted), g_variant_builder_end(&children));
}

// "&s" only borrows each string from `as`, so each one is copied before the caller unrefs the
// array.
std::vector<std::string> string_list(GVariant* as) {
    std::vector<std::string> out;
    GVariantIter it;
    g_variant_iter_init(&it, as);
    const gchar* s = nullptr;
    while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
    return out;
}

// Reads an "ai" array into a vector; the caller still owns and unrefs `ai`.
std::vector<gint32> int_list(GVariant* ai) {
    std::vector<gint32> out;
    GVariantIter it;
    g_variant_iter_init(&it, ai);
    gint32 v = 0;
    while (g_variant_iter_next(&it, "i", &v)) out.push_back(v);
    return out;
}

// Hosts read overlay, attention and tooltip pixmaps as arrays, so an empty array stands for
// "none".
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// A handler's exception must not cross the C frames of the bus library.
template <class F>
void guarded(const char* what, F&& f) {
    // Runs f and logs whatever it throws, so the exception ends here instead of unwinding through
    // GIO's callback frames.
    try {
        f();
    } catch (const std::exception& ex) {
        log::logf(log::Level::Error, log::kTray, "{} : {}", what, ex.what());
    } catch (...) {
        log::logf(log::Level::Error, log::kTray, "{} : exception inconnue", what);
    }
}

// One exported icon. `this` is the user data of both exported objects and of every bus callback,
// so all of them must be released before the object dies.
class SniTray final : public Tray {
public:
    // The bus name joins the process id and the counter. For example, process 4321's first tray
    // ends in "-4321-1".
    SniTray(shell::AppHandle& app, TrayActions actions, int width, int height, std::vector<std::uint8_t> argb)
        : app_(app), actions_(std::move(actions)), width_(width), height_(height), argb_(std::move(argb)),
          name_(fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++g_item_counter)) {}

    // Unwatching and unowning come first so no name callback reaches a dying object. Cancelling
    // makes a pending registration reply arrive as Cancelled. Only then are the objects
    // unregistered and the connection dropped.
    ~SniTray() override {
        if (watch_id_) g_bus_unwatch_name(watch_id_);
        if (own_id_) g_bus_unown_name(own_id_);
        if (cancel_) {
            g_cancellable_cancel(cancel_);
            g_object_unref(cancel_);
        }
        if (conn_) {
            if (item_reg_) g_dbus_connection_unregister_object(conn_, item_reg_);
            if (menu_reg_) g_dbus_connection_unregister_object(conn_, menu_reg_);
            g_object_unref(conn_);
        }
    }

    // The unique name owned on the session bus, as handed to the host in try_register.
    std::string bus_name() const override { return name_; }

    // Must run once, right after construction. On any failure it returns early, and the destructor
    // releases whatever was set up up to that point.
    Status start() {
        GErrorPtr err;
        conn_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err.e);
        if (!conn_) return AppError::other(fmt::format("bus de session indisponible : {}", err.message()));
        // Created before any asynchronous call, so every call to the host can be cancelled by the
        // destructor.
        cancel_ = g_cancellable_new();

        HV_TRY(export_object(kItemXml, kItemPath, &item_vtable_, &item_reg_));
        HV_TRY(export_object(kMenuXml, kMenuPath, &menu_vtable_, &menu_reg_));

        // Both name callbacks get `this`. try_register only proceeds once on_name_acquired has set
        // name_owned_.
        own_id_ = g_bus_own_name_on_connection(conn_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                               &SniTray::on_name_acquired, &SniTray::on_name_lost, this, nullptr);
        // The host may start after us or restart: register each time a watcher appears.
        watch_id_ = g_bus_watch_name_on_connection(conn_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                   &SniTray::on_watcher_appeared, &SniTray::on_watcher_vanished,
                                                   this, nullptr);
        // The icon shows up only later, asynchronously, once both the name and a host are present.
        return {};
    }

private:
    // Parses the XML, registers its first interface at `path` with `vtable`, and stores the
    // registration id in *reg for the destructor.
    Status export_object(const char* xml, const char* path, const GDBusInterfaceVTable* vtable, guint* reg) {
        GErrorPtr err;
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, &err.e);
        if (!info) return AppError::other(fmt::format("interface de l'icône invalide : {}", err.message()));
        *reg = g_dbus_connection_register_object(conn_, path, info->interfaces[0], vtable, this, nullptr, &err.e);
        g_dbus_node_info_unref(info);
        // A registration id of 0 means failure; the message comes from the GError filled by the
        // register call.
        if (*reg == 0) return AppError::other(fmt::format("icône non exportée : {}", err.message()));
        return {};
    }

    // Called from both on_name_acquired and on_watcher_appeared, so whichever of the two comes
    // last sends the request; a host that restarts gets it again.
    void try_register() {
        if (!name_owned_ || !watcher_present_) return;
        g_dbus_connection_call(conn_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel_,
                               &SniTray::on_registered, this);
    }

    // A successful reply carries nothing of use and is simply freed; only failures are logged.
    static void on_registered(GObject* source, GAsyncResult* res, gpointer self) {
        GErrorPtr err;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err.e);
        if (reply) {
            g_variant_unref(reply);
            return;
        }
        // Cancelled means the tray is gone: `self` must not be touched.
        if (g_error_matches(err.e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
        (void)self;
        log::logf(log::Level::Warn, log::kTray, "icône non enregistrée auprès de la zone de notification : {}",
                  err.message());
    }

    // Owning the name is one of the two conditions for registering.
    static void on_name_acquired(GDBusConnection*, const gchar*, gpointer self) {
        auto* t = static_cast<SniTray*>(self);
        t->name_owned_ = true;
        t->try_register();
    }
    // Stops further registrations until the name is acquired again; the exported objects stay in
    // place.
    static void on_name_lost(GDBusConnection*, const gchar* name, gpointer self) {
        auto* t = static_cast<SniTray*>(self);
        t->name_owned_ = false;
        log::logf(log::Level::Warn, log::kTray, "nom de bus de l'icône perdu : {}", name);
    }
    // Runs on every appearance of the host name, including a restart of the host.
    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        auto* t = static_cast<SniTray*>(self);
        t->watcher_present_ = true;
        t->try_register();
    }
    // Only clears the flag; the next appearance registers again.
    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
        static_cast<SniTray*>(self)->watcher_present_ = false;
        log::info(log::kTray, "aucune zone de notification sur le bus : l'icône s'y inscrira dès qu'elle sera là");
    }

    // A Wayland compositor gives the focus only with the token the panel got for this click.
    static void use_activation_token(const gchar* token) {
#ifdef GDK_WINDOWING_WAYLAND
        // Outside Wayland, or without a default display, the token is ignored.
        GdkDisplay* display = gdk_display_get_default();
        if (display && GDK_IS_WAYLAND_DISPLAY(display))
            gdk_wayland_display_set_startup_notification_id(display, token);
#else
        (void)token;
#endif
    }

    // --- org.kde.StatusNotifierItem

    GVariant* icon_pixmaps() const {
        // A single pixmap of width_ × height_ built from argb_, whose length build_tray checked as
        // width × height × 4.
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb_.data(), argb_.size(), 1);
        g_variant_builder_add(&b, "(ii@ay)", width_, height_, bytes);
        return g_variant_builder_end(&b);
    }

    // Read-only properties of the item. Every name in kItemXml has an answer here; any other name
    // yields UnknownProperty.
    static GVariant* item_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop,
                              GError** error, gpointer self) {
        auto* t = static_cast<SniTray*>(self);
        const std::string_view p(prop);
        // Names the kind of item, which hosts may use for grouping.
        if (p == "Category") return g_variant_new_string("ApplicationStatus");
        if (p == "Id") return g_variant_new_string(std::string(kTrayId).c_str());
        // No text beside the icon; hosts show this name only in lists and to screen readers.
        if (p == "Title") return g_variant_new_string("Homvale");
        if (p == "Status") return g_variant_new_string("Active");
        if (p == "WindowId") return g_variant_new_int32(0);
        // The icon is sent as pixels only: IconName and IconThemePath stay empty, so hosts fall
        // back to this pixmap.
        if (p == "IconPixmap") return t->icon_pixmaps();
        if (p == "IconThemePath" || p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" ||
            p == "AttentionMovieName")
            return g_variant_new_string("");
        if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmaps();
        if (p == "ToolTip")
            return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), std::string(kTooltip).c_str(), "");
        // Not a menu-only item: a left click is Activate, the menu opens on a right click.
        if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (p == "Menu") return g_variant_new_object_path(kMenuPath);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "propriété inconnue %s", prop);
        return nullptr;
    }

    // Every method, known or not, gets an empty reply before any action runs, so the host never
    // waits on an action.
    static void item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
        auto* t = static_cast<SniTray*>(self);
        const std::string_view m(method);
        if (m == "ProvideXdgActivationToken") {
            const gchar* token = nullptr;
            g_variant_get(params, "(&s)", &token);
            use_activation_token(token);
        }
        g_dbus_method_invocation_return_value(inv, nullptr);
        // The host reports a completed click: Activate for the primary button, SecondaryActivate
        // for the middle one, ContextMenu for the right one (it shows our exported menu itself).
        TrayIconEvent ev;
        // Scroll and ProvideXdgActivationToken fall through to the return and produce no icon
        // event.
        if (m == "Activate") ev.button = MouseButton::Left;
        else if (m == "SecondaryActivate") ev.button = MouseButton::Middle;
        else if (m == "ContextMenu") ev.button = MouseButton::Right;
        else return;
        guarded("événement de l'icône", [&] { on_tray_icon_event(t->actions_, ev); });
    }

    // --- com.canonical.dbusmenu

    static GVariant* menu_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop,
                              GError** error, gpointer) {
        const std::string_view p(prop);
        // The dbusmenu protocol version this object reports.
        if (p == "Version") return g_variant_new_uint32(3);
        if (p == "TextDirection") return g_variant_new_string("ltr");
        if (p == "Status") return g_variant_new_string("normal");
        // An empty string array, since the menu has no icons.
        if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "propriété inconnue %s", prop);
        return nullptr;
    }

    // The reply to an id that known_id rejects.
    static void unknown_id(GDBusMethodInvocation* inv, gint32 id) {
        g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "élément inconnu %d", id);
    }

    // Only rows with a key act; the root, unknown ids and the separator are ignored.
    void menu_clicked(gint32 id) {
        const MenuEntry* e = find_entry(id);
        if (!e || e->key.empty()) return;
        // The program may end inside the handler: let the reply leave first.
        if (e->key == kItemQuit) g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
        guarded("menu de l'icône", [&] { on_tray_menu_event(app_, actions_, e->key); });
    }

    static void menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
        auto* t = static_cast<SniTray*>(self);
        const std::string_view m(method);
        // `parent` is checked only after `names` is released, so an early error reply leaks
        // nothing.
        if (m == "GetLayout") {
            gint32 parent = 0, depth = 0;
            GVariant* names = nullptr;
            g_variant_get(params, "(ii@as)", &parent, &depth, &names);
            auto wanted = string_list(names);
            g_variant_unref(names);
            if (!known_id(parent)) return unknown_id(inv, parent);
            g_dbus_method_invocation_return_value(
                inv, g_variant_new("(u@(ia{sv}av))", kMenuRevision, layout_node(parent, depth, wanted)));
        } else if (m == "GetGroupProperties") {
            GVariant* ids = nullptr;
            GVariant* names = nullptr;
            g_variant_get(params, "(@ai@as)", &ids, &names);
            auto wanted = string_list(names);
            auto list = int_list(ids);
            g_variant_unref(ids);
            g_variant_unref(names);
            // An empty id list is taken as "all": the root followed by the four rows.
            if (list.empty()) {
                list.push_back(kRootId);
                for (const auto& e : kMenu) list.push_back(e.id);
            }
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
            // Unknown ids are left out of the reply rather than failing the whole call.
            for (gint32 id : list)
                if (known_id(id)) g_variant_builder_add(&b, "(i@a{sv})", id, entry_properties(id, wanted));
            g_dbus_method_invocation_return_value(inv, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
        } else if (m == "GetProperty") {
            gint32 id = 0;
            const gchar* name = nullptr;
            g_variant_get(params, "(i&s)", &id, &name);
            if (!known_id(id)) return unknown_id(inv, id);
            // The dictionary holds at most the one asked-for property. A missing value, such as
            // "label" on the separator, becomes InvalidArgs.
            GVariant* props = entry_properties(id, {name});
            GVariant* value = g_variant_lookup_value(props, name, nullptr);
            // ref_sink then unref frees the floating dictionary; `value` keeps its own reference
            // and is released after the reply.
            g_variant_unref(g_variant_ref_sink(props));
            if (!value) {
                g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                      "propriété inconnue %s", name);
                return;
            }
            g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value));
            g_variant_unref(value);
        } else if (m == "Event") {
            gint32 id = 0;
            const gchar* event = nullptr;
            // The event data and the timestamp are not needed, so nullptr skips them.
            g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
            if (!known_id(id)) return unknown_id(inv, id);
            const bool clicked = std::string_view(event) == "clicked";
            // The reply goes out first, so a quit inside menu_clicked cannot leave the host
            // without an answer.
            g_dbus_method_invocation_return_value(inv, nullptr);
            if (clicked) t->menu_clicked(id);
        } else if (m == "EventGroup") {
            GVariantIter* it = nullptr;
            g_variant_get(params, "(a(isvu))", &it);
            std::vector<gint32> clicks, errors;
            gint32 id = 0;
            const gchar* event = nullptr;
            GVariant* data = nullptr;
            guint32 ts = 0;
            // iter_loop frees the previous `data` on each turn, so nothing is left to free after
            // the loop.
            while (g_variant_iter_loop(it, "(i&svu)", &id, &event, &data, &ts)) {
                if (!known_id(id)) errors.push_back(id);
                else if (std::string_view(event) == "clicked") clicks.push_back(id);
            }
            g_variant_iter_free(it);
            GVariant* err_ids = g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, errors.data(), errors.size(),
                                                          sizeof(gint32));
            g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai)", err_ids));
            // Clicks run in order, and only after the reply listing the unknown ids has been sent.
            for (gint32 c : clicks) t->menu_clicked(c);
        } else if (m == "AboutToShow") {
            gint32 id = 0;
            g_variant_get(params, "(i)", &id);
            if (!known_id(id)) return unknown_id(inv, id);
            // FALSE: the layout never changes, so the host need not fetch it again.
            g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
        } else if (m == "AboutToShowGroup") {
            GVariant* ids = nullptr;
            g_variant_get(params, "(@ai)", &ids);
            std::vector<gint32> errors;
            for (gint32 id : int_list(ids))
                if (!known_id(id)) errors.push_back(id);
            g_variant_unref(ids);
            // updatesNeeded is always empty; only unknown ids are reported.
            GVariant* none = g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, nullptr, 0, sizeof(gint32));
            GVariant* err_ids = g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, errors.data(), errors.size(),
                                                          sizeof(gint32));
            g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai@ai)", none, err_ids));
        } else {
            g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                                  "méthode inconnue %s", method);
        }
    }

    // Only method and get-property handlers are set; there is no set-property handler, since every
    // property is read-only.
    static constexpr GDBusInterfaceVTable item_vtable_ = {&SniTray::item_call, &SniTray::item_get, nullptr, {}};
    static constexpr GDBusInterfaceVTable menu_vtable_ = {&SniTray::menu_call, &SniTray::menu_get, nullptr, {}};

    shell::AppHandle& app_;
    TrayActions actions_;
    int width_;
    int height_;
    std::vector<std::uint8_t> argb_;
    std::string name_;
    // The session bus connection; it holds a reference taken in start and dropped in the
    // destructor.
    GDBusConnection* conn_ = nullptr;
    GCancellable* cancel_ = nullptr;
    // Registration ids of the two exported objects; 0 means not registered.
    guint item_reg_ = 0;
    guint menu_reg_ = 0;
    guint own_id_ = 0;
    guint watch_id_ = 0;
    // Both flags must be true before try_register calls the host.
    bool name_owned_ = false;
    bool watcher_present_ = false;
};

}  // namespace

// Unknown item ids do nothing. A failure to open the folder is only logged, never returned.
void on_tray_menu_event(shell::AppHandle& app, const TrayActions& actions, std::string_view item_id) {
    if (item_id == kItemOpen) {
        if (actions.show_main_window) actions.show_main_window();
    } else if (item_id == kItemFolder) {
        if (!actions.open_sync_folder) return;
        if (Status st = actions.open_sync_folder(); !st)
            log::logf(log::Level::Warn, log::kTray, "dossier local non ouvert : {}", error::error_message(st.error()));
    } else if (item_id == kItemQuit) {
        // Without a quit action, the program exits with code 0.
        if (actions.quit) actions.quit();
        else app.exit(0);
    }
}

// Only a left-button release counts as a click that shows the window; every other icon event is
// ignored.
void on_tray_icon_event(const TrayActions& actions, const TrayIconEvent& event) {
    if (event.kind == TrayIconEvent::Kind::Click && event.button == MouseButton::Left &&
        event.state == ButtonState::Up && actions.show_main_window)
        actions.show_main_window();
}

// Rejects a missing icon, and any size whose byte count is not width × height × 4, before anything
// touches the bus.
Result<std::unique_ptr<Tray>> build_tray(shell::AppHandle& app, std::optional<TrayImage> icon, TrayActions actions) {
    if (!icon)
        return AppError::other(
            "l'icône par défaut de la fenêtre manque : elle est déclarée dans le fichier de configuration du shell");
    const auto pixels = static_cast<std::size_t>(icon->width) * static_cast<std::size_t>(icon->height);
    if (icon->width <= 0 || icon->height <= 0 || icon->rgba.size() != pixels * 4)
        return AppError::other(fmt::format("icône de la zone de notification invalide : {} × {} pour {} octets",
                                           icon->width, icon->height, icon->rgba.size()));
    // The tray protocol wants ARGB, 32 bits per pixel in network byte order.
    std::vector<std::uint8_t> argb(icon->rgba.size());
    // Each pixel moves alpha to the front. For example, RGBA bytes (10, 20, 30, 255) become ARGB
    // (255, 10, 20, 30).
    for (std::size_t i = 0; i < argb.size(); i += 4) {
        argb[i] = icon->rgba[i + 3];
        argb[i + 1] = icon->rgba[i];
        argb[i + 2] = icon->rgba[i + 1];
        argb[i + 3] = icon->rgba[i + 2];
    }
    auto tray = std::make_unique<SniTray>(app, std::move(actions), icon->width, icon->height, std::move(argb));
    // A failed start returns its error here, and the unique_ptr's destructor releases the partly
    // started tray.
    HV_TRY(tray->start());
    return std::unique_ptr<Tray>(std::move(tray));
}

// Uses the app's default window icon and actions bound to `app`, then stores the tray in the app
// state, which owns it from then on.
Status build_tray(shell::AppHandle& app) {
    std::optional<TrayImage> icon;
    if (auto image = app.default_window_icon(); image && image->rgba) {
        // Negative sizes count as 0 bytes here; the inner build_tray then rejects them because a
        // size of 0 or less is refused.
        const auto size = static_cast<std::size_t>(std::max(image->width, 0)) *
                          static_cast<std::size_t>(std::max(image->height, 0)) * 4;
        icon = TrayImage{image->width, image->height, {image->rgba, size}};
    }
    TrayActions actions;
    // The actions capture `app` by reference; they rely on the handle outliving the tray that the
    // app state holds.
    actions.show_main_window = [&app] { app.show_main_window(); };
    actions.open_sync_folder = [&app] { return app::open_sync_folder(app, *app::app_state(app)); };
    actions.quit = [&app] { app.exit(0); };
    auto built = build_tray(app, icon, std::move(actions));
    if (!built) return std::move(built).error();
    std::shared_ptr<Tray> tray = std::move(built).value();
    // manage fails when the state already holds a tray, and that failure is reported as an error.
    if (!app.state().manage(tray)) return AppError::other("l'icône de la zone de notification existe déjà");
    return {};
}

}  // namespace homvale::tray
