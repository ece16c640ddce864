#pragma once
// A stand-in of the vault service on 127.0.0.1: the desktop JSON API (replies from data the
// test sets, bearer token checked), the device page that completes browser pairing without a
// person (it sends the browser back to the local listener with token, username, org and
// state), a small WebDAV front (PROPFIND of the root and OPTIONS per zone, Basic auth checked),
// and faults per action or path: a status, a cut connection, a stall, a malformed body.
// Every request is recorded as it arrived.
//
// Besides fixed replies per action, it can hold a small account that its actions change:
// devices with their tokens (revoking one refuses its token from then on, on the JSON API and
// on the drive, with 401), guides looked up by slug, and share links per path that "share"
// adds to and "revokeLink" removes from.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace homvale::testing {

class VaultStandin {
public:
    static constexpr const char* kApiPath = "/api/drive/desktop";
    static constexpr const char* kDevicePath = "/fr/device";

    struct Request {
        std::string method;
        std::string target;  // as sent: path and query
        std::string path;    // decoded path without the query
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;
        std::string header(const std::string& lower_name) const;
    };

    struct Reply {
        int status = 200;
        std::string body;
        std::string content_type = "application/json";
        std::vector<std::pair<std::string, std::string>> headers;
    };

    enum class FaultKind { Status, Cut, Stall, Malformed };
    struct Fault {
        FaultKind kind = FaultKind::Status;
        int status = 500;
        std::chrono::milliseconds stall{30000};  // then the connection is cut
        int times = -1;                          // how many requests it hits; -1 = all
    };

    // What the device page sends back to the listener.
    struct Pairing {
        std::string token = "jeton-de-test";
        std::string username = "marie";
        std::optional<std::string> org = "Famille Martin";
        std::optional<std::string> state;  // replaces the state the page received
        bool send_username = true;
        std::vector<std::pair<std::string, std::string>> extra;  // more query pieces
    };

    struct DriveEntry {
        std::string path;  // "/Documents"
        bool collection = true;
        std::uint64_t size = 0;
        std::optional<std::string> display_name = std::nullopt;
    };

    struct Options {
        int status = 200;
        std::optional<std::string> allow;  // none: no Allow header
    };

    struct DeviceRow {
        std::string id;
        std::optional<std::string> label = std::nullopt;
        std::optional<std::int64_t> created_at = std::nullopt;
        std::optional<std::int64_t> last_used_at = std::nullopt;
        std::optional<std::int64_t> revoked_at = std::nullopt;
        std::string token = {};  // its bearer token and drive password; "current" for requests with it
    };

    struct GuideRow {
        std::string slug;
        std::string title;
        std::optional<std::string> subtitle = std::nullopt;
        std::optional<std::string> category = std::nullopt;
        std::string content = {};
    };

    struct LinkRow {
        std::string id;
        std::string path;  // the remote file it shares
        std::string url;
        std::optional<std::int64_t> created_at = std::nullopt;
        std::optional<std::int64_t> expires_at = std::nullopt;
        std::optional<std::int64_t> last_access_at = std::nullopt;
        std::int64_t access_count = 0;
        std::string scope = "internal";
        std::string level = "read";
        bool require_email = false;
        bool has_password = false;
    };

    // Listens on `port` (0: a free one).
    explicit VaultStandin(int port = 0);
    ~VaultStandin();
    VaultStandin(const VaultStandin&) = delete;
    VaultStandin& operator=(const VaultStandin&) = delete;

    // "http://127.0.0.1:{port}", no trailing slash.
    std::string url() const;
    int port() const { return port_; }

    // JSON API. An empty token accepts any bearer token.
    void set_api_token(std::string token);
    void set_action(const std::string& action, Reply reply);
    void set_action_json(const std::string& action, std::string json, int status = 200);

    void set_pairing(Pairing pairing);

    // The account's tables. Once set, a table answers its actions in place of set_action's
    // replies (faults still come first): "devices" and "revokeDevice"; "guides" and "guide"
    // (404 for an unknown slug); "links", "share" and "revokeLink" (404 for an unknown id).
    // A device's token is accepted on the JSON API beside the API token until it is revoked.
    void set_devices(std::vector<DeviceRow> devices);
    void set_guides(std::vector<GuideRow> guides);
    void set_links(std::vector<LinkRow> links);
    std::vector<DeviceRow> devices() const;
    std::vector<LinkRow> links() const;

    // WebDAV front: Basic credentials, root listing, OPTIONS answers per path (default: 200
    // with "OPTIONS, GET, HEAD, PUT, DELETE, PROPFIND, MKCOL, MOVE").
    void set_drive_credentials(std::string user, std::string password);
    void set_drive_entries(std::vector<DriveEntry> entries);
    void set_options(const std::string& path, Options options);
    // Forwards every drive request but OPTIONS to a real WebDAV server (the Apache fixture),
    // faults applied first; its hrefs and Destination headers share the same paths.
    void set_drive_upstream(std::string base_url);

    // Faults: by JSON action name, or by request path for everything else.
    void fault_action(const std::string& action, Fault fault);
    void fault_path(const std::string& path, Fault fault);
    void clear_faults();

    std::vector<Request> requests() const;
    std::vector<Request> requests_to(const std::string& path) const;
    // Bodies of the JSON API requests, in order.
    std::vector<std::string> api_bodies() const;
    void clear_requests();

private:
    void accept_loop();
    void serve(int fd);
    Reply route(const Request& req, std::optional<Fault>& fault);
    Reply api(const Request& req, std::optional<Fault>& fault);
    std::optional<Reply> account_action(const std::string& action, const nlohmann::json& body,
                                        const std::string& token);
    bool token_revoked(const std::string& token) const;
    Reply device_page(const Request& req);
    Reply drive(const Request& req);
    Reply forward(const Request& req, const std::string& upstream);
    std::optional<Fault> take_fault(std::map<std::string, Fault>& table, const std::string& key);

    int listen_fd_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;

    mutable std::mutex mutex_;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Worker> workers_;
    std::vector<int> open_fds_;
    std::vector<Request> requests_;
    std::string api_token_ = "jeton-de-test";
    std::map<std::string, Reply> actions_;
    Pairing pairing_;
    std::string drive_user_ = "marie";
    std::string drive_password_ = "jeton-de-test";
    std::vector<DriveEntry> entries_;
    std::string upstream_;
    std::map<std::string, Options> options_;
    std::map<std::string, Fault> action_faults_;
    std::map<std::string, Fault> path_faults_;
    std::optional<std::vector<DeviceRow>> devices_;
    std::optional<std::vector<GuideRow>> guides_;
    std::optional<std::vector<LinkRow>> links_;
    int next_link_ = 1;
};

}  // namespace homvale::testing
