#include "support/webdav_server.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace homvale::testing {

namespace fs = std::filesystem;

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

namespace {

const char* kModules[] = {"mpm_event", "authn_core", "authn_file", "authz_core", "authz_user",
                          "auth_basic", "dav", "dav_fs", "dir", "mime", "alias"};

// Apache reads "{SHA}" + base64(sha1(password)) password files.
std::string sha_entry(const std::string& password) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(password.data(), password.size(), md, &n, EVP_sha1(), nullptr);
    unsigned char b64[64];
    int m = EVP_EncodeBlock(b64, md, static_cast<int>(n));
    return "{SHA}" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(m));
}

// Whether something listens at `port`. A connection to a port of the ephemeral range that
// nobody listens on can be made to itself, when the kernel picks that very port for its local
// end: that is no listener, and it holds the port the server is about to bind.
bool port_open(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (ok) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        ok = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_port != addr.sin_port;
    }
    ::close(fd);
    return ok;
}

// Whether Apache started as `pid` holds its port: it writes its pid file only once it has bound
// it. Another test's server that took the port meanwhile also answers there.
bool apache_listening(pid_t pid, int port, const fs::path& pid_file) {
    if (!port_open(port)) return false;
    std::ifstream in(pid_file);
    long written = 0;
    return in >> written && written == pid;
}

// Root may not serve as root: Apache drops to this account, which must own what it writes.
struct RunAs {
    bool needed = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string user, group;
};

RunAs run_as() {
    RunAs r;
    if (::geteuid() != 0) return r;
    r.needed = true;
    passwd* pw = ::getpwnam("www-data");
    if (pw == nullptr) pw = ::getpwnam("nobody");
    if (pw == nullptr) throw std::runtime_error("no unprivileged account for Apache");
    r.uid = pw->pw_uid;
    r.gid = pw->pw_gid;
    r.user = pw->pw_name;
    group* gr = ::getgrgid(r.gid);
    r.group = gr ? gr->gr_name : std::to_string(r.gid);
    return r;
}

void chown_tree(const fs::path& p, const RunAs& r) {
    if (!r.needed) return;
    ::lchown(p.c_str(), r.uid, r.gid);
    std::error_code ec;
    if (!fs::is_directory(p, ec) || fs::is_symlink(p, ec)) return;
    for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        ::lchown(it->path().c_str(), r.uid, r.gid);
}

}  // namespace

WebDavServer::WebDavServer(std::string base_path) : dir_("homvale-dav"), base_path_(std::move(base_path)) {
    const RunAs who = run_as();
    fs::create_directories(root());
    fs::create_directories(dir_.path() / "lock");
    fs::create_directories(dir_.path() / "run");
    fs::create_directories(dir_.path() / "docroot");
    // The account Apache runs as must reach the folders under the 0700 temporary folder.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    chown_tree(root(), who);
    chown_tree(dir_.path() / "lock", who);
    chown_tree(dir_.path() / "run", who);

    write_file(dir_.path() / "passwd", std::string(kUser) + ":" + sha_entry(kPassword) + "\n");

    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_port();
        std::string conf;
        conf += "ServerRoot \"" + dir_.path().string() + "\"\n";
        for (const char* m : kModules)
            conf += std::string("LoadModule ") + m + "_module /usr/lib/apache2/modules/mod_" + m + ".so\n";
        if (who.needed) conf += "User " + who.user + "\nGroup " + who.group + "\n";
        conf += "ServerName 127.0.0.1\n";
        conf += "Listen 127.0.0.1:" + std::to_string(port_) + "\n";
        conf += "PidFile \"" + (dir_.path() / "run" / "httpd.pid").string() + "\"\n";
        conf += "Mutex file:" + (dir_.path() / "run").string() + " default\n";
        conf += "DefaultRuntimeDir \"" + (dir_.path() / "run").string() + "\"\n";
        conf += "ErrorLog \"" + error_log().string() + "\"\nLogLevel warn\n";
        conf += "LogFormat \"%m %U %>s\" dav\nCustomLog \"" + access_log().string() + "\" dav\n";
        if (base_path_.empty()) {
            conf += "DocumentRoot \"" + root().string() + "\"\n";
        } else {
            conf += "DocumentRoot \"" + (dir_.path() / "docroot").string() + "\"\n";
            conf += "Alias \"" + base_path_ + "\" \"" + root().string() + "\"\n";
        }
        conf += "DAVLockDB \"" + (dir_.path() / "lock" / "davlock").string() + "\"\n";
        conf += "KeepAlive On\nTimeout 300\nLimitRequestBody 0\n";
        conf += "TypesConfig /etc/mime.types\n";
        conf += "<Directory \"" + root().string() + "\">\n"
                "  Dav On\n  DirectorySlash Off\n  Options None\n  AllowOverride None\n"
                "  AuthType Basic\n  AuthName \"Homvale\"\n"
                "  AuthBasicProvider file\n  AuthUserFile \"" + (dir_.path() / "passwd").string() + "\"\n"
                "  Require valid-user\n</Directory>\n";
        write_file(dir_.path() / "httpd.conf", conf);

        pid_ = ::fork();
        if (pid_ == 0) {
            // A parent that waits for Ctrl-C with sigwait blocks SIGINT and SIGTERM; Apache must
            // not inherit that mask, or the SIGTERM that stops it is held for ever.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            std::string conf_path = (dir_.path() / "httpd.conf").string();
            ::execl("/usr/sbin/apache2", "apache2", "-f", conf_path.c_str(), "-DFOREGROUND", static_cast<char*>(nullptr));
            std::perror("exec apache2");
            ::_exit(127);
        }
        for (int i = 0; i < 200; ++i) {
            if (apache_listening(pid_, port_, dir_.path() / "run" / "httpd.pid")) return;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;  // probably lost the port to someone else: try another
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    std::string log;
    try { log = read_file(error_log()); } catch (...) {}
    throw std::runtime_error("Apache WebDAV server did not start: " + log);
}

namespace {

// TERM, then KILL after five seconds.
void stop_server(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

WebDavServer::~WebDavServer() {
    stop_server(pid_);
}

std::string WebDavServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string WebDavServer::drive_url() const {
    std::string out = url();
    for (unsigned char c : base_path_) {
        if (c == ' ' || c == '%' || c >= 0x80) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void WebDavServer::fix_ownership() const { chown_tree(root(), run_as()); }

namespace {

// The path of the requests settled_access_log makes of its own, left out of what it returns.
constexpr std::string_view kLogMark = "/.homvale-log-mark-";

// One request to the server at `port`, read to its end (the server closes after it).
bool send_log_mark(int port, const std::string& target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "OPTIONS " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    bool sent = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    if (sent) {
        const timeval wait{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char buf[4096];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
    }
    ::close(fd);
    return sent;
}

std::string without_log_marks(const std::string& log) {
    std::string out;
    for (std::size_t at = 0; at < log.size();) {
        std::size_t end = log.find('\n', at);
        end = end == std::string::npos ? log.size() : end + 1;
        const std::string_view line(log.data() + at, end - at);
        if (line.find(kLogMark) == std::string_view::npos) out.append(line);
        at = end;
    }
    return out;
}

}  // namespace

std::string WebDavServer::settled_access_log() const {
    const auto read = [this] { return std::filesystem::exists(access_log()) ? read_file(access_log()) : ""; };
    // A request of its own, made once every reply before it was read, and its line awaited
    // however long a loaded machine takes: Apache writes a request's line as it ends it, so the
    // lines of earlier requests are written by then. The wait for the log to stop growing after
    // it covers a worker still writing one.
    static std::atomic<int> marks{0};
    const std::string target = std::string(kLogMark) + std::to_string(++marks);
    if (send_log_mark(port_, target)) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (read().find(" " + target + " ") == std::string::npos && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string all = read();
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        std::string now = read();
        if (now == all) break;
        all = std::move(now);
    }
    return without_log_marks(all);
}

RcloneDavServer::RcloneDavServer(bool follow_links) : dir_("homvale-rclone") {
    fs::create_directories(root());
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_port();
        const std::string addr = "127.0.0.1:" + std::to_string(port_);
        const std::string log = (dir_.path() / "rclone.log").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            // No user configuration: the test's own empty one.
            const std::string conf = (dir_.path() / "rclone.conf").string();
            ::execl("/usr/bin/rclone", "rclone", "serve", "webdav", root().c_str(), "--addr", addr.c_str(), "--user",
                    WebDavServer::kUser, "--pass", WebDavServer::kPassword, "--config", conf.c_str(), "--log-file",
                    log.c_str(), follow_links ? "--copy-links" : "--skip-links", static_cast<char*>(nullptr));
            std::perror("exec rclone");
            ::_exit(127);
        }
        for (int i = 0; i < 400; ++i) {
            if (port_open(port_)) return;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    throw std::runtime_error("rclone WebDAV server did not start");
}

RcloneDavServer::~RcloneDavServer() {
    stop_server(pid_);
}

}  // namespace homvale::testing
