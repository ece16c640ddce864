#include "shell/plugins/updater.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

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

constexpr int kMaxRedirects = 5;

AppError bad_manifest(std::string_view why) {
    return AppError::other(fmt::format("manifeste de mise à jour illisible : {}", why));
}

bool is_https(std::string_view url) { return url.rfind("https://", 0) == 0; }

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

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
        if (da == std::string_view::npos || db == std::string_view::npos) {
            if (da == db) return 0;
            return da == std::string_view::npos ? -1 : 1;
        }
        a.remove_prefix(da + 1);
        b.remove_prefix(db + 1);
    }
}

// Sends GET requests from `url`, following redirects only to HTTPS addresses, and hands the
// final 2xx response's body to `on_body`.
Status get_following(const http::HttpClient& client, std::string url,
                     const std::function<void(const http::ResponseHead&)>& on_ok_head,
                     const std::function<Status(std::string_view)>& on_body) {
    for (int hop = 0; hop <= kMaxRedirects; ++hop) {
        if (!is_https(url))
            return AppError::other(fmt::format("mise à jour refusée : adresse non HTTPS {}", url));
        std::optional<std::string> location;
        std::uint16_t status = 0;
        http::Request req("GET", url);
        req.on_head = [&](const http::ResponseHead& head) {
            status = head.status;
            log::info(log::kShell, fmt::format("GET {} {}", url, http::status_line(head.status)));
            if (head.status >= 300 && head.status < 400) {
                if (auto l = head.header("Location")) location = std::string(*l);
                return http::HeadAction::Stop;
            }
            if (head.status < 200 || head.status >= 300) return http::HeadAction::Stop;
            if (on_ok_head) on_ok_head(head);
            return http::HeadAction::Continue;
        };
        req.on_body = on_body;
        auto outcome = client.send(std::move(req));
        if (!outcome.ok()) return outcome.failure().to_app_error();
        if (status >= 300 && status < 400) {
            if (!location) return AppError::http(status);
            // A relative Location stays on the same HTTPS origin.
            if (location->rfind("/", 0) == 0) {
                auto origin_end = url.find('/', std::string_view("https://").size());
                *location = url.substr(0, origin_end) + *location;
            }
            url = *location;
            continue;
        }
        if (status < 200 || status >= 300) return error::status_to_error(status).value_or(AppError::http(status));
        return {};
    }
    return AppError::other("mise à jour : trop de redirections");
}

Result<std::shared_ptr<http::HttpClient>> client_for(const Updater::Options& o) {
    http::ClientOptions co;
    co.ca_file = o.ca_file;
    return http::HttpClient::create(co);
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
    SemVer x = parse_semver(a), y = parse_semver(b);
    for (auto [p, q] : {std::pair{x.major, y.major}, {x.minor, y.minor}, {x.patch, y.patch}})
        if (p != q) return p < q ? -1 : 1;
    return compare_pre(x.pre, y.pre);
}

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

Updater::Updater(Options options) : options_(std::move(options)) {}

Result<std::optional<UpdateInfo>> Updater::check() const {
    auto client = client_for(options_);
    if (!client) return std::move(client).error();
    std::optional<AppError> last;
    for (const auto& endpoint : options_.settings.endpoints) {
        std::string body;
        auto got = get_following(**client, endpoint, {}, [&](std::string_view chunk) -> Status {
            if (body.size() + chunk.size() > 1024 * 1024) return bad_manifest("trop grand");
            body.append(chunk);
            return {};
        });
        if (!got) {
            last = std::move(got).error();
            continue;
        }
        auto m = nlohmann::json::parse(body, nullptr, false);
        if (!m.is_object() || !m.contains("version") || !m["version"].is_string()) return bad_manifest("version");
        UpdateInfo u;
        u.version = m["version"].get<std::string>();
        try {
            if (compare_versions(u.version, options_.current_version) <= 0) return std::optional<UpdateInfo>();
        } catch (const std::invalid_argument&) {
            return bad_manifest("version");
        }
        if (m.contains("notes") && m["notes"].is_string()) u.notes = m["notes"].get<std::string>();
        if (m.contains("pub_date") && m["pub_date"].is_string()) u.date = m["pub_date"].get<std::string>();
        auto platforms = m.find("platforms");
        if (platforms == m.end() || !platforms->is_object() || !platforms->contains(kPlatform)) {
            log::info(log::kShell, fmt::format("version {} proposée sans paquet {}", u.version, kPlatform));
            return std::optional<UpdateInfo>();
        }
        const auto& p = (*platforms)[std::string(kPlatform)];
        if (!p.is_object() || !p.contains("url") || !p["url"].is_string() || !p.contains("signature") ||
            !p["signature"].is_string())
            return bad_manifest(kPlatform);
        u.url = p["url"].get<std::string>();
        if (!is_https(u.url)) return AppError::other(fmt::format("mise à jour refusée : adresse non HTTPS {}", u.url));
        auto sig = minisign::base64_decode(p["signature"].get<std::string>());
        if (!sig) return bad_manifest("signature");
        u.signature = std::move(*sig);
        return std::optional<UpdateInfo>(std::move(u));
    }
    return std::move(*last);
}

Status Updater::download_and_install(const UpdateInfo& update, const fs::path& prefix,
                                     const DownloadEvents& events) const {
    auto sig = minisign::parse_signature(update.signature);
    if (!sig) return std::move(sig).error();
    minisign::PublicKey key{options_.settings.key_id, options_.settings.public_key};
    if (sig->key_id != key.key_id) return minisign::verify("", *sig, key);  // the key-id error

    auto client = client_for(options_);
    if (!client) return std::move(client).error();
    // The download lands beside the install, so that no other file system is filled.
    std::string tmpl = (prefix / ".homvale-update-XXXXXX").string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return AppError::other(fmt::format("mise à jour : fichier temporaire : {}", std::strerror(errno)));
    fs::path tmp = tmpl;
    struct Cleanup {
        int fd;
        fs::path path;
        ~Cleanup() {
            if (fd >= 0) ::close(fd);
            ::unlink(path.c_str());
        }
    } cleanup{fd, tmp};

    std::optional<std::uint64_t> expected;
    std::uint64_t received = 0;
    auto got = get_following(
        **client, update.url,
        [&](const http::ResponseHead& head) {
            expected = head.content_length;
            if (events.started) events.started(head.content_length);
        },
        [&](std::string_view chunk) -> Status {
            std::size_t done = 0;
            while (done < chunk.size()) {
                ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0)
                    return AppError::other(fmt::format("mise à jour : écriture : {}", std::strerror(errno)));
                done += static_cast<std::size_t>(n);
            }
            received += chunk.size();
            if (events.progress) events.progress(chunk.size());
            return {};
        });
    if (!got) return got;
    if (expected && received != *expected) return AppError::other("mise à jour : téléchargement incomplet");

    HV_TRY(minisign::verify_file(tmp, *sig, key));
    std::string archive;
    {
        std::ifstream in(tmp, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        archive = std::move(all).str();
    }
    HV_TRY(update::install_archive(prefix, archive));
    log::info(log::kShell, fmt::format("mise à jour {} installée dans {}", update.version, prefix.string()));
    if (events.finished) events.finished();
    return {};
}

// ---------------------------------------------------------------------------------------------
// The plugin

Status UpdaterPlugin::init(GtkShell& shell) {
    auto it = shell.config().plugins.find("updater");
    if (it == shell.config().plugins.end()) return AppError::other("updater: settings missing");
    nlohmann::ordered_json conf = *it;
    Updater::Options o;
    if (overrides_.endpoint) conf["endpoints"] = {*overrides_.endpoint};
    if (overrides_.pubkey) conf["pubkey"] = *overrides_.pubkey;
    if (overrides_.ca_file) o.ca_file = *overrides_.ca_file;
    auto s = read_updater_settings(conf);
    if (!s) return std::move(s).error();
    settings_ = std::move(*s);
    o.settings = settings_;
    o.current_version = shell.config().version;
    updater_ = std::make_shared<Updater>(std::move(o));
    remember_program();
    return {};
}

bool UpdaterPlugin::handle(GtkShell& shell, PluginCall& call) {
    if (call.command == "check") {
        auto updater = updater_;
        auto reply = call.reply;
        std::string current = shell.config().version;
        shell.spawn([this, updater, reply, current] {
            auto found = updater->check();
            if (!found) {
                log::warn(log::kShell, fmt::format("recherche de mise à jour : {}", found.error().message()));
                reply.refuse(found.error().message());
                return;
            }
            if (!*found) {
                reply.null();
                return;
            }
            long long rid;
            {
                std::lock_guard<std::mutex> g(mu_);
                rid = next_rid_++;
                offered_[rid] = **found;
            }
            nlohmann::json v{{"rid", rid},         {"currentVersion", current}, {"version", (*found)->version},
                             {"date", (*found)->date}, {"body", (*found)->notes}};
            reply.value(v);
        });
        return true;
    }
    if (call.command == "download_and_install") {
        auto rid = call.args.find("rid");
        auto channel = call.args.find("onEvent");
        if (rid == call.args.end() || !rid->is_number_integer()) {
            call.reply.refuse("invalid args `rid` for command `download_and_install`: expected an integer");
            return true;
        }
        if (channel == call.args.end() || !channel->is_number_integer()) {
            call.reply.refuse("invalid args `onEvent` for command `download_and_install`: expected a channel");
            return true;
        }
        std::optional<UpdateInfo> update;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (auto it = offered_.find(rid->get<long long>()); it != offered_.end()) update = it->second;
        }
        if (!update) {
            call.reply.refuse("mise à jour inconnue : relancez la recherche");
            return true;
        }
        auto prefix = update::user_install_prefix(program_path());
        if (!prefix) {
            call.reply.refuse(prefix.error().message());
            return true;
        }
        long long ch = channel->get<long long>();
        auto send = [&shell, ch](nlohmann::json message) { shell.channel_send(ch, message.dump()); };
        DownloadEvents events;
        events.started = [send](std::optional<std::uint64_t> length) {
            nlohmann::json data = nlohmann::json::object();
            if (length) data["contentLength"] = *length;
            send({{"event", "Started"}, {"data", data}});
        };
        events.progress = [send](std::uint64_t n) { send({{"event", "Progress"}, {"data", {{"chunkLength", n}}}}); };
        events.finished = [send] { send({{"event", "Finished"}}); };
        auto updater = updater_;
        auto reply = call.reply;
        shell.spawn([updater, update = std::move(*update), prefix = std::move(*prefix), events, reply] {
            auto st = updater->download_and_install(update, prefix, events);
            if (!st) {
                log::warn(log::kShell, fmt::format("mise à jour {} : {}", update.version, st.error().message()));
                reply.refuse(st.error().message());
                return;
            }
            reply.null();
        });
        return true;
    }
    return false;
}

std::unique_ptr<Plugin> updater_plugin(UpdaterOverrides overrides) {
    return std::make_unique<UpdaterPlugin>(std::move(overrides));
}

}  // namespace homvale::shell::plugins
