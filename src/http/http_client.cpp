/*
 * Implements the blocking HTTP client on libcurl, plus its small helpers: URL checking, reason
 * phrases and Base64. `send` first validates the method, URL and headers, so a bad request fails
 * before any handle is taken. It then borrows an easy handle from the client's `Shared` pool,
 * which also holds the libcurl share object that lets every handle reuse connections, DNS answers
 * and TLS sessions. During `curl_easy_perform`, the file-local callbacks fill an `Exchange`: they
 * parse head lines into a `Response`, deliver or store body bytes, feed the upload from memory, a
 * stream or a file, and run the stall watchdog. The `Exchange` flags then decide whether the
 * result is a `Response` or a `Failure` of stage Send, Body or Callback.
 */
#include "http/http_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "version/version.hpp"

namespace homvale::http {

namespace {

using Clock = std::chrono::steady_clock;

// ASCII-only case folding: only 'A'..'Z' are lowered (by adding 32), so bytes at or above 0x80
// must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// RFC 9110 token characters (method and header names).
bool is_token(std::string_view s) {
    // An empty name is rejected, so a blank method or header name never reaches libcurl.
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (c >= 'a' && c <= 'z') continue;
        if (c >= 'A' && c <= 'Z') continue;
        if (c >= '0' && c <= '9') continue;
        // The `c != 0` test is needed because strchr also finds the string's own terminator, which
        // would let a NUL byte pass as a token character.
        if (std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0) continue;
        return false;
    }
    return true;
}

// Rejects every control byte except tab, and DEL as well. For example, "a\r\nX-Injected: 1" fails
// at the CR, which stops header injection through a value.
bool is_header_value(std::string_view s) {
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

// Strips spaces and tabs, and also the CR and LF that libcurl leaves on each header line it hands
// over.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// curl_global_init must run once per process before other libcurl calls; call_once guarantees this
// even when several threads create clients or check URLs at the same moment.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// All validation failures go through this helper, so they share the Build stage and the "builder
// error: " prefix.
Failure build_failure(std::string text) { return Failure{Failure::Stage::Build, "builder error: " + std::move(text), {}}; }

}  // namespace

// Produces "product/version", for example the product constant, then a slash, then whatever
// version_text returns.
std::string default_user_agent() { return fmt::format("{}/{}", kUserAgentProduct, version::version_text()); }

// ---- Body, Request, Failure, Outcome ------------------------------------------------------

Body Body::bytes(std::string data) {
    Body b;
    b.kind_ = Kind::Memory;
    b.length_ = data.size();
    b.data_ = std::move(data);
    return b;
}

// `length` is taken on trust: it becomes the Content-Length that libcurl announces, so `read` must
// produce exactly that many bytes.
Body Body::stream(std::uint64_t length, ReadFn read, std::function<bool()> rewind) {
    Body b;
    b.kind_ = Kind::Stream;
    b.length_ = length;
    b.read_ = std::move(read);
    b.rewind_ = std::move(rewind);
    return b;
}

// The length stays 0 here; `send` replaces it with the file's size from fstat when the request
// starts.
Body Body::file(std::filesystem::path path) {
    Body b;
    b.kind_ = Kind::File;
    b.path_ = std::move(path);
    return b;
}

// A linear scan in arrival order, so with duplicate names the first one wins.
std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (ascii_iequal(n, name)) return std::string_view(v);
    return std::nullopt;
}

// Appends without checking. A duplicate name adds a second line, and bad names or values are
// refused only later, in `send`.
Request& Request::header(std::string name, std::string value, bool sensitive) {
    headers.push_back(Header{std::move(name), std::move(value), sensitive});
    return *this;
}

Request& Request::basic_auth(std::string_view user, std::string_view password) {
    std::string pair;
    pair.reserve(user.size() + 1 + password.size());
    // Example: user "a" with password "b" gives "a:b", which encodes to "YTpi", so the header
    // becomes "Basic YTpi".
    pair.append(user).append(":").append(password);
    return header("Authorization", "Basic " + base64_encode(pair), true);
}

Request& Request::bearer_auth(std::string_view token) {
    return header("Authorization", "Bearer " + std::string(token), true);
}

// Send and Body both take the default branch. A Callback failure that carries no error also falls
// back to a network error built from its text.
AppError Failure::to_app_error() const {
    switch (stage) {
        case Stage::Build: return AppError::other("requête invalide : " + text);
        case Stage::Callback:
            if (callback_error) return *callback_error;
            return error::network_error(text);
        default: return error::network_error(text);
    }
}

// Only callable on an rvalue, because it moves the response out of the variant.
Result<Response> Outcome::into_result() && {
    if (ok()) return std::move(std::get<0>(v_));
    return std::get<1>(v_).to_app_error();
}

// ---- the shared caches --------------------------------------------------------------------

struct HttpClient::Shared {
    // Created by `create` and freed by the destructor; every pooled handle points at it through
    // CURLOPT_SHARE.
    CURLSH* share = nullptr;
    // One mutex for each libcurl lock category, indexed by the curl_lock_data value that libcurl
    // passes to `lock` and `unlock`.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    // Idle easy handles, reset between requests: a handle keeps its internal multi handle (and
    // the socket pair that comes with it), so a pass of thousands of requests sets up a few.
    std::mutex idle_mutex;
    // Holds at most kIdleCap handles. Any handle beyond that is freed in `give_back` rather than
    // kept.
    std::vector<CURL*> idle;
    static constexpr std::size_t kIdleCap = 8;

    // Reuses the most recently returned handle. A null result from curl_easy_init on an empty pool
    // is passed on to `send`, which reports it as a Build failure.
    CURL* take() {
        {
            std::lock_guard lock(idle_mutex);
            if (!idle.empty()) {
                CURL* c = idle.back();
                idle.pop_back();
                return c;
            }
        }
        return curl_easy_init();
    }
    void give_back(CURL* c) {
        // The reset runs outside the mutex and clears every option set by the previous request,
        // including its callbacks, errbuf pointer and header list. The next `send` therefore
        // starts from defaults.
        curl_easy_reset(c);
        {
            std::lock_guard lock(idle_mutex);
            if (idle.size() < kIdleCap) {
                idle.push_back(c);
                return;
            }
        }
        curl_easy_cleanup(c);
    }

    // These are static trampolines, because libcurl takes plain function pointers. `self` is the
    // Shared registered as CURLOPT_SHARE's USERDATA in `create`.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data)].unlock();
    }
};

// Private, so clients come only from `create`, which also sets up the share object.
HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)), shared_(std::make_unique<Shared>()) {}

// Frees the pooled handles before the share object they point at. Handles still leased by a
// running `send` are not in `idle` at this point.
HttpClient::~HttpClient() {
    if (!shared_) return;
    for (CURL* c : shared_->idle) curl_easy_cleanup(c);
    if (shared_->share) curl_share_cleanup(shared_->share);
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(ClientOptions options) {
    global_init();
    // Built with `new` because the constructor is private, which make_shared could not reach.
    std::shared_ptr<HttpClient> client(new HttpClient(std::move(options)));
    CURLSH* sh = curl_share_init();
    if (sh == nullptr) return AppError::other("client HTTP : curl_share_init failed");
    // The share is stored before it is configured, so if any setopt below fails, the returned
    // error destroys `client` and its destructor still frees `sh`.
    client->shared_->share = sh;
    CURLSHcode rc = curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Shared::lock);
    if (rc == CURLSHE_OK) rc = curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    if (rc == CURLSHE_OK) rc = curl_share_setopt(sh, CURLSHOPT_USERDATA, client->shared_.get());
    // Cookies are deliberately not shared (nor kept at all).
    for (curl_lock_data d : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
        if (rc == CURLSHE_OK) rc = curl_share_setopt(sh, CURLSHOPT_SHARE, d);
    // Each setopt runs only while the previous ones succeeded, so this error names the first
    // setopt that failed.
    if (rc != CURLSHE_OK) return AppError::other(std::string("client HTTP : ") + curl_share_strerror(rc));
    return client;
}

// ---- addresses ----------------------------------------------------------------------------

Result<std::string> checked_url(std::string_view url) {
    global_init();
    CURLU* u = curl_url();
    if (u == nullptr) return AppError::other("out of memory");
    std::string text(url);
    // No CURLU_GUESS_SCHEME: an address without a scheme is refused, not taken for http.
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), 0);
    if (rc != CURLUE_OK) {
        std::string why = curl_url_strerror(rc);
        curl_url_cleanup(u);
        return AppError::other("relative URL without a base or malformed URL: " + why);
    }
    // If the scheme lookup fails, `s` stays empty and the address is refused by the scheme test
    // below.
    char* scheme = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    std::string s = scheme ? scheme : "";
    curl_free(scheme);
    if (s != "http" && s != "https") {
        curl_url_cleanup(u);
        return AppError::other("URL scheme is not allowed: " + s);
    }
    char* host = nullptr;
    // A URL whose host part is empty counts as having no host, the same as one where the lookup
    // fails.
    bool has_host = curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
    curl_free(host);
    if (!has_host) {
        curl_url_cleanup(u);
        return AppError::other("URL has no host");
    }
    // Credentials never travel in an address (they would end up in log lines and error texts).
    curl_url_set(u, CURLUPART_USER, nullptr, 0);
    // Clearing a part with nullptr removes it from the URL that libcurl rebuilds below.
    curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u, CURLUPART_OPTIONS, nullptr, 0);
    // The fragment is never sent.
    curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
    char* out = nullptr;
    rc = curl_url_get(u, CURLUPART_URL, &out, 0);
    std::string result = (rc == CURLUE_OK && out) ? out : "";
    curl_free(out);
    curl_url_cleanup(u);
    // An empty rebuilt URL is treated as malformed even when libcurl reported success.
    if (result.empty()) return AppError::other(std::string("malformed URL: ") + curl_url_strerror(rc));
    return result;
}

// ---- one exchange -------------------------------------------------------------------------

namespace {

// Per-request state shared by the callbacks through their userdata pointer. It lives on `send`'s
// stack and must outlive curl_easy_perform.
struct Exchange {
    const Request* request = nullptr;
    CURL* curl = nullptr;
    Response response;
    // Set once the final (non-1xx) head is complete. After that, later header lines are treated as
    // trailers and ignored.
    bool head_done = false;
    // True between an "HTTP/" status line and the blank line that ends that head block.
    bool in_block = false;
    bool stopped = false;
    bool stalled = false;
    std::optional<AppError> callback_error;

    // Upload source.
    std::size_t memory_pos = 0;
    // The open file for a File body, or -1; `send` closes it through FdCloser.
    int fd = -1;

    // Watchdog.
    std::chrono::milliseconds stall_limit{0};
    Clock::time_point last_activity = Clock::now();
    // The transfer counters seen at the last progress call. The watchdog counts time only while
    // these stay unchanged.
    curl_off_t last_dl = 0, last_ul = 0;

    void touch() { last_activity = Clock::now(); }
    bool aborted = false;

    // Runs only once, because both of its callers test `head_done` first.
    void finish_head() {
        head_done = true;
        curl_off_t cl = -1;
        // libcurl reports -1 when no length is known, and content_length then stays empty.
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK && cl >= 0)
            response.content_length = static_cast<std::uint64_t>(cl);
        // A Stop answer marks the exchange as stopped; the callbacks then return 0 to make libcurl
        // give up, and `send` still returns the response.
        if (request->on_head && request->on_head(response) == HeadAction::Stop) {
            stopped = true;
            response.body_read = false;
        }
    }
};

// libcurl calls this once for each raw head line, CRLF included. Every normal return is `len`,
// since returning anything else aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self) {
    auto* x = static_cast<Exchange*>(self);
    const std::size_t len = size * n;
    x->touch();
    if (x->head_done) return len;  // trailers
    std::string_view line(data, len);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new head block (an interim 1xx one may come first).
        x->in_block = true;
        x->response.headers.clear();
        // Reads at most three digits after the first space. For example, "HTTP/1.1 204 No Content"
        // gives 204, and a line with no space gives 0 until the blank line below corrects it.
        auto sp = line.find(' ');
        unsigned status = 0;
        if (sp != std::string_view::npos)
            for (std::size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
                status = status * 10 + static_cast<unsigned>(line[i] - '0');
        x->response.status = static_cast<std::uint16_t>(status);
        return len;
    }
    std::string_view trimmed = trim_blanks(line);
    if (trimmed.empty()) {
        // A blank line outside a head block is skipped.
        if (!x->in_block) return len;
        x->in_block = false;
        long code = 0;
        // libcurl's own parsed code replaces the hand-parsed one when it is in the uint16 range.
        if (curl_easy_getinfo(x->curl, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code > 0 && code < 65536)
            x->response.status = static_cast<std::uint16_t>(code);
        // After a 1xx head such as 100 or 103, the next "HTTP/" line starts a fresh block and
        // clears these headers.
        if (x->response.status >= 100 && x->response.status < 200) return len;  // interim
        x->finish_head();
        // Stopping here makes libcurl drop the body and close that connection.
        return x->stopped ? 0 : len;
    }
    // A line starting with a space or tab continues the previous header's value, joined with a
    // single space.
    if ((line[0] == ' ' || line[0] == '\t') && !x->response.headers.empty()) {
        auto& v = x->response.headers.back().second;  // obsolete folded line
        v += ' ';
        v += trimmed;
        return len;
    }
    // Lines without a colon are dropped silently. Names keep their case as sent, and values are
    // trimmed.
    auto colon = trimmed.find(':');
    if (colon == std::string_view::npos) return len;
    x->response.headers.emplace_back(std::string(trimmed.substr(0, colon)),
                                     std::string(trim_blanks(trimmed.substr(colon + 1))));
    return len;
}

// Either stores or hands over body bytes. Returning a count other than `len` makes libcurl fail
// the transfer with a write error, which `send` then sorts out using the flags.
std::size_t on_write(char* data, std::size_t size, std::size_t n, void* self) {
    auto* x = static_cast<Exchange*>(self);
    const std::size_t len = size * n;
    x->touch();
    // Covers body bytes that arrive before any blank line closed a head, so `on_head` still sees a
    // head first.
    if (!x->head_done) x->finish_head();
    if (x->stopped) return 0;
    x->response.body_bytes += len;
    if (x->request->discard_body) {
        // `body_bytes` is counted before this test. With 16 KiB chunks, for example, the fourth
        // one reaches exactly 65536 and is accepted, but the fifth makes 81920 and stops the
        // transfer.
        if (x->response.body_bytes <= kDiscardLimit) return len;
        x->stopped = true;
        x->response.body_read = false;
        return 0;
    }
    // A failing `on_body` records its error so that `send` can report a Callback failure instead
    // of libcurl's write error.
    if (x->request->on_body) {
        Status st = x->request->on_body(std::string_view(data, len));
        if (!st.ok()) {
            x->callback_error = std::move(st).error();
            return 0;
        }
    } else {
        x->response.body.append(data, len);
    }
    return len;
}

// Fills libcurl's upload buffer from the body source. Returning 0 ends the body, and
// CURL_READFUNC_ABORT fails the request.
std::size_t on_read(char* buf, std::size_t size, std::size_t n, void* self) {
    auto* x = static_cast<Exchange*>(self);
    const std::size_t cap = size * n;
    const Body& body = x->request->body;
    switch (body.kind()) {
        case Body::Kind::Memory: {
            // Copies what fits from the current position, for example 100 of 300 remaining bytes
            // when cap is 100. Returns 0 once the position reaches the end.
            std::size_t k = std::min(cap, body.data().size() - x->memory_pos);
            std::memcpy(buf, body.data().data() + x->memory_pos, k);
            x->memory_pos += k;
            return k;
        }
        case Body::Kind::Stream: {
            Result<std::size_t> r = body.reader()(buf, cap);
            if (!r.ok()) {
                x->callback_error = std::move(r).error();
                return CURL_READFUNC_ABORT;
            }
            // Clamps the reader's answer to `cap`, so a reader that claims more than it could
            // write never makes libcurl read past the buffer.
            return std::min(*r, cap);
        }
        case Body::Kind::File: {
            for (;;) {
                // An interrupted read is retried. Any other failure becomes a Callback error that
                // names the file.
                ssize_t k = ::read(x->fd, buf, cap);
                if (k >= 0) return static_cast<std::size_t>(k);
                if (errno == EINTR) continue;
                x->callback_error =
                    AppError::other(fmt::format("lecture de {} : {}", body.path().string(), std::strerror(errno)));
                return CURL_READFUNC_ABORT;
            }
        }
        default: return 0;
    }
}

// libcurl rewinds the body when it must send the request again on a fresh connection.
int on_seek(void* self, curl_off_t offset, int origin) {
    auto* x = static_cast<Exchange*>(self);
    // Only absolute, non-negative offsets are handled. CANTSEEK lets libcurl try something else,
    // while FAIL ends the transfer.
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    const Body& body = x->request->body;
    switch (body.kind()) {
        case Body::Kind::Memory:
            if (static_cast<std::uint64_t>(offset) > body.data().size()) return CURL_SEEKFUNC_FAIL;
            x->memory_pos = static_cast<std::size_t>(offset);
            return CURL_SEEKFUNC_OK;
        case Body::Kind::File:
            return ::lseek(x->fd, static_cast<off_t>(offset), SEEK_SET) < 0 ? CURL_SEEKFUNC_FAIL : CURL_SEEKFUNC_OK;
        case Body::Kind::Stream:
            // A stream can only go back to its first byte, and only through the caller's rewind
            // function.
            if (offset == 0 && body.rewinder()) return body.rewinder()() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
            return CURL_SEEKFUNC_CANTSEEK;
        default: return CURL_SEEKFUNC_CANTSEEK;
    }
}

// The process-wide shutdown switch. Relaxed loads are enough here, because it guards no other
// data.
std::atomic<bool> g_abort_requests{false};

// Runs periodically during the transfer, even while nothing moves. Returning nonzero makes libcurl
// abort, and `send` then reads `aborted` or `stalled` to word the error.
int on_progress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    auto* x = static_cast<Exchange*>(self);
    if (g_abort_requests.load(std::memory_order_relaxed)) {
        x->aborted = true;
        return 1;
    }
    const auto now = Clock::now();
    // Any change in either counter counts as activity and resets the stall timer. For example,
    // with a 120000 ms limit, the 120001st millisecond with no change aborts the transfer.
    if (dlnow != x->last_dl || ulnow != x->last_ul) {
        x->last_dl = dlnow;
        x->last_ul = ulnow;
        x->last_activity = now;
        if (x->request->on_progress) {
            Progress p;
            p.downloaded = static_cast<std::uint64_t>(dlnow);
            if (dltotal > 0) p.download_total = static_cast<std::uint64_t>(dltotal);
            p.uploaded = static_cast<std::uint64_t>(ulnow);
            if (ultotal > 0) p.upload_total = static_cast<std::uint64_t>(ultotal);
            x->request->on_progress(p);
        }
    } else if (now - x->last_activity > x->stall_limit) {
        x->stalled = true;
        return 1;  // abort
    }
    return 0;
}

// Lets unique_ptr free the whole curl header list in one call.
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Also used to clear the switch; transfers already cut stay failed.
void abort_requests(bool on) { g_abort_requests.store(on); }

// Takes the request by value, so the callbacks can point at it for the whole transfer.
Outcome HttpClient::send(Request request) const {
    // Refused before any validation or handle use once shutdown has begun.
    if (g_abort_requests.load()) return Failure{Failure::Stage::Send, "requête annulée : le programme se ferme", {}};
    // Everything that can be refused is refused before a connection is made.
    if (!is_token(request.method)) return build_failure("invalid HTTP method");
    Result<std::string> url = checked_url(request.url);
    if (!url.ok()) return build_failure(url.error().text());
    bool has_content_type = false;
    for (const Header& h : request.headers) {
        if (!is_token(h.name)) return build_failure("invalid header name");
        if (!is_header_value(h.value)) return build_failure(fmt::format("invalid header value for {}", h.name));
        if (ascii_iequal(h.name, "Content-Type")) has_content_type = true;
    }

    Exchange x;
    // The callbacks reach the request only through this pointer; the request lives in this frame
    // until the function returns.
    x.request = &request;
    x.stall_limit = options_.stall_limit;

    const Body& body = request.body;
    std::uint64_t upload_length = body.length();
    // Opens the file before taking a handle. If the open fails, the Callback failure carries the
    // errno text and no connection is made.
    if (body.kind() == Body::Kind::File) {
        x.fd = ::open(body.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (x.fd < 0)
            return Failure{Failure::Stage::Callback, "",
                           AppError::other(fmt::format("lecture de {} : {}", body.path().string(), std::strerror(errno)))};
        struct stat st {};
        ::fstat(x.fd, &st);
        // The size is taken now, so it becomes the Content-Length even if the file later grows or
        // shrinks.
        upload_length = static_cast<std::uint64_t>(st.st_size);
    }
    // Holds a reference to `x.fd`, so it closes the descriptor on every return path. Being
    // declared before `easy`, it runs after the handle has been given back.
    struct FdCloser {
        int& fd;
        ~FdCloser() {
            if (fd >= 0) ::close(fd);
        }
    } closer{x.fd};

    // Returns the handle to the pool on every exit path, including the failure returns.
    struct Lease {
        Shared& shared;
        CURL* c;
        ~Lease() {
            if (c != nullptr) shared.give_back(c);
        }
    } easy{*shared_, shared_->take()};
    // The Lease's destructor skips a null handle, so returning here is fine.
    if (easy.c == nullptr) return Failure{Failure::Stage::Build, "builder error: curl_easy_init failed", {}};
    CURL* c = easy.c;
    x.curl = c;

    std::unique_ptr<curl_slist, SlistDeleter> list_owner;
    // curl_slist_append returns the list head, which for a non-empty list is the pointer
    // `list_owner` already holds. Releasing first stops reset() from freeing the very list it is
    // about to keep.
    auto add = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(list_owner.get(), line.c_str());
        if (grown == nullptr) return false;
        list_owner.release();
        list_owner.reset(grown);
        return true;
    };
    // An empty "Expect:" removes libcurl's automatic Expect: 100-continue. A header with an empty
    // value is sent as "Name;", which is libcurl's form for a header without a value.
    bool listed = add("Expect:");
    for (const Header& h : request.headers)
        listed = listed && add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    // Only added when the caller gave no Content-Type of any letter case.
    if (body.kind() != Body::Kind::None && !has_content_type)
        listed = listed && add("Content-Type: application/octet-stream");
    if (!listed) return Failure{Failure::Stage::Build, "builder error: out of memory", {}};
    curl_slist* list = list_owner.get();

    // Must stay valid through perform, and it does because it outlives the call. The pointer is
    // cleared by curl_easy_reset when the handle is given back.
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_URL, url->c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are never followed, so a 3xx comes back as the response itself.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SHARE, shared_->share);
    // Stops libcurl from using signals for timeouts, which `send` needs in order to run from
    // several threads at once.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    if (options_.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file->c_str());
    // Keeps proxy CONNECT response heads away from `on_header`, so they are never taken for the
    // server's head.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    // Asks libcurl for a 256 KiB receive buffer, so `on_write` can get larger chunks.
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    // A GET with a body takes the custom-method branch, since UPLOAD below would otherwise turn it
    // into a PUT.
    if (request.method == "GET" && body.kind() == Body::Kind::None) {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        // With UPLOAD set, libcurl sends a PUT unless this names another verb such as POST.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (body.kind() != Body::Kind::None) {
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload_length));
        curl_easy_setopt(c, CURLOPT_READFUNCTION, &on_read);
        curl_easy_setopt(c, CURLOPT_READDATA, &x);
        curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, &on_seek);
        curl_easy_setopt(c, CURLOPT_SEEKDATA, &x);
    }

    x.touch();
    CURLcode rc = curl_easy_perform(c);
    // A stop requested by `on_head` or by the discard limit makes perform fail, but it still
    // counts as a received response.
    if (rc == CURLE_OK || (x.stopped && !x.callback_error)) return std::move(x.response);
    if (x.callback_error) return Failure{Failure::Stage::Callback, "", std::move(x.callback_error)};

    // Picks the reason text in order: shutdown first, then stall, then libcurl's own error.
    std::string detail;
    if (x.aborted) {
        detail = "requête annulée : le programme se ferme";
    } else if (x.stalled) {
        detail = fmt::format("operation timed out: no data moved for {} ms", options_.stall_limit.count());
    } else {
        detail = curl_easy_strerror(rc);
        // libcurl's detailed buffer is appended in parentheses, unless it only repeats the short
        // error text.
        if (errbuf[0] != '\0') {
            std::string_view eb = trim_blanks(errbuf);
            if (eb != detail) detail += fmt::format(" ({})", eb);
        }
    }
    // Failures after the head was complete are Body failures; earlier ones are Send failures.
    if (x.head_done)
        return Failure{Failure::Stage::Body, fmt::format("request or response body error for url ({}): {}", *url, detail), {}};
    return Failure{Failure::Stage::Send, fmt::format("error sending request for url ({}): {}", *url, detail), {}};
}

// ---- small helpers ------------------------------------------------------------------------

std::string_view reason_phrase(std::uint16_t status) {
    // Any code not listed, such as 599, gets the "<unknown status code>" text.
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

// Example: 404 gives "404 Not Found".
std::string status_line(std::uint16_t status) { return fmt::format("{} {}", status, reason_phrase(status)); }

std::string base64_encode(std::string_view bytes) {
    // Four output characters for each group of up to three input bytes, so 2 bytes give 4
    // characters and 0 bytes give an empty string.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // Trims the string to the length OpenSSL reports as written.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace homvale::http
