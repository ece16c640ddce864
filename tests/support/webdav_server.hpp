#pragma once
// A real WebDAV drive for tests: Apache httpd with mod_dav_fs in the foreground on 127.0.0.1,
// Basic authentication, served at "/" or under a path of its own, stopped by its pid when the
// object goes.

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace homvale::testing {

// A TCP port on 127.0.0.1 that nobody listened on a moment ago.
int free_port();

class WebDavServer {
public:
    static constexpr const char* kUser = "marie";
    static constexpr const char* kPassword = "jeton-de-test";

    // `base_path` (decoded, e.g. "/partage/mon drive"; empty for "/") is where the drive is served.
    explicit WebDavServer(std::string base_path = "");
    ~WebDavServer();
    WebDavServer(const WebDavServer&) = delete;
    WebDavServer& operator=(const WebDavServer&) = delete;

    // "http://127.0.0.1:{port}" with no trailing slash.
    std::string url() const;
    // The drive's address: url() followed by the base path, percent-encoded.
    std::string drive_url() const;
    const std::string& base_path() const { return base_path_; }
    int port() const { return port_; }
    // The folder served at "/": tests read and write it directly to set up or check the drive.
    std::filesystem::path root() const { return dir_.path() / "drive"; }
    // Access log (one line per request: method, path, status), for asserting what the server saw.
    std::filesystem::path access_log() const { return dir_.path() / "access.log"; }
    std::filesystem::path error_log() const { return dir_.path() / "error.log"; }
    // The access log once the lines of every request answered so far are in it: Apache writes a
    // request's line just after answering it, so a reader right after a reply can miss it. The
    // log marks it asks for itself are left out.
    std::string settled_access_log() const;

    // Makes files written by the test under root() writable by the server again.
    void fix_ownership() const;

private:
    TempDir dir_;
    std::string base_path_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// Another real WebDAV drive: `rclone serve webdav` over a folder, with the same account, on
// 127.0.0.1; its tags are made of time (in nanoseconds) and size. With `follow_links`, it serves
// what a link in the folder points to, as a folder of its own (up to the system's 40 links in a
// path). Stopped by its pid.
class RcloneDavServer {
public:
    explicit RcloneDavServer(bool follow_links = false);
    ~RcloneDavServer();
    RcloneDavServer(const RcloneDavServer&) = delete;
    RcloneDavServer& operator=(const RcloneDavServer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::filesystem::path root() const { return dir_.path() / "drive"; }

private:
    TempDir dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace homvale::testing
