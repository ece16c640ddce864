/*
 * Runs one test again in a child copy of this executable under dbus-run-session with a bus
 * configuration that starts nothing on demand, a keyring daemon launched by a bash script, and an
 * environment made from this one with the listed variables replaced. Inside the child, helpers
 * find, lock, unlock, stop and restart that daemon over D-Bus: its pid comes from the bus daemon,
 * locking goes through libsecret, unlocking through direct calls to the secrets service, and each
 * restart polls the pid until a different owner appears. in_own_keychain tells the test which side
 * it is on.
 */
#include "support/own_keychain.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include "support/temp_dir.hpp"

extern char** environ;

namespace homvale::testing {

namespace fs = std::filesystem;

namespace {

// The exact entry in_own_keychain checks for; kChildHome is what the no-argument
// start_keychain_daemon reads back.
constexpr const char* kChildSwitch = "HOMVALE_OWN_KEYCHAIN=1";
constexpr const char* kChildHome = "HOMVALE_OWN_KEYCHAIN_HOME";

// A session bus with no service directory: nothing is started on demand, neither a keychain
// in place of one that was stopped, nor its password prompt.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Matches whole names with their "=", so "HOME=/x" is dropped but "HOMEPATH=/x" is kept; these
// variables are then set afresh or left out so the child sees neither the parent's bus address nor
// a display.
bool dropped(const std::string& v) {
    for (const char* name : {"HOME=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_CACHE_HOME=", "XDG_STATE_HOME=",
                             "XDG_RUNTIME_DIR=", "DBUS_SESSION_BUS_ADDRESS=", "GNOME_KEYRING_CONTROL=", "DISPLAY=",
                             "WAYLAND_DISPLAY=", "HOMVALE_OWN_KEYCHAIN=", "HOMVALE_OWN_KEYCHAIN_HOME="})
        if (v.rfind(name, 0) == 0) return true;
    return false;
}

// This process's session bus, or the bus at `address`; null when it cannot be reached.
GDBusConnection* session_bus(const std::string& address = {}) {
    GError* err = nullptr;
    // An empty address returns a reference to GLib's shared session connection, any other a new
    // private one; either way the caller unrefs it.
    GDBusConnection* bus =
        address.empty()
            ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err)
            : g_dbus_connection_new_for_address_sync(
                  address.c_str(),
                  GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, &err);
    if (err != nullptr) g_error_free(err);
    return bus;
}

// One call to the keychain daemon; the reply, or null.
GVariant* keychain_call(GDBusConnection* bus, const char* interface, const char* method, GVariant* args,
                        const char* reply_type) {
    GError* err = nullptr;
    // A reply of another type than reply_type becomes an error, so the result is null as for any
    // failed call.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", interface,
                                                  method, args, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                  10000, nullptr, &err);
    if (err != nullptr) g_error_free(err);
    return reply;
}

}  // namespace

ChildRun run_with_own_keychain(const std::string& name, const fs::path& home, bool login_collection) {
    ChildRun run;
    fs::create_directories(home / "runtime");
    // Replace mode leaves exactly rwx for the owner, the access a runtime folder needs.
    fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    const fs::path config = home / "bus.conf";
    write_quiet_bus_config(config);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (!dropped(*e)) env.emplace_back(*e);
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    env.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
    env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
    env.push_back("XDG_STATE_HOME=" + (home / ".local/state").string());
    env.push_back("XDG_RUNTIME_DIR=" + (home / "runtime").string());
    env.push_back(kChildSwitch);
    // The daemon keeps its files there: one started again reads them, whatever HOME the test moved to.
    env.push_back(std::string(kChildHome) + "=" + home.string());
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);

    // The child is this executable, found through /proc; the filter makes it run only the named
    // test.
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    const std::string config_arg = "--config-file=" + config.string();
    const std::string filter = "--gtest_filter=" + name;
    // bash gets exe as $0 and the filter as $1, and execs them once the secrets name is on the
    // private bus or the 120 s wait ends; with login_collection, the empty line piped to --unlock
    // becomes the password that unlock_keychain later sends.
    const char* script = login_collection
                             ? "eval \"$(echo | gnome-keyring-daemon --unlock --components=secrets)\" >/dev/null\n"
                               "export GNOME_KEYRING_CONTROL\n"
                               "gdbus wait --session --timeout 120 org.freedesktop.secrets\n"
                               "exec \"$0\" \"$@\"\n"
                             : "eval \"$(gnome-keyring-daemon --start --components=secrets)\" >/dev/null\n"
                               "export GNOME_KEYRING_CONTROL\n"
                               "gdbus wait --session --timeout 120 org.freedesktop.secrets\n"
                               "exec \"$0\" \"$@\"\n";
    const char* argv[] = {"/usr/bin/dbus-run-session", config_arg.c_str(), "--", "/bin/bash", "-c", script,
                          exe.c_str(), filter.c_str(), nullptr};
    const fs::path out = home / "child.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdout opens child.txt and stderr is duplicated from it, so both streams land in the one
    // file read back below.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child leads a new process group, so on timeout the kill to the negative pid reaches
    // everything dbus-run-session started.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, &attr, const_cast<char**>(argv), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        run.output = "dbus-run-session did not start";
        return run;
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Polls every 20 ms; past 120 s the whole group is killed and reaped, and the note is put
    // ahead of whatever the child printed.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            run.output = "the child did not end within 120 s\n";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.output += read_file(out);
    // Both a clean exit and the one-test summary are needed; a filter matching nothing, or a
    // skipped test, prints no such line and counts as failed.
    run.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                 run.output.find("[  PASSED  ] 1 test.") != std::string::npos;
    return run;
}

void write_quiet_bus_config(const fs::path& file) { write_file(file, kBusConfig); }

bool in_own_keychain() {
    const char* v = std::getenv("HOMVALE_OWN_KEYCHAIN");
    return v != nullptr && std::string(v) == "1";
}

// Asks the bus daemon which process owns the secrets name; no bus or no owner makes the call fail
// and gives -1.
pid_t keychain_daemon_pid(const std::string& bus_address) {
    GDBusConnection* bus = session_bus(bus_address);
    if (bus == nullptr) return -1;
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
        g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        &err);
    g_object_unref(bus);
    if (err != nullptr) {
        g_error_free(err);
        return -1;
    }
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<pid_t>(pid);
}

// Works on this process's default session bus through libsecret's shared service, unlike the
// unlock, which can take another bus.
bool lock_keychain() {
    GError* err = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
    if (service == nullptr) {
        if (err != nullptr) g_error_free(err);
        return false;
    }
    SecretCollection* c =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
    if (err != nullptr) g_error_free(err);
    if (c == nullptr) {
        g_object_unref(service);
        return false;
    }
    // The list only borrows c: g_list_free releases the cells, and c is unreferenced on its own
    // below.
    GList* objects = g_list_append(nullptr, c);
    err = nullptr;
    (void)secret_service_lock_sync(service, objects, nullptr, nullptr, &err);
    g_object_unref(service);
    g_list_free(objects);
    bool locked = err == nullptr;
    if (err != nullptr) g_error_free(err);
    // The proxy learns of the change from the daemon's signal: asked again, not cached.
    g_object_unref(c);
    return locked;
}

bool unlock_keychain(const std::string& bus_address) {
    GDBusConnection* bus = session_bus(bus_address);
    if (bus == nullptr) return false;
    bool unlocked = false;
    // The password travels in a plain transfer session of this same connection.
    GVariant* alias = keychain_call(bus, "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"),
                                    "(o)");
    // A plain session carries the secret unencrypted; its output value is not needed and is
    // dropped.
    GVariant* opened = keychain_call(bus, "org.freedesktop.Secret.Service", "OpenSession",
                                     g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    if (alias != nullptr && opened != nullptr) {
        const gchar* collection = nullptr;
        g_variant_get(alias, "(&o)", &collection);
        GVariant* output = nullptr;
        const gchar* session = nullptr;
        g_variant_get(opened, "(v&o)", &output, &session);
        g_variant_unref(output);
        GVariant* empty = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
        // What `echo |` gave the daemon that made the collection: a line end alone.
        GVariant* password = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "\n", 1, 1);
        // A secret is the session path, empty parameters, the password bytes and their content
        // type.
        GVariant* secret = g_variant_new("(o@ay@ays)", session, empty, password, "text/plain");
        GVariant* done = keychain_call(bus, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                       "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collection, secret),
                                       "()");
        // The secrets interface answers ReadAlias with "/" when no default collection exists, so a
        // successful call on it does not count.
        unlocked = done != nullptr && std::string(collection) != "/";
        if (done != nullptr) g_variant_unref(done);
    }
    if (alias != nullptr) g_variant_unref(alias);
    if (opened != nullptr) g_variant_unref(opened);
    g_object_unref(bus);
    return unlocked;
}

// Kills the owner on this process's bus, then polls up to 250 times at 20 ms (5 s) until the name
// has no owner.
bool stop_keychain_daemon() {
    pid_t pid = keychain_daemon_pid();
    if (pid <= 0 || ::kill(pid, SIGKILL) != 0) return false;
    for (int i = 0; i < 250; ++i) {
        if (keychain_daemon_pid() < 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool start_keychain_daemon(const std::string& bus_address, const std::vector<std::string>& env) {
    // A daemon still there is replaced, its files read again.
    const pid_t before = keychain_daemon_pid(bus_address);
    // The empty line piped in is the same password the first daemon's collection was made with,
    // and --replace takes over from a daemon still on the bus.
    const char* argv[] = {"/bin/sh", "-c",
                          "echo | gnome-keyring-daemon --replace --unlock --components=secrets >/dev/null 2>&1", nullptr};
    // Copied because execve-style arrays need non-const char pointers into the strings.
    std::vector<std::string> entries = env;
    std::vector<char*> envp;
    for (auto& v : entries) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // An empty env passes this process's own environment instead.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), env.empty() ? environ : envp.data()) != 0)
        return false;
    int status = 0;
    ::waitpid(pid, &status, 0);  // the daemon goes on in the background
    // Up to 1500 polls at 20 ms (30 s) for an owner whose pid differs from the one before.
    for (int i = 0; i < 1500; ++i) {
        const pid_t now = keychain_daemon_pid(bus_address);
        if (now > 0 && now != before) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool start_keychain_daemon() {
    // Set only in the child; HOME and XDG_DATA_HOME are pointed back at the folder the first
    // daemon used, so its files are found even if the test changed HOME.
    const char* home = std::getenv(kChildHome);
    if (home == nullptr) return false;
    const fs::path h(home);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string v(*e);
        if (v.rfind("HOME=", 0) != 0 && v.rfind("XDG_DATA_HOME=", 0) != 0) env.push_back(v);
    }
    env.push_back("HOME=" + h.string());
    env.push_back("XDG_DATA_HOME=" + (h / ".local/share").string());
    return start_keychain_daemon({}, env);
}

}  // namespace homvale::testing
