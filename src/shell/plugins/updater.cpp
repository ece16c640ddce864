/*
 * Finds, downloads and installs signed updates of the program into its user install prefix. A
 * check fetches a JSON manifest from each HTTPS endpoint in turn, and only offers a version whose
 * minisign trusted comment names that version and the archive's file name, and which is newer than
 * both the running version and the recorded floor. Installing takes the prefix lock, runs
 * tidy_prefix, checks the floor again, then fetches the archive within a size limit, checks it
 * against the signature, makes a private copy, checks that copy and hands it to install_archive.
 * UpdaterCommands keeps the offers by rid, either for one combined step or for download followed
 * later by install, and lets one install run at a time. UpdaterPlugin maps shell calls onto those
 * commands on spawned tasks and streams download events to a channel.
 */
#include "shell/plugins/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "http/http_client.hpp"
#include "shell/config.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/plugins/log.hpp"
#include "shell/plugins/process.hpp"
#include "shell/plugins/update_install.hpp"

namespace homvale::shell::plugins {

namespace fs = std::filesystem;

namespace {

// The loop below runs for hops 0 to 5, so it sends at most six requests and follows at most five
// redirects; a sixth redirect ends in the "trop de redirections" error.
constexpr int kMaxRedirects = 5;

AppError bad_manifest(std::string_view why) {
    return AppError::other(fmt::format("manifeste de mise à jour illisible : {}", why));
}

bool is_https(std::string_view url) { return url.rfind("https://", 0) == 0; }

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Orders two pre-release texts one dot-separated identifier at a time. Numeric identifiers are
// compared by length first and then by their text, so "rc.9" < "rc.10" (length 1 < 2) with no
// integer parse that could overflow. A numeric identifier ranks below an alphanumeric one.
int compare_pre(std::string_view a, std::string_view b) {
    if (a == b) return 0;
    if (a.empty()) return 1;  // a release ranks above its pre-releases
    if (b.empty()) return -1;
    while (true) {
        auto da = a.find('.'), db = b.find('.');
        auto ia = a.substr(0, da), ib = b.substr(0, db);
        if (ia != ib) {
            bool na = all_digits(ia), nb = all_digits(ib);
            if (na && nb) {
                if (ia.size() != ib.size()) return ia.size() < ib.size() ? -1 : 1;
                return ia < ib ? -1 : 1;
            }
            if (na != nb) return na ? -1 : 1;
            return ia < ib ? -1 : 1;
        }
        // The identifiers match so far but one side has run out; the shorter list ranks lower, so
        // "alpha" < "alpha.1".
        if (da == std::string_view::npos || db == std::string_view::npos) {
            if (da == db) return 0;
            return da == std::string_view::npos ? -1 : 1;
        }
        a.remove_prefix(da + 1);
        b.remove_prefix(db + 1);
    }
}

// Sends GET requests from `url`, following redirects only to HTTPS addresses, and hands the
// final 2xx response's body to `on_body`; `on_ok_head` may refuse that response before its body.
Status get_following(const http::HttpClient& client, std::string url,
                     const std::function<Status(const http::ResponseHead&)>& on_ok_head,
                     const std::function<Status(std::string_view)>& on_body) {
    for (int hop = 0; hop <= kMaxRedirects; ++hop) {
        if (!is_https(url))
            return AppError::other(fmt::format("mise à jour refusée : adresse non HTTPS {}", url));
        std::optional<std::string> location;
        std::optional<AppError> refused;
        std::uint16_t status = 0;
        http::Request req("GET", url);
        // Stops every 3xx and every non-2xx response before its body, keeping only the status and
        // the Location. Only a 2xx that on_ok_head accepts lets its body stream to on_body.
        req.on_head = [&](const http::ResponseHead& head) {
            status = head.status;
            log::info(log::kShell, fmt::format("GET {} {}", url, http::status_line(head.status)));
            if (head.status >= 300 && head.status < 400) {
                if (auto l = head.header("Location")) location = std::string(*l);
                return http::HeadAction::Stop;
            }
            if (head.status < 200 || head.status >= 300) return http::HeadAction::Stop;
            if (on_ok_head) {
                if (auto st = on_ok_head(head); !st) {
                    refused = std::move(st).error();
                    return http::HeadAction::Stop;
                }
            }
            return http::HeadAction::Continue;
        };
        req.on_body = on_body;
        auto outcome = client.send(std::move(req));
        // A refusal from on_ok_head takes precedence over whatever send reports for the stopped
        // request.
        if (refused) return std::move(*refused);
        if (!outcome.ok()) return outcome.failure().to_app_error();
        if (status >= 300 && status < 400) {
            // A redirect with no Location fails with its own status.
            if (!location) return AppError::http(status);
            // A relative Location stays on the same HTTPS origin.
            if (location->rfind("/", 0) == 0) {
                auto origin_end = url.find('/', std::string_view("https://").size());
                *location = url.substr(0, origin_end) + *location;
            }
            // A Location that is not HTTPS is refused by the check at the top of the next hop.
            url = *location;
            continue;
        }
        // Any other non-2xx status becomes the error that status_to_error maps it to, or a plain
        // HTTP error.
        if (status < 200 || status >= 300) return error::status_to_error(status).value_or(AppError::http(status));
        return {};
    }
    return AppError::other("mise à jour : trop de redirections");
}

// Builds a fresh client for each request sequence, using the optional CA file from the options.
Result<std::shared_ptr<http::HttpClient>> client_for(const Updater::Options& o) {
    http::ClientOptions co;
    co.ca_file = o.ca_file;
    return http::HttpClient::create(co);
}

}  // namespace

// parse_semver can throw, and every caller catches it. Major, minor and patch are compared as
// numbers, then the pre-releases: "1.2.0" > "1.2.0-rc.1" because an empty pre-release ranks above
// any other.
int compare_versions(std::string_view a, std::string_view b) {
    SemVer x = parse_semver(a), y = parse_semver(b);
    for (auto [p, q] : {std::pair{x.major, y.major}, {x.minor, y.minor}, {x.patch, y.patch}})
        if (p != q) return p < q ? -1 : 1;
    return compare_pre(x.pre, y.pre);
}

// Any endpoint that is not an HTTPS string rejects the whole settings object. The key must decode
// from Base64 and parse as an Ed25519 minisign key; its id and key bytes are kept for every later
// check.
Result<UpdaterSettings> read_updater_settings(const nlohmann::ordered_json& settings) {
    UpdaterSettings s;
    if (!settings.is_object()) return AppError::other("updater: settings missing");
    auto ep = settings.find("endpoints");
    if (ep == settings.end() || !ep->is_array() || ep->empty()) return AppError::other("updater: no endpoints");
    for (auto& e : *ep) {
        if (!e.is_string() || !is_https(e.get<std::string>()))
            return AppError::other("updater: endpoints must be HTTPS addresses");
        s.endpoints.push_back(e.get<std::string>());
    }
    auto pk = settings.find("pubkey");
    if (pk == settings.end() || !pk->is_string()) return AppError::other("updater: no pubkey");
    s.pubkey = pk->get<std::string>();
    auto file = minisign::base64_decode(s.pubkey);
    if (!file) return AppError::other("updater: pubkey is not Base64");
    auto key = minisign::parse_public_key(*file);
    if (!key) return AppError::other("updater: pubkey is not an Ed25519 minisign key");
    s.key_id = key->key_id;
    s.public_key = key->key;
    return s;
}

namespace {

constexpr std::string_view kCacheFolder = "mise-a-jour";
constexpr std::string_view kNothingDownloaded =
    "aucune mise à jour téléchargée pour cette offre : téléchargez-la d'abord";
constexpr std::string_view kKeptChanged =
    "la mise à jour téléchargée n'est plus celle qui a été vérifiée : téléchargez-la de nouveau";

// Rejects spaces, control characters and DEL; bytes at or above 0x80 pass, since they are compared
// as unsigned.
bool plain_token(std::string_view s) {
    return !s.empty() && std::none_of(s.begin(), s.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
    });
}

// Owns a download's descriptor. On destruction it closes it and, unless unlink_on_close was
// cleared, removes the file, so any early error return leaves no partial download. A move hands
// the descriptor over, so only one owner ever closes it.
struct OpenFile {
    int fd = -1;
    std::filesystem::path path;
    bool unlink_on_close = true;
    OpenFile() = default;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    OpenFile(OpenFile&& o) noexcept : fd(o.fd), path(std::move(o.path)), unlink_on_close(o.unlink_on_close) { o.fd = -1; }
    ~OpenFile() {
        if (fd < 0) return;
        ::close(fd);
        if (unlink_on_close) ::unlink(path.c_str());
    }
};

// The signature of the offer, with its trusted comment checked against the offer and the
// running version: before any byte is fetched, and again before a kept download is installed.
Result<minisign::Signature> checked_signature(const UpdateInfo& update, const UpdaterSettings& settings,
                                              std::string_view current) {
    // The checks run in this order: the signature parses, its trusted comment verifies under the
    // configured key, the comment parses, its version equals the announced one and is strictly
    // newer than `current`, and its file equals the URL's last path segment.
    auto sig = minisign::parse_signature(update.signature);
    if (!sig) return std::move(sig).error();
    minisign::PublicKey key{settings.key_id, settings.public_key};
    HV_TRY(minisign::verify_trusted_comment(*sig, key));
    auto signed_release = read_trusted_comment(sig->trusted_comment);
    if (!signed_release) return std::move(signed_release).error();
    if (signed_release->version != update.version)
        return AppError::other(fmt::format("mise à jour refusée : la version signée {} n'est pas la version annoncée {}",
                                           signed_release->version, update.version));
    int newer = 0;
    try {
        newer = compare_versions(signed_release->version, current);
    } catch (const std::exception&) {
        return AppError::other(fmt::format("mise à jour refusée : version signée illisible {}", signed_release->version));
    }
    if (newer <= 0)
        return AppError::other(fmt::format(
            "mise à jour refusée : la version signée {} n'est pas plus récente que la version installée {}",
            signed_release->version, current));
    std::string file = archive_file_name(update.url);
    if (signed_release->file != file)
        return AppError::other(fmt::format("mise à jour refusée : le fichier signé {} n'est pas le fichier téléchargé {}",
                                           signed_release->file, file.empty() ? "(sans nom)" : file));
    return std::move(*sig);
}

// Never back: the signed version must be newer than the running one and than the one last
// installed into the prefix, which an install without a restart has made newer than what runs
// (update::installed_version says when the record counts).
Status newer_than_installed(const std::filesystem::path& prefix, const std::string& version,
                            const std::string& current, const update::RecordAtStart& at_start) {
    // The floor is the running version, raised to the recorded one when that record counts and
    // parses. With 1.0.0 running and 1.1.0 recorded, an offer of 1.1.0 is refused.
    std::string newest = current;
    if (auto recorded = update::installed_version(prefix, &at_start)) {
        try {
            if (compare_versions(*recorded, newest) > 0) newest = *recorded;
        } catch (const std::exception&) {
            // An unparsable record is logged and ignored, so the running version stays the floor.
            log::warn(log::kShell, fmt::format("version installée illisible ignorée : {}", *recorded));
        }
    }
    int newer = 0;
    try {
        newer = compare_versions(version, newest);
    } catch (const std::exception&) {
        return AppError::other(fmt::format("mise à jour refusée : version signée illisible {}", version));
    }
    if (newer <= 0)
        return AppError::other(fmt::format(
            "mise à jour refusée : la version signée {} n'est pas plus récente que la version installée {}", version,
            newest));
    return {};
}

// Fetches the archive into a new private file of `dir` (named from `name_template`, which ends
// in XXXXXX) and checks it against `sig`; the file is open for reading and writing.
Result<OpenFile> fetch_verified(const Updater::Options& o, const UpdateInfo& update, const minisign::Signature& sig,
                                const std::filesystem::path& dir, std::string_view name_template,
                                const DownloadEvents& events) {
    auto client = client_for(o);
    if (!client) return std::move(client).error();
    std::string tmpl = (dir / std::string(name_template)).string();
    OpenFile out;
    // mkostemp replaces the trailing XXXXXX in `tmpl` in place and creates the file with
    // owner-only access, so the path is taken only after the call.
    out.fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (out.fd < 0) return AppError::other(fmt::format("mise à jour : fichier temporaire : {}", std::strerror(errno)));
    out.path = tmpl;

    std::optional<std::uint64_t> expected;
    std::uint64_t received = 0;
    auto too_large = [&] {
        return AppError::other(fmt::format("mise à jour refusée : l'archive dépasse la taille maximale de {} octets",
                                           o.download_limit));
    };
    auto got = get_following(
        **client, update.url,
        [&](const http::ResponseHead& head) -> Status {
            // A declared length over the limit is refused before any byte is written.
            if (head.content_length && *head.content_length > o.download_limit) return too_large();
            expected = head.content_length;
            if (events.started) events.started(head.content_length);
            return {};
        },
        [&](std::string_view chunk) -> Status {
            // Stopped before the write: no byte past the limit reaches the disk.
            if (chunk.size() > o.download_limit - received) return too_large();
            // Because every chunk is checked first, `received` never exceeds download_limit, so
            // the subtraction above cannot wrap.
            std::size_t done = 0;
            while (done < chunk.size()) {
                ssize_t n = ::write(out.fd, chunk.data() + done, chunk.size() - done);
                if (n < 0 && errno == EINTR) continue;
                // A write that returns 0 counts as a failure instead of looping forever.
                if (n <= 0)
                    return AppError::other(fmt::format("mise à jour : écriture : {}", std::strerror(errno)));
                done += static_cast<std::size_t>(n);
            }
            received += chunk.size();
            if (events.progress) events.progress(chunk.size());
            return {};
        });
    if (!got) return std::move(got).error();
    // Only a response that declared its length is checked for completeness; without Content-Length
    // the signature check alone decides.
    if (expected && received != *expected) return AppError::other("mise à jour : téléchargement incomplet");
    minisign::PublicKey key{o.settings.key_id, o.settings.public_key};
    // On failure `out` is destroyed, which closes and removes the partial file.
    HV_TRY(minisign::verify_fd(out.fd, sig, key));
    return out;
}

// Downloads are kept only when a cache folder is known.
std::optional<std::filesystem::path> kept_folder(const Updater::Options& o) {
    if (!o.cache_dir) return std::nullopt;
    return *o.cache_dir / std::string(kCacheFolder);
}

// Releases a flag taken with exchange(true).
struct FlagGuard {
    std::atomic<bool>& flag;
    ~FlagGuard() { flag = false; }
};

}  // namespace

// Expects "version:<v> file:<f>". For "version:1.4.0 file:app.tar.gz" the separator is found at
// 13, which gives version "1.4.0" (from 8, length 5) and file "app.tar.gz". The file may not
// contain '/', so it always stays a bare name inside the cache folder.
Result<SignedRelease> read_trusted_comment(std::string_view comment) {
    constexpr std::string_view kVersion = "version:", kFile = " file:";
    auto bad = [&] {
        return AppError::other(fmt::format(
            "mise à jour refusée : le commentaire signé « {} » ne nomme pas « version:… file:… »", comment));
    };
    if (comment.rfind(kVersion, 0) != 0) return bad();
    auto sep = comment.find(kFile);
    if (sep == std::string_view::npos) return bad();
    SignedRelease r{std::string(comment.substr(kVersion.size(), sep - kVersion.size())),
                    std::string(comment.substr(sep + kFile.size()))};
    if (!plain_token(r.version) || !plain_token(r.file) || r.file.find('/') != std::string::npos) return bad();
    if (r.version.size() > kMaxVersionLength)
        return AppError::other(fmt::format("mise à jour refusée : la version signée dépasse {} caractères", kMaxVersionLength));
    return r;
}

// Drops the query and fragment, then the scheme and host, and keeps the last segment. A URL that
// ends in '/' or has no path gives an empty name, which can never equal a signed file name, since
// plain_token refuses empty text.
std::string archive_file_name(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    auto scheme = url.find("://");
    if (scheme != std::string_view::npos) {
        auto path = url.find('/', scheme + 3);
        url = path == std::string_view::npos ? std::string_view() : url.substr(path);
    }
    auto slash = url.rfind('/');
    return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// The record is read at construction, as this copy starts, so a later record can be recognised as
// written by an install during this run.
Updater::Updater(Options options) : options_(std::move(options)) {
    if (auto prefix = update::user_install_prefix(options_.program, options_.package_list))
        record_at_start_ = update::RecordAtStart::read(*prefix);
}

// Only a copy with no usable user prefix reports who updates it instead; updated_by derives that
// from the reason the prefix was refused.
std::optional<std::string_view> Updater::updated_elsewhere() const {
    auto prefix = update::user_install_prefix(options_.program, options_.package_list);
    if (prefix) return std::nullopt;
    return update::updated_by(prefix.error());
}

// A transport or HTTP failure moves on to the next endpoint, but the first manifest that arrives
// decides the answer, including its errors. Only when every endpoint fails is the last failure
// returned.
Result<std::optional<UpdateInfo>> Updater::check() const {
    auto no_offer = [](std::string_view why) {
        log::info(log::kShell, fmt::format("aucune mise à jour proposée : {}", why));
        return std::optional<UpdateInfo>();
    };
    auto prefix = update::user_install_prefix(options_.program, options_.package_list);
    if (!prefix) return no_offer(prefix.error().message());
    // An install would be refused for the link: offering it would only end in failures.
    if (auto st = update::installed_files_without_links(*prefix); !st) return no_offer(st.error().message());
    auto client = client_for(options_);
    if (!client) return std::move(client).error();
    std::optional<AppError> last;
    for (const auto& endpoint : options_.settings.endpoints) {
        std::string body;
        auto got = get_following(**client, endpoint, {}, [&](std::string_view chunk) -> Status {
            // Caps the manifest at 1 MiB while it streams in.
            if (body.size() + chunk.size() > 1024 * 1024) return bad_manifest("trop grand");
            body.append(chunk);
            return {};
        });
        if (!got) {
            last = std::move(got).error();
            continue;
        }
        // Parsing does not throw: a parse failure gives a discarded value, which fails is_object.
        auto m = nlohmann::json::parse(body, nullptr, false);
        if (!m.is_object() || !m.contains("version") || !m["version"].is_string()) return bad_manifest("version");
        UpdateInfo u;
        u.version = m["version"].get<std::string>();
        // An announced version that is too long yields no offer instead of an error.
        if (u.version.size() > kMaxVersionLength)
            return no_offer(fmt::format("la version annoncée dépasse {} caractères", kMaxVersionLength));
        try {
            // A version no newer than the running one yields no offer without a log; only
            // invalid_argument from the parse is mapped to an unreadable manifest.
            if (compare_versions(u.version, options_.current_version) <= 0) return std::optional<UpdateInfo>();
        } catch (const std::invalid_argument&) {
            return bad_manifest("version");
        }
        if (m.contains("notes") && m["notes"].is_string()) u.notes = m["notes"].get<std::string>();
        if (m.contains("pub_date") && m["pub_date"].is_string()) u.date = m["pub_date"].get<std::string>();
        auto platforms = m.find("platforms");
        // A release without a package for this platform is logged and not offered.
        if (platforms == m.end() || !platforms->is_object() || !platforms->contains(kPlatform)) {
            log::info(log::kShell, fmt::format("version {} proposée sans paquet {}", u.version, kPlatform));
            return std::optional<UpdateInfo>();
        }
        const auto& p = (*platforms)[std::string(kPlatform)];
        if (!p.is_object() || !p.contains("url") || !p["url"].is_string() || !p.contains("signature") ||
            !p["signature"].is_string())
            return bad_manifest(kPlatform);
        u.url = p["url"].get<std::string>();
        // A non-HTTPS archive URL is an error, not merely "no offer".
        if (!is_https(u.url)) return AppError::other(fmt::format("mise à jour refusée : adresse non HTTPS {}", u.url));
        auto sig = minisign::base64_decode(p["signature"].get<std::string>());
        if (!sig) return bad_manifest("signature");
        u.signature = std::move(*sig);
        // Only what the signature names is offered: the archive itself is checked on download.
        if (auto named = checked_signature(u, options_.settings, options_.current_version); !named)
            return no_offer(named.error().message());
        // An install without a restart may have put a newer copy in place than the one running.
        if (auto newer = newer_than_installed(*prefix, u.version, options_.current_version, record_at_start_); !newer)
            return no_offer(newer.error().message());
        return std::optional<UpdateInfo>(std::move(u));
    }
    return std::move(*last);
}

Status Updater::download_and_install(const UpdateInfo& update, const DownloadEvents& events,
                                     const update::InstallSteps& steps) const {
    // The order matters: signature and lock first, then tidy_prefix, which may finish or undo an
    // interrupted install and so change the record; only after that is the floor checked.
    auto prefix = update::user_install_prefix(options_.program, options_.package_list);
    if (!prefix) return std::move(prefix).error();
    HV_TRY(update::installed_files_without_links(*prefix));
    auto sig = checked_signature(update, options_.settings, options_.current_version);
    if (!sig) return std::move(sig).error();
    // The lock lives until return, so the download, the copy and the install all run under it.
    auto lock = update::PrefixLock::take(*prefix);
    if (!lock) return std::move(lock).error();
    HV_TRY(update::tidy_prefix(*prefix, steps));
    HV_TRY(newer_than_installed(*prefix, update.version, options_.current_version, record_at_start_));
    // The download lands beside the install, so that no other file system is filled.
    auto file = fetch_verified(options_, update, *sig, *prefix,
                               std::string(update::kDownloadPrefix) + "XXXXXX", events);
    if (!file) return std::move(file).error();
    // What installs is a copy no other process can write, checked again.
    auto copy = update::private_copy(file->fd, *prefix);
    if (!copy) return std::move(copy).error();
    minisign::PublicKey key{options_.settings.key_id, options_.settings.public_key};
    HV_TRY(minisign::verify_fd(copy->get(), *sig, key));
    HV_TRY(update::install_archive(*prefix, copy->get(), update.version, steps));
    log::info(log::kShell, fmt::format("mise à jour {} installée dans {}", update.version, prefix->string()));
    if (events.finished) events.finished();
    return {};
}

// Downloads into the cache under a temporary name without the prefix lock; cache_hold_ is taken on
// the folder first.
Result<std::filesystem::path> Updater::download(const UpdateInfo& update, const DownloadEvents& events) const {
    auto sig = checked_signature(update, options_.settings, options_.current_version);
    if (!sig) return std::move(sig).error();
    auto folder = kept_folder(options_);
    if (!folder) return AppError::other("dossier de cache introuvable : aucun dossier personnel (HOME) connu");
    HV_TRY(cache_hold_.hold(*folder));
    auto file = fetch_verified(options_, update, *sig, *folder, ".telechargement-XXXXXX", events);
    if (!file) return std::move(file).error();
    // Checked above: a plain file name.
    std::filesystem::path kept = *folder / archive_file_name(update.url);
    // rename replaces any earlier download of the same name. Only after that succeeds is
    // unlink_on_close cleared, so a failed rename still removes the temporary file.
    if (::rename(file->path.c_str(), kept.c_str()) != 0)
        return AppError::other(fmt::format("mise à jour : conservation de {} : {}", kept.string(), std::strerror(errno)));
    file->unlink_on_close = false;
    log::info(log::kShell, fmt::format("mise à jour {} téléchargée dans {}", update.version, kept.string()));
    if (events.finished) events.finished();
    return kept;
}

Status Updater::install(const UpdateInfo& update, const std::filesystem::path& kept,
                        const update::InstallSteps& steps) const {
    auto prefix = update::user_install_prefix(options_.program, options_.package_list);
    if (!prefix) return std::move(prefix).error();
    auto sig = checked_signature(update, options_.settings, options_.current_version);
    if (!sig) return std::move(sig).error();
    OpenFile file;
    // The kept file is never removed by the destructor; it is removed explicitly, only after a
    // failed check or a completed install.
    file.unlink_on_close = false;
    file.path = kept;
    // Opened as the prefix's files are: a FIFO put at its name would hold the install.
    struct stat st {};
    file.fd = update::open_regular(AT_FDCWD, kept.string(), st).release();
    // A kept file that is gone, or is no longer a regular file, is reported as changed, so the
    // user is asked to download again.
    if (file.fd < 0) return AppError::other(std::string(kKeptChanged));
    auto lock = update::PrefixLock::take(*prefix);
    if (!lock) return std::move(lock).error();
    HV_TRY(update::tidy_prefix(*prefix, steps));
    HV_TRY(newer_than_installed(*prefix, update.version, options_.current_version, record_at_start_));
    // The kept file stays writable by others: what is checked, then installed, is a copy that
    // no other process can open.
    auto copy = update::private_copy(file.fd, *prefix);
    if (!copy) return std::move(copy).error();
    minisign::PublicKey key{options_.settings.key_id, options_.settings.public_key};
    if (auto st = minisign::verify_fd(copy->get(), *sig, key); !st) {
        log::warn(log::kShell, fmt::format("mise à jour {} : {}", update.version, st.error().message()));
        ::unlink(kept.c_str());
        return AppError::other(std::string(kKeptChanged));
    }
    HV_TRY(update::install_archive(*prefix, copy->get(), update.version, steps));
    ::unlink(kept.c_str());
    log::info(log::kShell, fmt::format("mise à jour {} installée dans {}", update.version, prefix->string()));
    return {};
}

// The cache is tidied without the prefix lock. The prefix is tidied only when the lock can be
// taken; otherwise this is deferred, and the next install tidies it under its own lock.
void Updater::tidy_at_start() const {
    if (auto folder = kept_folder(options_)) update::tidy_cache(*folder);
    auto prefix = update::user_install_prefix(options_.program, options_.package_list);
    if (!prefix) return;
    auto lock = update::PrefixLock::take(*prefix);
    if (!lock) {
        log::info(log::kShell, fmt::format("nettoyage de {} reporté : {}", prefix->string(), lock.error().message()));
        return;
    }
    if (auto st = update::tidy_prefix(*prefix); !st)
        log::warn(log::kShell, fmt::format("nettoyage de {} : {}", prefix->string(), st.error().message()));
}

// ---------------------------------------------------------------------------------------------
// The commands by offer

Result<nlohmann::json> UpdaterCommands::check() {
    auto found = updater_->check();
    if (!found) return std::move(found).error();
    // No offer from a copy updated by other means is answered with its source rather than null.
    if (!*found) {
        // The page says where the updates of such a copy come from, not that it is up to date.
        if (auto by = updater_->updated_elsewhere()) return nlohmann::json{{"updatedBy", *by}};
        return nlohmann::json(nullptr);
    }
    // Each found offer gets a fresh rid under mu_, so an older rid still names the offer it was
    // given for.
    long long rid;
    {
        std::lock_guard<std::mutex> g(mu_);
        rid = next_rid_++;
        offers_[rid] = {**found, std::nullopt};
    }
    return nlohmann::json{{"rid", rid},
                          {"currentVersion", current_},
                          {"version", (*found)->version},
                          {"date", (*found)->date},
                          {"body", (*found)->notes}};
}

Result<UpdateInfo> UpdaterCommands::offered(long long rid) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = offers_.find(rid);
    if (it == offers_.end()) return AppError::other("mise à jour inconnue : relancez la recherche");
    return it->second.info;
}

Status UpdaterCommands::download_and_install(long long rid, const DownloadEvents& events) {
    auto info = offered(rid);
    if (!info) return std::move(info).error();
    // exchange returns the previous value, so a second install while one runs is refused; plain
    // downloads are not serialised by this flag.
    if (installing_.exchange(true)) return AppError::other(std::string(update::kInstallBusy));
    FlagGuard release{installing_};
    return updater_->download_and_install(*info, events);
}

Status UpdaterCommands::download(long long rid, const DownloadEvents& events) {
    auto info = offered(rid);
    if (!info) return std::move(info).error();
    auto kept = updater_->download(*info, events);
    if (!kept) return std::move(kept).error();
    std::lock_guard<std::mutex> g(mu_);
    // Remembers where the archive was kept, so a later install of this rid uses it.
    offers_[rid].kept = std::move(*kept);
    return {};
}

Status UpdaterCommands::install(long long rid) {
    std::optional<std::filesystem::path> kept;
    UpdateInfo info;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = offers_.find(rid);
        if (it == offers_.end()) return AppError::other("mise à jour inconnue : relancez la recherche");
        info = it->second.info;
        kept = it->second.kept;
    }
    // install needs a download for this rid first.
    if (!kept) return AppError::other(std::string(kNothingDownloaded));
    if (installing_.exchange(true)) return AppError::other(std::string(update::kInstallBusy));
    FlagGuard release{installing_};
    auto st = updater_->install(info, *kept);
    std::error_code ec;
    // The kept path is forgotten after a success, or when the file is gone (removed after a failed
    // check), so the next attempt asks for a new download; otherwise it is kept for a retry.
    if (st || !std::filesystem::exists(*kept, ec)) {
        std::lock_guard<std::mutex> g(mu_);
        offers_[rid].kept.reset();
    }
    return st;
}

// ---------------------------------------------------------------------------------------------
// The plugin

namespace {

// A missing or non-integer argument refuses the call here and returns none; the caller still
// reports the call as handled.
std::optional<long long> integer_arg(const PluginCall& call, std::string_view key, std::string_view expected) {
    auto it = call.args.find(std::string(key));
    if (it == call.args.end() || !it->is_number_integer()) {
        call.reply.refuse(fmt::format("invalid args `{}` for command `{}`: expected {}", key, call.command, expected));
        return std::nullopt;
    }
    return it->get<long long>();
}

DownloadEvents channel_events(GtkShell& shell, long long ch) {
    // Captures the shell by reference, so the shell must outlive the events handed to the spawned
    // task.
    auto send = [&shell, ch](nlohmann::json message) { shell.channel_send(ch, message.dump()); };
    DownloadEvents events;
    events.started = [send](std::optional<std::uint64_t> length) {
        nlohmann::json data = nlohmann::json::object();
        if (length) data["contentLength"] = *length;
        send({{"event", "Started"}, {"data", data}});
    };
    events.progress = [send](std::uint64_t n) { send({{"event", "Progress"}, {"data", {{"chunkLength", n}}}}); };
    events.finished = [send] { send({{"event", "Finished"}}); };
    return events;
}

// A failure is logged under `what` and refused with its message; success replies null.
void answer(const Reply& reply, const Status& st, std::string_view what) {
    if (!st) {
        log::warn(log::kShell, fmt::format("{} : {}", what, st.error().message()));
        reply.refuse(st.error().message());
        return;
    }
    reply.null();
}

}  // namespace

Status UpdaterPlugin::init(GtkShell& shell) {
    auto it = shell.config().plugins.find("updater");
    if (it == shell.config().plugins.end()) return AppError::other("updater: settings missing");
    nlohmann::ordered_json conf = *it;
    Updater::Options o;
    // An endpoint override replaces the whole endpoint list with that one address, and it still
    // goes through read_updater_settings' HTTPS check.
    if (overrides_.endpoint) conf["endpoints"] = {*overrides_.endpoint};
    if (overrides_.pubkey) conf["pubkey"] = *overrides_.pubkey;
    if (overrides_.ca_file) o.ca_file = *overrides_.ca_file;
    auto s = read_updater_settings(conf);
    if (!s) return std::move(s).error();
    settings_ = std::move(*s);
    o.settings = settings_;
    o.current_version = shell.config().version;
    // remember_program runs before program_path is read for the options.
    remember_program();
    o.program = program_path();
    o.cache_dir = shell.app_dir(BaseDir::Cache);
    auto updater = std::make_shared<const Updater>(std::move(o));
    // The prefix and cache are tidied during init, so an install cut short by a kill is finished
    // or undone at start, before any command runs.
    updater->tidy_at_start();
    commands_ = std::make_shared<UpdaterCommands>(updater, shell.config().version);
    return {};
}

bool UpdaterPlugin::handle(GtkShell& shell, PluginCall& call) {
    // Copies of the shared commands and of the reply are captured by each spawned task, so the
    // work keeps them alive after this call returns.
    auto commands = commands_;
    auto reply = call.reply;
    if (call.command == "check") {
        shell.spawn([commands, reply] {
            auto found = commands->check();
            if (!found) {
                log::warn(log::kShell, fmt::format("recherche de mise à jour : {}", found.error().message()));
                reply.refuse(found.error().message());
                return;
            }
            reply.value(*found);
        });
        return true;
    }
    if (call.command == "download_and_install" || call.command == "download") {
        auto rid = integer_arg(call, "rid", "an integer");
        // A bad argument has already been refused; returning true marks the call as handled.
        if (!rid) return true;
        auto channel = integer_arg(call, "onEvent", "a channel");
        if (!channel) return true;
        auto events = channel_events(shell, *channel);
        bool install = call.command == "download_and_install";
        shell.spawn([commands, reply, rid = *rid, events, install] {
            if (install) answer(reply, commands->download_and_install(rid, events), "mise à jour");
            else answer(reply, commands->download(rid, events), "téléchargement de la mise à jour");
        });
        return true;
    }
    if (call.command == "install") {
        auto rid = integer_arg(call, "rid", "an integer");
        if (!rid) return true;
        shell.spawn([commands, reply, rid = *rid] { answer(reply, commands->install(rid), "installation de la mise à jour"); });
        return true;
    }
    // Unknown commands are left to other handlers.
    return false;
}

std::unique_ptr<Plugin> updater_plugin(UpdaterOverrides overrides) {
    return std::make_unique<UpdaterPlugin>(std::move(overrides));
}

}  // namespace homvale::shell::plugins
