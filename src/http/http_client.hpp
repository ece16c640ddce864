#pragma once
// The program's one HTTP client configuration on libcurl, used by the WebDAV drive client and by
// the JSON API client.
//
// What a client does:
// - every request carries the User-Agent "HomvaleDesktop/" and the program's version (0.3.0);
//   connecting may take 10 seconds;
//   there is no overall time limit, but a transfer that moves no byte for `stall_limit`
//   (120 seconds) fails, so a dead peer never hangs a task while a slow transfer always finishes;
// - only http:// and https:// addresses; an address of another scheme (file:, ftp:, ...) or
//   without a scheme is refused before anything is sent;
// - redirects are never followed (a 3xx comes back as a response), no cookies are kept, no
//   "Expect: 100-continue" is sent, a body always goes with an explicit Content-Type
//   (application/octet-stream unless the caller names one);
// - header names and values are checked before any connection: a value holding CR, LF, NUL or
//   another control byte (tab excepted) or DEL is refused;
// - proxies come from the environment (http_proxy, https_proxy, no_proxy), as libcurl reads them;
// - copies of the shared_ptr share one connection cache (and DNS and TLS session caches), so
//   consecutive requests reuse open connections; `send` may be called from any number of threads.
// - credentials travel only in headers; user info written into an address is dropped before
//   sending, and no error text holds a header value.
//
// `send` blocks until the exchange ends. The response head is handed to `on_head` as soon as it
// is in, so callers can log and judge the status before the body arrives; the body goes to
// `on_body` chunk by chunk (streamed) or, without it, into Response::body.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error/result.hpp"

namespace homvale::http {

inline constexpr std::string_view kUserAgentProduct = "HomvaleDesktop";
inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kStallLimit{120'000};
inline constexpr std::uint64_t kDiscardLimit = 64 * 1024;

// "HomvaleDesktop/" followed by the program's version text.
std::string default_user_agent();

struct ClientOptions {
    std::string user_agent = default_user_agent();
    std::chrono::milliseconds connect_timeout = kConnectTimeout;
    // A transfer with no byte sent or received for this long fails with a Send/Body failure.
    // The program always uses kStallLimit; tests shorten it.
    std::chrono::milliseconds stall_limit = kStallLimit;
    // Certificates trusted for HTTPS instead of the system's; tests name their own CA here.
    std::optional<std::filesystem::path> ca_file;
};

struct Header {
    std::string name;
    std::string value;
    bool sensitive = false;  // never printed anywhere (Authorization)
};

// Reads the next piece of a streamed request body into buf (at most cap bytes); 0 ends the body.
// An error aborts the request and comes back as a Callback failure carrying it.
using ReadFn = std::function<Result<std::size_t>(char* buf, std::size_t cap)>;

class Body {
public:
    enum class Kind { None, Memory, Stream, File };

    Body() = default;
    static Body none() { return Body(); }
    static Body bytes(std::string data);
    // `length` bytes produced by `read`; sent with that Content-Length, never chunked.
    // `rewind`, when given, restarts the stream from its first byte and says whether it could;
    // without it a request that must be sent again (a kept-alive connection the server had
    // closed) fails instead.
    static Body stream(std::uint64_t length, ReadFn read, std::function<bool()> rewind = {});
    // The file's content, read as it is sent; its size is taken when the request starts.
    static Body file(std::filesystem::path path);

    Kind kind() const { return kind_; }
    const std::string& data() const { return data_; }
    std::uint64_t length() const { return length_; }
    const ReadFn& reader() const { return read_; }
    const std::function<bool()>& rewinder() const { return rewind_; }
    const std::filesystem::path& path() const { return path_; }

private:
    Kind kind_ = Kind::None;
    std::string data_;
    std::uint64_t length_ = 0;
    ReadFn read_;
    std::function<bool()> rewind_;
    std::filesystem::path path_;
};

struct ResponseHead {
    std::uint16_t status = 0;
    // In the order received, names as sent; values without surrounding blanks.
    std::vector<std::pair<std::string, std::string>> headers;
    // The body length when the server stated one (Content-Length), else none.
    std::optional<std::uint64_t> content_length;

    // The first header of that name (ASCII case-insensitive), or none.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct Response : ResponseHead {
    // The body when the request had no on_body and the head was not stopped.
    std::string body;
    std::uint64_t body_bytes = 0;
    // False when on_head answered Stop: the body was dropped unread.
    bool body_read = true;
};

struct Progress {
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> download_total;
    std::uint64_t uploaded = 0;
    std::optional<std::uint64_t> upload_total;
};

enum class HeadAction { Continue, Stop };

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    Body body;
    // Called once with the final response head (interim 1xx heads are skipped).
    std::function<HeadAction(const ResponseHead&)> on_head;
    // Receives the body as it arrives; an error aborts the transfer (Callback failure).
    std::function<Status(std::string_view chunk)> on_body;
    // Called from the transfer whenever bytes have moved.
    std::function<void(const Progress&)> on_progress;
    // The body is read and thrown away, never kept; past kDiscardLimit bytes the transfer stops
    // there (the connection is closed) and the response still counts as received.
    bool discard_body = false;

    Request() = default;
    Request(std::string m, std::string u) : method(std::move(m)), url(std::move(u)) {}

    Request& header(std::string name, std::string value, bool sensitive = false);
    // "Authorization: Basic base64(user:password)", marked sensitive.
    Request& basic_auth(std::string_view user, std::string_view password);
    // "Authorization: Bearer token", marked sensitive.
    Request& bearer_auth(std::string_view token);
};

// Why an exchange did not give a response.
struct Failure {
    enum class Stage {
        Build,     // invalid address, method or header: nothing was sent
        Send,      // transport failure before the response head (refused, TLS, cut, stalled)
        Body,      // transport failure while the body moved (cut, stalled, short body)
        Callback,  // on_body or the body reader failed; `callback_error` holds its error
    };
    Stage stage = Stage::Send;
    // One line in the HTTP client's own words, e.g. "error sending request for url (...): ...".
    // Never holds a header value or user info.
    std::string text;
    std::optional<AppError> callback_error;

    // Build → Other "requête invalide : {text}"; Send, Body → Network {text};
    // Callback → the callback's own error.
    AppError to_app_error() const;
};

class Outcome {
public:
    Outcome(Response r) : v_(std::move(r)) {}  // NOLINT: implicit by design
    Outcome(Failure f) : v_(std::move(f)) {}   // NOLINT

    bool ok() const { return v_.index() == 0; }
    Response& response() { return std::get<0>(v_); }
    const Response& response() const { return std::get<0>(v_); }
    const Failure& failure() const { return std::get<1>(v_); }
    // The response, or the failure's AppError.
    Result<Response> into_result() &&;

private:
    std::variant<Response, Failure> v_;
};

class HttpClient {
public:
    // Fails with Other "client HTTP : {}" when libcurl cannot be set up.
    static Result<std::shared_ptr<HttpClient>> create(ClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and waits for the end of the exchange. Thread-safe.
    Outcome send(Request request) const;

    const ClientOptions& options() const { return options_; }

    struct Shared;

private:
    explicit HttpClient(ClientOptions options);
    ClientOptions options_;
    std::unique_ptr<Shared> shared_;
};

// While on, every request in flight is cut and every new one fails at once (Network): the
// program is ending. Process-wide.
void abort_requests(bool on);

// The address as it is sent (normalised by libcurl, user info removed), or the Build failure
// text for an address that is not an absolute http(s) URL.
Result<std::string> checked_url(std::string_view url);

// The standard reason phrase of a status ("Multi-Status"), or "<unknown status code>".
std::string_view reason_phrase(std::uint16_t status);
// "207 Multi-Status", "599 <unknown status code>".
std::string status_line(std::uint16_t status);

// Standard Base64 with "=" padding.
std::string base64_encode(std::string_view bytes);

}  // namespace homvale::http
