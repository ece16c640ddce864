/*
 * Serves the desktop notification D-Bus interface from a GLib main loop on a thread of its own,
 * recording each Notify call together with its sender's pid. The constructor starts that thread
 * and blocks on the shared mutex and condition variable until run() reports, through set_owner,
 * that the bus name was acquired or that setup failed. A failure, or 120 s with no outcome, tears
 * the thread down and throws. on_call appends notices under the same mutex and wakes every waiter,
 * while notices() and wait_for() read them from the test's thread, filtered by pid. shutdown must
 * run before the Impl is deleted.
 */
#include "support/notification_service.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace homvale::testing {

namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
// run() registers the first interface of this XML, and the format string in on_call's Notify
// branch must match the Notify argument list given here.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

}  // namespace

struct NotificationService::Impl {
    std::vector<std::string> capabilities;
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::vector<Notice> notices;
    // Ids returned by Notify start at 1 and rise by one per call, taken under the mutex.
    std::uint32_t next_id = 1;
    // Leaves Waiting once only; Owned can later become Failed when the name is lost or set_owner
    // is called with Failed.
    enum class Owner { Waiting, Owned, Failed } owner = Owner::Waiting;
    std::string failure;

    GMainContext* context = nullptr;
    // Atomic because shutdown writes it from the owner's thread while the loop thread reads it
    // between iterations.
    std::atomic<bool> stop{false};
    std::thread thread;

    // The flag must be set before the wakeup so the blocked iteration returns and sees it; the
    // context is unreferenced only after the join, because run() iterates it until then.
    void shutdown() {
        stop.store(true);
        g_main_context_wakeup(context);
        if (thread.joinable()) thread.join();
        g_main_context_unref(context);
    }

    // Runs on the service thread for each call on the registered object; every branch answers the
    // invocation exactly once.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::string m = method;
        if (m == "Notify") {
            const gchar *app, *icon, *summary, *body;
            guint32 replaces;
            GVariantIter *actions, *hints;
            gint32 timeout;
            // The &s strings borrow from params and are copied into the Notice before returning;
            // the two arrays come back as iterators that must be freed here.
            g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                          &timeout);
            g_variant_iter_free(actions);
            long pid = 0;
            const gchar* key;
            GVariant* value;
            // Only the sender-pid hint is kept, read from any of four integer types: a client
            // sending int64 4321 or uint32 4321 records 4321 either way, and one sending no hint
            // records 0.
            while (g_variant_iter_loop(hints, "{&sv}", &key, &value)) {
                if (g_strcmp0(key, "sender-pid") != 0) continue;
                if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT64)) pid = static_cast<long>(g_variant_get_int64(value));
                else if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) pid = g_variant_get_uint32(value);
                else if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) pid = g_variant_get_int32(value);
                else if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT64)) pid = static_cast<long>(g_variant_get_uint64(value));
            }
            g_variant_iter_free(hints);
            std::uint32_t id;
            {
                std::lock_guard lock(self->mutex);
                // Storing the notice and taking its id under one lock keeps ids in storage order;
                // notify_all wakes every wait_for so each recounts its own pid.
                self->notices.push_back({app, summary, body, pid});
                id = self->next_id++;
                self->cv.notify_all();
            }
            g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
        } else if (m == "GetCapabilities") {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
            for (const auto& c : self->capabilities) g_variant_builder_add(&b, "s", c.c_str());
            g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &b));
        } else if (m == "GetServerInformation") {
            g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "stand-in", "tests", "1", "1.2"));
        } else {
            // Calls other than the three handled above get an empty reply.
            g_dbus_method_invocation_return_value(inv, nullptr);
        }
    }

    // Failed always replaces the state, any other outcome only a Waiting one; the notify runs even
    // when nothing changed, which predicate waits tolerate.
    void set_owner(Owner o, std::string why = {}) {
        std::lock_guard lock(mutex);
        if (owner == Owner::Waiting || o == Owner::Failed) {
            owner = o;
            failure = std::move(why);
        }
        cv.notify_all();
    }

    void run() {
        // With the context as thread default, the connection's and the name's callbacks dispatch
        // on this thread's loop.
        g_main_context_push_thread_default(context);
        GError* err = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        GDBusConnection* conn = nullptr;
        if (address) {
            // A private connection, not the shared one, so closing it at the end drops the object
            // and the name without touching other users of the session bus.
            conn = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &err);
            g_free(address);
        }
        guint reg = 0, own = 0;
        if (conn) {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
            // Static so the table outlives the registration that points to it.
            static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
            reg = g_dbus_connection_register_object(conn, kObjectPath, node->interfaces[0], &vtable, this, nullptr,
                                                    &err);
            g_dbus_node_info_unref(node);
        }
        if (!conn || !reg) {
            // err holds the message of whichever step failed; with no address, neither later step
            // ran.
            set_owner(Owner::Failed, err ? err->message : "no session bus");
            if (err) g_error_free(err);
        } else {
            // Queued behind any other test that holds the name.
            own = g_bus_own_name_on_connection(
                conn, kBusName, G_BUS_NAME_OWNER_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, gpointer d) { static_cast<Impl*>(d)->set_owner(Owner::Owned); },
                [](GDBusConnection*, const gchar*, gpointer d) {
                    auto* self = static_cast<Impl*>(d);
                    std::lock_guard lock(self->mutex);
                    // A loss while still Waiting changes nothing, so the constructor keeps
                    // waiting; only a loss after ownership becomes Failed.
                    if (self->owner == Owner::Owned) self->owner = Owner::Failed, self->failure = "name lost";
                    self->cv.notify_all();
                },
                this, nullptr);
            while (!stop.load()) g_main_context_iteration(context, TRUE);
        }
        // Teardown reverses setup, each step only if it happened.
        if (own) g_bus_unown_name(own);
        if (reg) g_dbus_connection_unregister_object(conn, reg);
        if (conn) {
            g_dbus_connection_close_sync(conn, nullptr, nullptr);
            g_object_unref(conn);
        }
        g_main_context_pop_thread_default(context);
    }
};

NotificationService::NotificationService(std::vector<std::string> capabilities) : impl_(new Impl) {
    impl_->capabilities = std::move(capabilities);
    impl_->context = g_main_context_new();
    impl_->thread = std::thread([this] { impl_->run(); });
    std::unique_lock lock(impl_->mutex);
    // 120 s because the name may sit queued behind another test's service until that one ends.
    bool done = impl_->cv.wait_for(lock, std::chrono::seconds(120),
                                   [this] { return impl_->owner != Impl::Owner::Waiting; });
    if (!done || impl_->owner == Impl::Owner::Failed) {
        std::string why = done ? impl_->failure : "timed out waiting for the bus name";
        // Unlocked before shutdown: the loop thread's callbacks take this mutex, so joining while
        // holding it could block for good.
        lock.unlock();
        impl_->shutdown();
        // The destructor does not run after a throwing constructor, so the Impl is freed here.
        delete impl_;
        throw std::runtime_error("notification stand-in: " + why);
    }
}

NotificationService::~NotificationService() {
    impl_->shutdown();
    delete impl_;
}

std::vector<NotificationService::Notice> NotificationService::notices(long pid) const {
    // 0 is replaced by this process's pid, so a query never returns notices recorded without the
    // hint.
    if (pid == 0) pid = ::getpid();
    std::lock_guard lock(impl_->mutex);
    std::vector<Notice> out;
    for (const auto& n : impl_->notices)
        if (n.sender_pid == pid) out.push_back(n);
    return out;
}

bool NotificationService::wait_for(std::size_t count, std::chrono::milliseconds timeout, long pid) const {
    if (pid == 0) pid = ::getpid();
    std::unique_lock lock(impl_->mutex);
    // The predicate recounts matching notices on every wake; false after the timeout if fewer than
    // count arrived.
    return impl_->cv.wait_for(lock, timeout, [&] {
        std::size_t n = 0;
        for (const auto& x : impl_->notices) n += x.sender_pid == pid;
        return n >= count;
    });
}

}  // namespace homvale::testing
