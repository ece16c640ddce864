#pragma once
// The real program driven by WebKitWebDriver: the driver runs inside a private session bus of
// its own (so that the program is the primary instance there), with HOME and the XDG folders
// of the test, and starts the program in its automation mode.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace homvale::testing {

class DrivenProgram {
public:
    // How the keychain of the private bus starts, with `keychain`: unlocked; or as a headless
    // machine meets it, on a bus that starts nothing on demand (so that no password prompt can
    // open): started without its password (a collection on disk stays locked, without one there
    // is none), or not started at all.
    enum class KeychainStart { Unlocked, WithoutPassword, NotStarted };
    struct Launch {
        std::filesystem::path binary;  // empty: build/homvale-desktop
        std::vector<std::string> env;  // extra NAME=value entries for the program
        bool keychain = false;
        KeychainStart keychain_start = KeychainStart::Unlocked;
    };
    // Starts the driver and a session on build/homvale-desktop; waits until the page has loaded.
    // With `keychain`, the private bus also gets an unlocked keychain of its own (under
    // HOME and a runtime folder of the test's), so that the program can keep tokens.
    explicit DrivenProgram(const std::filesystem::path& home, bool keychain = false)
        : DrivenProgram(home, Launch{{}, {}, keychain}) {}
    DrivenProgram(const std::filesystem::path& home, const Launch& launch);
    ~DrivenProgram();
    DrivenProgram(const DrivenProgram&) = delete;
    DrivenProgram& operator=(const DrivenProgram&) = delete;

    // One WebDriver command on the session ("GET", "/title"); returns the reply's "value".
    nlohmann::json command(const std::string& method, const std::string& path,
                           const nlohmann::json& body = nlohmann::json::object());
    nlohmann::json execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
    // The script calls its last argument with the result.
    nlohmann::json execute_async(const std::string& script, const nlohmann::json& args = nlohmann::json::array());

    // Sends {cmd, args} through the page's command channel; returns the reply envelope
    // ({"ok": value} or {"err": value}).
    nlohmann::json invoke(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());

    // The button whose text is `label`, clicked the way a user does.
    void click_button(const std::string& label);
    // The program's window as the display shows it, as PNG bytes.
    std::string screenshot_png();

    // The program's process (found among the driver's descendants).
    pid_t program_pid();
    // The program's environment variable (for starting a second instance on the same bus).
    std::string program_env(const std::string& name);
    // On the program's bus: the keychain daemon started unlocked (it reads its files under
    // HOME), or its default collection unlocked with the password it was made with.
    bool start_keychain();
    bool unlock_keychain();

    // The program's standard output and error, as captured so far.
    std::string output() const;

    const std::filesystem::path& home() const { return home_; }

private:
    nlohmann::json http(const std::string& method, const std::string& url, const std::string& body);

    std::filesystem::path home_;
    std::filesystem::path log_;
    std::filesystem::path binary_;
    pid_t group_ = -1;
    int port_ = 0;
    std::string session_;
    pid_t program_ = -1;
};

// The same program started as a user starts it: no driver, no automation mode (which changes
// what the web view costs), on a private session bus with the same HOME, XDG folders and
// keychain as a DrivenProgram of that HOME, so that it finds what one left (a pairing, a folder).
class StartedProgram {
public:
    StartedProgram(const std::filesystem::path& home, const DrivenProgram::Launch& launch);
    ~StartedProgram();
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;

    // The program's process, once it runs; -1 before.
    pid_t program_pid();
    std::string output() const;

private:
    std::filesystem::path log_;
    std::filesystem::path binary_;
    pid_t group_ = -1;
    pid_t program_ = -1;
};

}  // namespace homvale::testing
