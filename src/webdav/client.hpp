#pragma once
// One space's WebDAV connection and its requests. Copies share the HTTP client (and its
// connection cache). Every operation blocks until its exchange ends; run it on a task, never
// while holding a lock of the application state.
//
// Remote paths are plain "/"-separated text ("/Documents/été.pdf"); webdav_url encodes them.
// Every response is logged once at info level ("METHOD URL → 207 Multi-Status", never a
// credential); a status outside 100-299 becomes its kind (status_to_error); a request that
// cannot be formed is Other "requête invalide : ..." and sends nothing; a transport failure
// (refused, cut, no byte for 120 s) is Network.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "http/http_client.hpp"
#include "webdav/propfind.hpp"

namespace homvale::webdav {

struct WebDavClient {
    std::shared_ptr<http::HttpClient> http;
    std::string base_url;  // without trailing "/"
    std::string username;
    std::string token;     // the Basic-auth password; never logged
};

// Builds the client with the program's HTTP settings; sends nothing. Other "client HTTP : {}"
// when the HTTP client cannot be built.
Result<WebDavClient> webdav_client_new(std::string base_url, std::string username, std::string token);
// The same with other HTTP options (tests shorten the stall limit).
Result<WebDavClient> webdav_client_new(std::string base_url, std::string username, std::string token,
                                       http::ClientOptions options);

// The base URL followed by the path, each "/"-separated piece percent-encoded.
std::string webdav_url(const WebDavClient& client, std::string_view path);

// A request of `method` to the path's URL with Basic authentication (marked sensitive).
http::Request webdav_request(const WebDavClient& client, std::string method, std::string_view path);

// Sends, logs the response, maps its status. On success the response is returned; its body
// went to request.on_body when set, else it is in Response::body. The body of a failing status
// never reaches the caller (a short one is drained to keep the connection, a long one closes it).
// Successful replies to MKCOL, MOVE, PUT and DELETE are drained and thrown away up to a bound.
Result<http::Response> webdav_send(const WebDavClient& client, http::Request request);

// Receives the body of a file chunk by chunk; an error aborts the transfer and is returned.
using BodySink = std::function<Status(std::string_view chunk)>;
// Called once the response head is in, before the first chunk.
using HeadHook = std::function<void(const http::ResponseHead& head)>;

// GET streamed into `sink`; returns the response (head, byte count). A body cut short is Network.
Result<http::Response> webdav_get(const WebDavClient& client, std::string_view path, BodySink sink,
                                  HeadHook on_head = {});

// PUT of `length` bytes read from `read` (streamed, with that Content-Length, never chunked).
// `rewind` (optional) restarts the stream so the request can be sent again on a fresh
// connection when a kept-alive one turns out closed.
Status webdav_put(const WebDavClient& client, std::string_view path, std::uint64_t length, http::ReadFn read,
                  std::function<bool()> rewind = {});
// PUT of a local file's content, its size taken when the upload starts.
Status webdav_put_file(const WebDavClient& client, std::string_view path, const std::filesystem::path& local);

// What a write asks of the drive's current copy of the path.
struct Precondition {
    enum class Kind : std::uint8_t {
        None,       // unconditional
        Match,      // "If-Match: {etag}": the copy must still carry that (strong) tag
        NoneMatch,  // "If-None-Match: *": nothing may be at the path
    };
    Kind kind = Kind::None;
    std::string etag;

    static Precondition none() { return {}; }
    static Precondition if_match(std::string etag) { return {Kind::Match, std::move(etag)}; }
    static Precondition if_absent() { return {Kind::NoneMatch, {}}; }
};

enum class WriteOutcome : std::uint8_t {
    Done,
    PreconditionFailed,  // 412: the drive's copy is not the one the precondition named
};

// PUT and DELETE carrying the precondition; a 412 is PreconditionFailed, not an error. `etag`,
// when given, receives the ETag of a successful PUT's reply (none when it had none).
Result<WriteOutcome> webdav_put_if(const WebDavClient& client, std::string_view path, std::uint64_t length,
                                   http::ReadFn read, std::function<bool()> rewind, const Precondition& pre,
                                   std::optional<std::string>* etag = nullptr);
Result<WriteOutcome> webdav_delete_if(const WebDavClient& client, std::string_view path, const Precondition& pre);

// MOVE with "Destination" the target's URL and "Overwrite: F": an existing target is never replaced.
Status webdav_move(const WebDavClient& client, std::string_view from, std::string_view to);
Status webdav_delete(const WebDavClient& client, std::string_view path);
Status webdav_mkcol(const WebDavClient& client, std::string_view path);
// OPTIONS; the response carries the headers (Allow, DAV).
Result<http::Response> webdav_options(const WebDavClient& client, std::string_view path);

// Called after each written chunk with the bytes written so far and the stated total.
using ProgressHook = std::function<void(std::uint64_t written, std::optional<std::uint64_t> total)>;

// Fetches `remote` into `local` (parents created, file created or truncated in place) and
// answers the bytes written. Write failures are Other "création de {} : {}" /
// "écriture de {} : {}"; a failed body is Network. On failure the file is left as written.
Result<std::uint64_t> webdav_download(const WebDavClient& client, std::string_view remote,
                                      const std::filesystem::path& local, ProgressHook hook = {});

// One PROPFIND reply and what was dropped from it.
struct Listing {
    std::vector<DavEntry> entries;   // without the listed folder's own entry at depth 1
    bool self_listed = false;        // the listed path's own entry was in the reply
    std::size_t outside_count = 0;   // entries dropped as lying outside the drive address
    std::string outside;             // the first of them (its decoded href path)
};

// PROPFIND at depth 0 or 1, its reply read as it arrives (at most kMaxListingBytes and
// kMaxListingEntries, past which it is Protocol). Entry paths are read relative to the drive
// address's own path, so they are remote paths like the ones asked for.
Result<Listing> webdav_list(const WebDavClient& client, std::string_view path, std::uint8_t depth);

// The direct children of a folder, from a listing that must be whole: the folder's own entry
// present, and no entry outside the drive address or the folder. Otherwise Protocol naming the
// folder.
Result<std::vector<DavEntry>> webdav_list_children(const WebDavClient& client, std::string_view path);

// PROPFIND at depth 0 or 1; the entries in document order, without the listed folder's own
// entry at depth 1. Entry paths are read relative to the drive address's own path (an entry
// outside it is dropped with a warning), so they are remote paths like the ones asked for. Any status but 207 or 200 that passed is Protocol; so is a reply that is
// not a complete multistatus.
Result<std::vector<DavEntry>> webdav_propfind(const WebDavClient& client, std::string_view path, std::uint8_t depth);
// The item itself (depth 0), or none when the listing is empty.
Result<std::optional<DavEntry>> webdav_stat(const WebDavClient& client, std::string_view path);

}  // namespace homvale::webdav
