#pragma once
// A keychain daemon of a test's own, to lock it or stop it without touching the one the other
// tests share. The test runs again in a child copy of this program, on a session bus of its own
// where no service starts on demand and with no display, so that a keychain prompt cannot open,
// as on a headless machine; the daemon's login collection is unlocked, with an empty password.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace homvale::testing {

struct ChildRun {
    bool passed = false;  // the child's test ran and passed
    std::string output;   // what it printed, for the failure message
};

// Runs the test `name` ("suite.test") in such a child, its HOME and XDG folders under `home`.
// Without `login_collection` the daemon starts with no collection to store into, as one started
// on demand does before anyone has unlocked it.
ChildRun run_with_own_keychain(const std::string& name, const std::filesystem::path& home,
                               bool login_collection = true);

// Writes the configuration of such a bus: a session bus where nothing starts on demand.
void write_quiet_bus_config(const std::filesystem::path& file);

// Whether this process is that child: the test does its work there and skips elsewhere.
bool in_own_keychain();

// The process id of the daemon owning the keychain's name on the bus, or -1. `bus_address`:
// another bus than this process's session bus (a driven program's).
pid_t keychain_daemon_pid(const std::string& bus_address = {});

// Locks the default collection, as a lock screen or a timeout does; false when it did not.
bool lock_keychain();

// Unlocks the default collection with the password it was made with, as the user typing it in
// the keychain's own prompt does; false when it did not.
bool unlock_keychain(const std::string& bus_address = {});

// Ends the test's own daemon and waits until its name has left the bus.
bool stop_keychain_daemon();

// Starts the daemon again on the test's own bus, unlocked with the same password, as a user
// does once it has gone (its items are read back from its files, in the child's own HOME); one
// still running is replaced. Waits until the new one's name is on the bus.
bool start_keychain_daemon();
// The same on another bus, the daemon started in the environment `env` (NAME=value entries).
bool start_keychain_daemon(const std::string& bus_address, const std::vector<std::string>& env);

}  // namespace homvale::testing
