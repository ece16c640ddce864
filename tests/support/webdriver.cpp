#include "support/webdriver.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "support/own_keychain.hpp"
#include "support/window_capture.hpp"

// Read by environment_for, which copies this process's whole environment as the base for the
// child's.
extern char** environ;

namespace homvale::testing {

namespace fs = std::filesystem;

namespace {

// Binding to port 0 on loopback lets the kernel pick an unused port; getsockname reads the chosen
// number back, then the socket is closed so the driver can bind it.
int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

// libcurl write callback: appends each chunk to the std::string given as WRITEDATA and returns the
// full byte count, which tells curl the chunk was taken.
size_t collect(char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
}

// Reads a whole file as bytes; a file that cannot be opened gives an empty string and no
// exception.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The command name in /proc/<pid>/stat sits in parentheses and may itself hold spaces or ')', so
// parsing starts after the last ')': two characters on (the ')' and a space) come the state letter
// and then the parent pid. Example: "1234 (bash) S 1200 ..." gives 1200. A process that is gone
// reads as empty, has no ')', and gives -1.
pid_t parent_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    auto close = all.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(all.substr(close + 2));
    char state;
    pid_t ppid = -1;
    rest >> state >> ppid;
    return ppid;
}

// The test's HOME and XDG folders (and with a keychain, a runtime folder of its own) over this
// process's environment, then the launch's own entries.
std::vector<std::string> environment_for(const fs::path& home, const DrivenProgram::Launch& launch) {
    // Every variable that is set again below is dropped here; DBUS_SESSION_BUS_ADDRESS is dropped
    // so that dbus-run-session supplies the private bus, and XDG_RUNTIME_DIR only when a keychain
    // gets a runtime folder of its own.
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
        std::string v(*e);
        if (v.rfind("HOME=", 0) == 0 || v.rfind("XDG_CONFIG_HOME=", 0) == 0 || v.rfind("XDG_DATA_HOME=", 0) == 0 ||
            v.rfind("XDG_CACHE_HOME=", 0) == 0 || v.rfind("XDG_STATE_HOME=", 0) == 0 ||
            v.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0 || (launch.keychain && v.rfind("XDG_RUNTIME_DIR=", 0) == 0))
            continue;
        env_store.push_back(v);
    }
    // The launch's entries are appended after these, so a name given there and also set here ends
    // up as two entries.
    env_store.push_back("HOME=" + home.string());
    env_store.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    env_store.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
    env_store.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
    env_store.push_back("XDG_STATE_HOME=" + (home / ".local/state").string());
    if (launch.keychain) {
        // The keychain daemon's sockets go there; the test session's own keychain stays apart.
        fs::create_directories(home / "runtime");
        // owner_all with replace leaves the folder at 0700, whatever mode the umask gave it on
        // creation.
        fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        env_store.push_back("XDG_RUNTIME_DIR=" + (home / "runtime").string());
    }
    for (const auto& e : launch.env) env_store.push_back(e);
    return env_store;
}

// Runs `command` inside a session bus of its own (with the launch's keychain on it), in a
// process group of its own, its output into `log`; returns the group's leader.
pid_t spawn_on_own_bus(const std::vector<std::string>& command, const fs::path& home,
                       const DrivenProgram::Launch& launch, const fs::path& log) {
    // envp holds pointers into env_store's strings, so env_store must stay alive until posix_spawn
    // has run, as it does as a local here.
    std::vector<std::string> env_store = environment_for(home, launch);
    std::vector<char*> envp;
    for (auto& v : env_store) envp.push_back(v.data());
    envp.push_back(nullptr);
    const char* script = nullptr;
    // Each script ends with exec "$0" "$@": under bash -c the first word after the script becomes
    // $0 and the rest $@, so the real command replaces the shell. Unlocked pipes an empty line
    // into --unlock; eval runs the variable assignments the daemon prints; gdbus wait blocks up to
    // 120 seconds until org.freedesktop.secrets is on the bus.
    switch (launch.keychain_start) {
        case DrivenProgram::KeychainStart::Unlocked:
            // The login collection is unlocked with the empty password (made so if new).
            script = "eval \"$(echo | gnome-keyring-daemon --unlock --components=secrets)\" >/dev/null\n"
                     "export GNOME_KEYRING_CONTROL\n"
                     "gdbus wait --session --timeout 120 org.freedesktop.secrets\n"
                     "exec \"$0\" \"$@\"\n";
            break;
        // --start reads no password, so a collection already on disk stays locked.
        case DrivenProgram::KeychainStart::WithoutPassword:
            script = "eval \"$(gnome-keyring-daemon --start --components=secrets)\" >/dev/null\n"
                     "export GNOME_KEYRING_CONTROL\n"
                     "gdbus wait --session --timeout 120 org.freedesktop.secrets\n"
                     "exec \"$0\" \"$@\"\n";
            break;
        // The script is only used when launch.keychain is set; without it the command is passed
        // straight after "--".
        case DrivenProgram::KeychainStart::NotStarted:
            script = "exec \"$0\" \"$@\"\n";
            break;
    }
    // Resulting command lines: dbus-run-session [--config-file=…] -- /bin/bash -c script command…,
    // or without keychain dbus-run-session -- command…, e.g. /usr/bin/dbus-run-session --
    // /usr/bin/WebKitWebDriver --port=N.
    std::vector<std::string> args = {"/usr/bin/dbus-run-session"};
    if (launch.keychain) {
        // A keychain that is not to be unlocked gets a bus that starts nothing on demand.
        if (launch.keychain_start != DrivenProgram::KeychainStart::Unlocked) {
            write_quiet_bus_config(home / "bus.conf");
            args.push_back("--config-file=" + (home / "bus.conf").string());
        }
        // The command's words follow the script, so its first word becomes the script's $0.
        args.insert(args.end(), {"--", "/bin/bash", "-c", script});
    } else {
        args.push_back("--");
    }
    args.insert(args.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The log is opened as the child's stdout (created, truncated, mode 0600) and then duplicated
    // onto stderr; the open must come first so that fd 1 exists for the dup2.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Process group 0 with POSIX_SPAWN_SETPGROUP makes the child lead a new group whose id is its
    // pid; end_group relies on this to reach the bus daemon, the driver and the program with one
    // kill(-group).
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    // posix_spawn does no PATH search, so argv[0] must be the absolute path; it returns an error
    // number instead of setting errno.
    int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start " + command.front());
    return pid;
}

// SIGTERM goes to every member, then up to 50 polls 100 ms apart (about 5 seconds) wait for the
// leader to exit, then SIGKILL reaches whatever is left and the leader is reaped once more without
// blocking. With a group of 0, kill(-0) would signal the caller's own group, hence the early
// return.
void end_group(pid_t group) {
    if (group <= 0) return;
    ::kill(-group, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        if (::waitpid(group, nullptr, WNOHANG) == group) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(-group, SIGKILL);
    ::waitpid(group, nullptr, WNOHANG);
}

// The process running `binary` below `group`, or -1.
pid_t program_below(const fs::path& binary, pid_t group) {
    // canonical resolves links as the kernel does for /proc/<pid>/exe, so the two strings compare;
    // it throws if the binary does not exist. Only numeric /proc entries are processes, and ones
    // whose exe cannot be read are skipped.
    std::string want = fs::canonical(binary).string();
    for (auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        auto exe = fs::read_symlink(e.path() / "exe", ec);
        // A program whose file an update replaced reads as "… (deleted)" until it restarts.
        if (ec || (exe.string() != want && exe.string() != want + " (deleted)")) continue;
        pid_t pid = std::stoi(name);
        // Climbs parent links until the group leader, pid 1, or -1 from parent_of is reached, so
        // the same binary running outside this group is never matched; the first match in
        // directory order wins.
        for (pid_t p = pid; p > 1; p = parent_of(p))
            if (p == group) return pid;
    }
    return -1;
}

}  // namespace

DrivenProgram::DrivenProgram(const fs::path& home, const Launch& launch)
    : home_(home),
      log_(home / "driven-program.log"),
      binary_(launch.binary.empty() ? fs::path(HOMVALE_BINARY_DIR) / "homvale-desktop" : launch.binary) {
    // The port is chosen before the spawn, since the driver is told on its command line where to
    // listen.
    port_ = free_port();
    group_ = spawn_on_own_bus({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_)}, home, launch, log_);

    // Polls /status every 100 ms for up to 20 seconds; refused connections and unparseable replies
    // while the driver starts are swallowed until the deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        try {
            auto status = http("GET", "/status", "");
            if (status.contains("value") && status["value"].value("ready", false)) break;
        } catch (const std::exception&) {
        }
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("WebKitWebDriver did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The driver launches the binary itself with --automation, so the program runs on the same
    // private bus and in the same process group.
    nlohmann::json caps = {
        {"capabilities",
         {{"alwaysMatch",
           {{"webkitgtk:browserOptions",
             {{"binary", binary_.string()},
              {"args", {"--automation"}}}}}}}}};
    auto created = http("POST", "/session", caps.dump());
    if (!created.contains("value") || !created["value"].contains("sessionId"))
        throw std::runtime_error("no session: " + created.dump() + "\n" + output());
    session_ = created["value"]["sessionId"].get<std::string>();

    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        auto ready = execute("return document.readyState + ' ' + location.href");
        if (ready.is_string() && ready.get<std::string>().rfind("complete homvale://localhost/", 0) == 0) break;
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("page not loaded: " + ready.dump());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

DrivenProgram::~DrivenProgram() {
    // The session is deleted while the driver still runs; a failure is ignored, and end_group then
    // stops everything left in the group.
    if (!session_.empty()) {
        try {
            http("DELETE", "/session/" + session_, "");
        } catch (const std::exception&) {
        }
    }
    end_group(group_);
}

// A fresh easy handle per request; the JSON content type is always sent, while the body is
// attached only for methods other than GET and DELETE, CUSTOMREQUEST keeping the method name. A
// transport failure throws runtime_error; an empty or non-JSON reply makes json::parse throw.
nlohmann::json DrivenProgram::http(const std::string& method, const std::string& path, const std::string& body) {
    CURL* c = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    std::string out;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    if (method != "GET" && method != "DELETE") curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) throw std::runtime_error(std::string("webdriver: ") + curl_easy_strerror(rc));
    return nlohmann::json::parse(out);
}

nlohmann::json DrivenProgram::command(const std::string& method, const std::string& path, const nlohmann::json& body) {
    // WebDriver failures arrive as ordinary replies whose "value" holds an "error" member, so they
    // become exceptions naming the path; a reply without "value" gives null.
    auto reply = http(method, "/session/" + session_ + path, body.dump());
    if (reply.contains("value") && reply["value"].is_object() && reply["value"].contains("error"))
        throw std::runtime_error("webdriver " + path + ": " + reply["value"].dump());
    return reply.value("value", nlohmann::json());
}

nlohmann::json DrivenProgram::execute(const std::string& script, const nlohmann::json& args) {
    return command("POST", "/execute/sync", {{"script", script}, {"args", args}});
}

nlohmann::json DrivenProgram::execute_async(const std::string& script, const nlohmann::json& args) {
    return command("POST", "/execute/async", {{"script", script}, {"args", args}});
}

nlohmann::json DrivenProgram::invoke(const std::string& cmd, const nlohmann::json& args) {
    // WebDriver adds the completion callback as the last argument. The message is the JSON string
    // of {cmd, args}; the handler's promise result is turned into a string and parsed back here,
    // and a rejection becomes {"thrown": "…"}. A non-string result makes get<std::string> throw.
    auto raw = execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.webkit.messageHandlers.homvale.postMessage(JSON.stringify({cmd: arguments[0], args: arguments[1]}))"
        ".then(r => done(String(r)), e => done(JSON.stringify({thrown: String(e)})));",
        {cmd, args});
    return nlohmann::json::parse(raw.get<std::string>());
}

pid_t DrivenProgram::program_pid() {
    // Cached once found; while it is still -1 every call scans /proc again, so callers can poll
    // until the program appears.
    if (program_ <= 0) program_ = program_below(binary_, group_);
    return program_;
}

std::string DrivenProgram::program_env(const std::string& name) {
    // /proc/<pid>/environ holds NAME=value entries separated by NUL bytes. Matching "NAME=" keeps
    // "PATH" from matching "PATHEXT=…". A missing variable, an empty one and an unfound program
    // (pid -1, no such file) all give "".
    std::string all = slurp("/proc/" + std::to_string(program_pid()) + "/environ");
    std::string prefix = name + "=";
    std::size_t pos = 0;
    while (pos < all.size()) {
        auto end = all.find('\0', pos);
        std::string entry = all.substr(pos, end - pos);
        if (entry.rfind(prefix, 0) == 0) return entry.substr(prefix.size());
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return "";
}

bool DrivenProgram::start_keychain() {
    // The program's bus address and folders are copied so that the daemon starts on that bus with
    // the same HOME and runtime folder; an empty bus address returns false without starting
    // anything.
    const std::string bus = program_env("DBUS_SESSION_BUS_ADDRESS");
    std::vector<std::string> env;
    for (const char* name : {"PATH", "HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"})
        env.push_back(std::string(name) + "=" + program_env(name));
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
    return !bus.empty() && start_keychain_daemon(bus, env);
}

bool DrivenProgram::unlock_keychain() {
    const std::string bus = program_env("DBUS_SESSION_BUS_ADDRESS");
    return !bus.empty() && testing::unlock_keychain(bus);
}

void DrivenProgram::click_button(const std::string& label) {
    // XPath 1.0 has no escaping: the labels used by tests hold no double quote.
    auto found = command("POST", "/element",
                         {{"using", "xpath"}, {"value", "//button[normalize-space(.)=\"" + label + "\"]"}});
    // The find-element reply is an object with a single member, the element identifier, whose
    // value is taken here without naming its key; no match makes command() throw before the click.
    command("POST", "/element/" + found.begin().value().get<std::string>() + "/click");
}

// Read from the display, as a user sees the window: the driver's own snapshot waits for the web
// view's next frame, which a view drawing without a compositor only sends when something changes.
std::string DrivenProgram::screenshot_png() { return window_png(program_pid()); }

// The log receives both stdout and stderr of the whole spawned command, so it holds the driver's
// and bus's output too.
std::string DrivenProgram::output() const { return slurp(log_); }

StartedProgram::StartedProgram(const fs::path& home, const DrivenProgram::Launch& launch)
    : log_(home / "started-program.log"),
      binary_(launch.binary.empty() ? fs::path(HOMVALE_BINARY_DIR) / "homvale-desktop" : launch.binary) {
    // No wait for startup here: the program may not have a process yet, which is why program_pid
    // can return -1 until program_below finds it.
    group_ = spawn_on_own_bus({binary_.string()}, home, launch, log_);
}

StartedProgram::~StartedProgram() { end_group(group_); }

pid_t StartedProgram::program_pid() {
    if (program_ <= 0) program_ = program_below(binary_, group_);
    return program_;
}

std::string StartedProgram::output() const { return slurp(log_); }

}  // namespace homvale::testing
