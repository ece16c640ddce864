/*
 * Builds and sends WebDAV requests to one drive address. Every request gets its URL from
 * webdav_url, which percent-encodes the path and joins it to base_url, and carries basic
 * authentication. Every request also passes through send_logged, which logs the reply status and
 * turns a failing status into an error, with a retry time on 429 or 503. It also keeps the
 * caller's head hook and body sink from ever seeing a failing reply. Downloads stream into a file
 * that is opened only after an accepted head. Listings parse PROPFIND replies piece by piece, then
 * rebase each href against the drive's base path and pick out the folder's own entry.
 */
#include "webdav/client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "http/http_date.hpp"
#include "shell/plugins/log.hpp"
#include "webdav/text_decode.hpp"

namespace homvale::webdav {

namespace {

// The path-segment set: controls, space, " # % < > ? [ \ ] ^ ` { | } and DEL; bytes from 0x80 too.
bool encoded_in_segment(unsigned char c) {
    // Bytes below 0x20 and from 0x7F up are always encoded, so each byte of a multi-byte UTF-8
    // character becomes its own %XX triple.
    if (c < 0x20 || c >= 0x7F) return true;
    switch (c) {
        case ' ': case '"': case '#': case '%': case '<': case '>': case '?':
        case '[': case '\\': case ']': case '^': case '`': case '{': case '|': case '}':
            return true;
        default:
            return false;
    }
}

// Largest stated body of a failing reply that is still read to the end; an unknown or larger
// length stops the exchange instead.
constexpr std::uint64_t kDrainLimit = 64 * 1024;

// Turns an errno value into the system's message text for the French error lines below.
std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Owns one POSIX descriptor and closes it on destruction; copying is deleted so the descriptor is
// closed only once.
class File {
public:
    File() = default;
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    bool open_truncated(const std::filesystem::path& p) {
        // O_TRUNC makes a repeated download replace the old content rather than overwrite its
        // start; O_CLOEXEC keeps the descriptor out of child processes.
        fd_ = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        return fd_ >= 0;
    }
    bool is_open() const { return fd_ >= 0; }
    // Writes the whole chunk; errno on failure.
    bool write_all(std::string_view data) {
        while (!data.empty()) {
            // write may take fewer bytes than offered, so the loop drops what was written and
            // retries the rest; an EINTR retries the same chunk.
            ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    bool close() {
        // The member is reset before closing so the destructor will not close the descriptor a
        // second time, even when this close fails.
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_ = -1;
};

// Keeps only the success or the error of an exchange whose reply is of no use to the caller.
Status drop_body(Result<http::Response> r) {
    if (!r.ok()) return std::move(r).error();
    return {};
}

// webdav_send; `status_out`, when given, receives the status of the reply head.
Result<http::Response> send_logged(const WebDavClient& client, http::Request request, std::uint16_t* status_out);

}  // namespace

Result<WebDavClient> webdav_client_new(std::string base_url, std::string username, std::string token) {
    // Same as the full overload, with default HTTP client options.
    return webdav_client_new(std::move(base_url), std::move(username), std::move(token), http::ClientOptions{});
}

Result<WebDavClient> webdav_client_new(std::string base_url, std::string username, std::string token,
                                       http::ClientOptions options) {
    auto http = http::HttpClient::create(std::move(options));
    if (!http.ok()) return std::move(http).error();
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    return WebDavClient{std::move(*http), std::move(base_url), std::move(username), std::move(token)};
}

// The path must be given unencoded. '%' is itself encoded, so "50%" is sent as "50%25", and '/' is
// kept as the segment separator. Example: "a b" gives base_url + "/a%20b".
std::string webdav_url(const WebDavClient& client, std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string joined;
    joined.reserve(path.size() + 16);
    for (unsigned char c : path) {
        if (c != '/' && encoded_in_segment(c)) {
            joined += '%';
            // High nibble first, then low: a space (0x20) gives "%20", and 0xC3 gives "%C3".
            joined += kHex[c >> 4];
            joined += kHex[c & 0x0F];
        } else {
            joined += static_cast<char>(c);
        }
    }
    // A path already starting with '/' is appended as it is; an empty path gives base_url + "/".
    if (!joined.empty() && joined.front() == '/') return client.base_url + joined;
    return client.base_url + "/" + joined;
}

http::Request webdav_request(const WebDavClient& client, std::string method, std::string_view path) {
    // Every request built here carries the client's username and token as basic authentication.
    http::Request r(std::move(method), webdav_url(client, path));
    r.basic_auth(client.username, client.token);
    return r;
}

Result<http::Response> webdav_send(const WebDavClient& client, http::Request request) {
    return send_logged(client, std::move(request), nullptr);
}

namespace {

// A write whose reply body is of no use: read and thrown away, up to a bound.
Status send_drained(const WebDavClient& client, http::Request request) {
    // The drain bound is kDrainLimit for failing replies, as set in send_logged.
    request.discard_body = true;
    return drop_body(webdav_send(client, std::move(request)));
}

void add_precondition(http::Request& r, const Precondition& pre) {
    switch (pre.kind) {
        case Precondition::Kind::None: break;
        // Match sends the stored etag, so the write applies only to that exact version; NoneMatch
        // sends "*", so it applies only when nothing exists at the path.
        case Precondition::Kind::Match: r.header("If-Match", pre.etag); break;
        case Precondition::Kind::NoneMatch: r.header("If-None-Match", "*"); break;
    }
}

Result<WriteOutcome> send_conditional(const WebDavClient& client, http::Request request, const Precondition& pre,
                                      std::optional<std::string>* etag = nullptr) {
    add_precondition(request, pre);
    request.discard_body = true;
    if (etag)
        request.on_head = [etag](const http::ResponseHead& head) {
            if (auto t = head.header("ETag")) *etag = std::string(*t);
            return http::HeadAction::Continue;
        };
    // Stays 0 when no reply head arrives (a transport failure), so the 412 test below cannot match
    // then.
    std::uint16_t status = 0;
    auto out = send_logged(client, std::move(request), &status);
    if (out.ok()) return WriteOutcome::Done;
    // A 412 is a conflict only when a precondition was actually sent; without one it stays an
    // ordinary error.
    if (status == 412 && pre.kind != Precondition::Kind::None) return WriteOutcome::PreconditionFailed;
    return std::move(out).error();
}

}  // namespace

Result<WriteOutcome> webdav_put_if(const WebDavClient& client, std::string_view path, std::uint64_t length,
                                   http::ReadFn read, std::function<bool()> rewind, const Precondition& pre,
                                   std::optional<std::string>* etag) {
    http::Request r = webdav_request(client, "PUT", path);
    // The body is streamed from `read` for exactly `length` bytes; `rewind` is handed to the HTTP
    // client along with it.
    r.body = http::Body::stream(length, std::move(read), std::move(rewind));
    return send_conditional(client, std::move(r), pre, etag);
}

Result<WriteOutcome> webdav_delete_if(const WebDavClient& client, std::string_view path, const Precondition& pre) {
    return send_conditional(client, webdav_request(client, "DELETE", path), pre);
}

namespace {

Result<http::Response> send_logged(const WebDavClient& client, http::Request request, std::uint16_t* status_out) {
    // The label is the address as it will be sent; one that cannot be sent fails here, unlogged.
    auto url = http::checked_url(request.url);
    if (!url.ok()) return AppError::other("requête invalide : builder error: " + url.error().text());
    // The lambdas below capture label, caller_head and failing by reference. This holds only
    // because send runs to completion before this frame returns.
    const std::string label = request.method + " " + *url;
    // A failing status ends the exchange unread. A short stated body is still drained (and
    // thrown away) so the connection stays usable; anything else closes it.
    bool failing = false;
    // The caller's hook is moved out before on_head is replaced, so the wrapper can still call it
    // for accepted statuses.
    auto caller_head = std::move(request.on_head);
    request.on_head = [&label, &caller_head, &failing, status_out](const http::ResponseHead& head) {
        log::info(log::kWebdav, fmt::format("{} → {}", label, http::status_line(head.status)));
        if (status_out) *status_out = head.status;
        if (error::status_to_error(head.status)) {
            failing = true;
            // Example: a 404 stating Content-Length 200 is drained and the connection kept; a 500
            // with no length, or with 1 MiB, is stopped.
            const bool small = head.content_length && *head.content_length <= kDrainLimit;
            return small ? http::HeadAction::Continue : http::HeadAction::Stop;
        }
        return caller_head ? caller_head(head) : http::HeadAction::Continue;
    };
    if (request.on_body)
        request.on_body = [&failing, sink = std::move(request.on_body)](std::string_view chunk) -> Status {
            // Once the status is failing, error-page bytes are swallowed here and never reach the
            // caller's sink.
            if (failing) return {};
            return sink(chunk);
        };
    auto out = client.http->send(std::move(request));
    // A transport failure has no status, so it is converted as it is, with no status mapping.
    if (!out.ok()) return out.failure().to_app_error();
    const http::Response& resp = out.response();
    if (auto e = error::status_to_error(resp.status)) {
        // A server asking to slow down may say until when.
        if (resp.status == 429 || resp.status == 503)
            if (auto v = resp.header("Retry-After"))
                if (auto at = http::parse_retry_after(*v, static_cast<std::int64_t>(std::time(nullptr))))
                    return std::move(*e).with_retry_at(*at);
        return std::move(*e);
    }
    return std::move(out.response());
}

}  // namespace

// The head hook only observes: it always lets the body continue.
Result<http::Response> webdav_get(const WebDavClient& client, std::string_view path, BodySink sink, HeadHook on_head) {
    http::Request r = webdav_request(client, "GET", path);
    r.on_body = std::move(sink);
    if (on_head)
        r.on_head = [hook = std::move(on_head)](const http::ResponseHead& h) {
            hook(h);
            return http::HeadAction::Continue;
        };
    return webdav_send(client, std::move(r));
}

Status webdav_put(const WebDavClient& client, std::string_view path, std::uint64_t length, http::ReadFn read,
                  std::function<bool()> rewind) {
    http::Request r = webdav_request(client, "PUT", path);
    r.body = http::Body::stream(length, std::move(read), std::move(rewind));
    return send_drained(client, std::move(r));
}

Status webdav_put_file(const WebDavClient& client, std::string_view path, const std::filesystem::path& local) {
    http::Request r = webdav_request(client, "PUT", path);
    r.body = http::Body::file(local);
    return send_drained(client, std::move(r));
}

// Destination is sent as a full encoded URL. With Overwrite F the server is asked to refuse when
// the target exists instead of replacing it.
Status webdav_move(const WebDavClient& client, std::string_view from, std::string_view to) {
    http::Request r = webdav_request(client, "MOVE", from);
    r.header("Destination", webdav_url(client, to));
    r.header("Overwrite", "F");
    return send_drained(client, std::move(r));
}

Status webdav_delete(const WebDavClient& client, std::string_view path) {
    return send_drained(client, webdav_request(client, "DELETE", path));
}

Status webdav_mkcol(const WebDavClient& client, std::string_view path) {
    return send_drained(client, webdav_request(client, "MKCOL", path));
}

Result<http::Response> webdav_options(const WebDavClient& client, std::string_view path) {
    return webdav_send(client, webdav_request(client, "OPTIONS", path));
}

// Returns the number of body bytes written to `local`.
Result<std::uint64_t> webdav_download(const WebDavClient& client, std::string_view remote,
                                      const std::filesystem::path& local, ProgressHook hook) {
    File file;
    std::optional<AppError> setup_error;
    std::optional<std::uint64_t> total;
    std::uint64_t written = 0;
    const std::string local_text = local.string();

    http::Request r = webdav_request(client, "GET", remote);
    // The file is made only once the drive has answered with success.
    r.on_head = [&](const http::ResponseHead& head) {
        // Empty when the reply states no Content-Length; the progress hook then gets written bytes
        // without a total.
        total = head.content_length;
        const std::filesystem::path parent = local.parent_path();
        if (!parent.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(parent, ec);
            if (ec) {
                setup_error = AppError::other(fmt::format("création de {} : {}", parent.string(), ec.message()));
                return http::HeadAction::Stop;
            }
        }
        // Only reached for accepted statuses, because send_logged does not forward failing heads,
        // so an error reply never truncates an existing local file.
        if (!file.open_truncated(local)) {
            setup_error = AppError::other(fmt::format("écriture de {} : {}", local_text, errno_text(errno)));
            return http::HeadAction::Stop;
        }
        return http::HeadAction::Continue;
    };
    r.on_body = [&](std::string_view chunk) -> Status {
        // Guards against body bytes arriving although the head never opened the file.
        if (!file.is_open()) return AppError::other(fmt::format("écriture de {} : fichier non ouvert", local_text));
        if (!file.write_all(chunk))
            return AppError::other(fmt::format("écriture de {} : {}", local_text, errno_text(errno)));
        written += chunk.size();
        if (hook) hook(written, total);
        return {};
    };
    auto out = webdav_send(client, std::move(r));
    // The local setup failure is checked before the send's outcome, so the caller sees why the
    // file could not be made.
    if (setup_error) return std::move(*setup_error);
    if (!out.ok()) return std::move(out).error();
    // A success without a body never reached on_head's file (e.g. HEAD-like replies).
    if (!file.is_open() && !file.open_truncated(local))
        return AppError::other(fmt::format("écriture de {} : {}", local_text, errno_text(errno)));
    // A failing close is reported like a failing write, not ignored.
    if (!file.close()) return AppError::other(fmt::format("écriture de {} : {}", local_text, errno_text(errno)));
    return written;
}

Result<Listing> webdav_list(const WebDavClient& client, std::string_view path, std::uint8_t depth) {
    http::Request r = webdav_request(client, "PROPFIND", path);
    // The numeric depth becomes the Depth header: 0 asks for the item itself, 1 for it and its
    // direct children.
    r.header("Depth", std::to_string(depth));
    r.header("Content-Type", "application/xml; charset=utf-8");
    r.body = http::Body::bytes(std::string(kPropfindBody));
    bool expected_status = true;
    std::optional<ReplyDecoder> decoder;
    MultistatusReader reader;
    std::uint64_t received = 0;
    std::string text;       // the decoded piece on its way to the reader
    std::string beginning;  // the first bytes of the text, for the debug line
    // 1,400 bytes and the rest of a character cut there.
    constexpr std::size_t kDebugBytes = 1400 + 3;
    const bool debug = log::enabled(log::Level::Debug);
    r.on_head = [&](const http::ResponseHead& head) {
        // Failing statuses never reach this hook. Any other status that is neither 207 nor 200,
        // such as 204, stops here and becomes the protocol error below.
        expected_status = head.status == 207 || head.status == 200;
        if (expected_status) decoder.emplace(head.header("Content-Type"));
        return expected_status ? http::HeadAction::Continue : http::HeadAction::Stop;
    };
    // Read as it arrives: memory grows with the entries, never with the reply's bytes.
    r.on_body = [&](std::string_view chunk) -> Status {
        received += chunk.size();
        // The limit counts raw received bytes, before decoding, so a long reply fails at the same
        // point whatever its charset.
        if (received > kMaxListingBytes)
            return AppError::protocol(fmt::format("réponse PROPFIND de {} trop longue (plus de {} Mo)", path,
                                                  kMaxListingBytes / (1024 * 1024)));
        // The decoder may hold back an incomplete character until the next chunk; finish below
        // flushes what it still keeps.
        text.clear();
        decoder->feed(chunk, text);
        if (debug && beginning.size() < kDebugBytes) beginning.append(text, 0, kDebugBytes - beginning.size());
        return reader.feed(text);
    };
    auto sent = webdav_send(client, std::move(r));
    if (!sent.ok()) return std::move(sent).error();
    http::Response& resp = *sent;
    if (!expected_status)
        return AppError::protocol(fmt::format("PROPFIND a répondu {} au lieu de 207", http::status_line(resp.status)));
    // Covers a reply whose head never reached the hook above, so finish always has a decoder.
    if (!decoder) decoder.emplace(resp.header("Content-Type"));
    text.clear();
    decoder->finish(text);
    if (debug) {
        if (beginning.size() < kDebugBytes) beginning.append(text, 0, kDebugBytes - beginning.size());
        log::debug(log::kWebdav, fmt::format("PROPFIND {} ← {}", path, utf8_prefix(beginning, 1400)));
    }
    HV_TRY(reader.feed(text));
    auto parsed = reader.finish();
    if (!parsed.ok()) return std::move(parsed).error();

    Listing out;
    out.entries = std::move(*parsed);
    // Hrefs are server paths; the drive may live below the server's root.
    if (const std::string base = base_path_of(client.base_url); !base.empty()) {
        std::erase_if(out.entries, [&](DavEntry& e) {
            auto rel = relative_to_base(e.path, base);
            if (!rel) {
                if (out.outside.empty()) out.outside = e.path;
                ++out.outside_count;
                return true;
            }
            e.path = std::move(*rel);
            return false;
        });
    }
    // With depth 1 or more the server also lists the folder itself. Comparing normalized paths
    // finds that entry, removes it and records that it was seen. With depth 0 any entry is the
    // item itself.
    if (depth != 0) {
        const std::string self = normalize_dav_path(path);
        std::erase_if(out.entries, [&](const DavEntry& e) {
            if (normalize_dav_path(e.path) != self) return false;
            out.self_listed = true;
            return true;
        });
    } else {
        out.self_listed = !out.entries.empty();
    }
    return out;
}

// Entries outside the drive are only logged as a warning here; the remaining entries are still
// returned.
Result<std::vector<DavEntry>> webdav_propfind(const WebDavClient& client, std::string_view path, std::uint8_t depth) {
    auto listed = webdav_list(client, path, depth);
    if (!listed.ok()) return std::move(listed).error();
    if (listed->outside_count > 0)
        log::logf(log::Level::Warn, log::kWebdav, "PROPFIND {} : {} entrée(s) hors du drive ignorée(s), dont {}", path,
                  listed->outside_count, listed->outside);
    return std::move(listed->entries);
}

Result<std::vector<DavEntry>> webdav_list_children(const WebDavClient& client, std::string_view path) {
    auto listed = webdav_list(client, path, 1);
    if (!listed.ok()) return std::move(listed).error();
    const std::string self = normalize_dav_path(path);
    auto incomplete = [&](std::string why) {
        return AppError::protocol(fmt::format("listage de « {} » inutilisable : {}", self, why));
    };
    // A listing that does not show the folder itself, or that names other places, is not read
    // as the folder's content: an empty folder would read as every file deleted.
    if (listed->outside_count > 0)
        return incomplete(fmt::format("{} entrée(s) hors de l'adresse du drive, dont « {} »", listed->outside_count,
                                      listed->outside));
    if (!listed->self_listed) return incomplete("le dossier lui-même n'y figure pas");
    // Example: self "/docs" gives prefix "/docs/". "/docs/a.txt" yields the name "a.txt" and
    // passes; "/docs/sub/x" fails on the '/' and "/other/a" fails the prefix. min keeps substr in
    // range when p is shorter than the prefix.
    const std::string prefix = self == "/" ? std::string("/") : self + "/";
    for (const DavEntry& e : listed->entries) {
        const std::string p = normalize_dav_path(e.path);
        const std::string_view name = std::string_view(p).substr(std::min(prefix.size(), p.size()));
        if (!p.starts_with(prefix) || name.empty() || name.find('/') != std::string_view::npos || name == "." ||
            name == "..")
            return incomplete(fmt::format("entrée hors du dossier listé « {} »", e.path));
    }
    return std::move(listed->entries);
}

Result<std::optional<DavEntry>> webdav_stat(const WebDavClient& client, std::string_view path) {
    // Depth 0 returns at most the item itself, so the first entry is the answer and an empty
    // listing becomes no entry.
    auto listed = webdav_propfind(client, path, 0);
    if (!listed.ok()) return std::move(listed).error();
    if (listed->empty()) return std::optional<DavEntry>();
    return std::optional<DavEntry>(std::move(listed->front()));
}

}  // namespace homvale::webdav
