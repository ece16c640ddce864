/*
 * Bodies of the remote browser's commands. Each one reads the shared state and its string
 * arguments, returning early when a reader has already answered, and checks its path arguments. It
 * then builds a WebDAV client from the state, makes one request and replies once. list_dir orders
 * the PROPFIND result with order_listing and serialises it with listing_json. upload_file opens
 * the local file itself and streams it through put_from_fd, whose read and rewind callbacks share
 * one byte counter with the request.
 */
#include "commands/file_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "commands/dispatch.hpp"
#include "commands/file_paths.hpp"
#include "config/settings.hpp"
#include "shell/plugins/log.hpp"
#include "webdav/client.hpp"

namespace homvale::commands {

namespace {

// Full Unicode lower case (GLib's mapping); bytes that are not UTF-8 compare as they are.
std::string unicode_lower(const std::string& name) {
    // Invalid UTF-8 is returned unchanged, so such a name sorts by its raw bytes. A null result
    // from g_utf8_strdown also keeps the original. The returned buffer is ours to free.
    if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) return name;
    gchar* down = g_utf8_strdown(name.data(), static_cast<gssize>(name.size()));
    std::string out = down ? down : name;
    g_free(down);
    return out;
}

AppError read_error(std::string_view local, std::string_view why) {
    return AppError::other(fmt::format("lecture de {} : {}", local, why));
}

// The name of the file an upload sends: the last component of the local path, trailing "/"
// ignored; none for the root or an empty path.
std::optional<std::string> upload_name(std::string_view local_path) {
    // Example: "/home/u/a.txt/" is trimmed to "/home/u/a.txt", giving "a.txt". "/" trims to "",
    // whose name is empty, so it gives none.
    std::string_view p = local_path;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    const std::string_view name = remote_file_name(p);
    if (!is_local_name(name)) return std::nullopt;
    return config::utf8_lossy(name);
}

// Sends at most `total` bytes of `fd`, 4,096 at a time; a file that shrank meanwhile fails the
// upload rather than sending fewer bytes than announced.
Status put_from_fd(const webdav::WebDavClient& client, const std::string& target, int fd, std::uint64_t total,
                   const std::string& local) {
    // done is shared by both lambdas below; rewind resets it together with the file offset.
    std::uint64_t done = 0;
    auto read = [&](char* buf, std::size_t cap) -> Result<std::size_t> {
        // want is the smallest of the buffer size, 4,096 and the bytes still owed. Example: with
        // total 10,000 and 8,192 already sent, want is 1,808. Once done reaches total, the reader
        // returns 0 without reading.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({cap, 4096, total - done}));
        if (want == 0) return std::size_t{0};
        ssize_t n;
        // A read interrupted by a signal is retried. Any other failure becomes the read error with
        // the system's text.
        do n = ::read(fd, buf, want);
        while (n < 0 && errno == EINTR);
        if (n < 0) return read_error(local, errno_text(errno));
        // A zero read before the announced total is reached means the file ended early.
        if (n == 0) return read_error(local, "le fichier a raccourci pendant l'envoi");
        done += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    };
    // A kept connection that the server had closed makes the client send the body again.
    auto rewind = [&]() -> bool {
        // Both the offset and the counter restart, so a body that is sent again has the same
        // length. A failed seek returns false to the client.
        if (::lseek(fd, 0, SEEK_SET) != 0) return false;
        done = 0;
        return true;
    };
    return webdav::webdav_put(client, target, total, read, rewind);
}

}  // namespace

// Works in three phases. First it sorts by path, then newest first. Then std::unique keeps the
// first entry of each run of equal paths, which after that sort is the newest one, or the one with
// a time. Example: two "/a" entries dated 5 and 9 leave the one dated 9. Last, it sorts stably by
// folder flag and lower-cased name.
std::vector<webdav::DavEntry> order_listing(std::vector<webdav::DavEntry> entries, std::string_view requested) {
    if (entries.size() >= 2) {
        std::stable_sort(entries.begin(), entries.end(), [](const webdav::DavEntry& a, const webdav::DavEntry& b) {
            if (a.path != b.path) return a.path < b.path;
            // Newest first; an entry with a time before one without.
            if (a.last_modified && b.last_modified) return *a.last_modified > *b.last_modified;
            return a.last_modified.has_value() && !b.last_modified.has_value();
        });
    }
    // The size before erasing gives the count of dropped duplicates for the warning.
    const std::size_t before = entries.size();
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const webdav::DavEntry& a, const webdav::DavEntry& b) { return a.path == b.path; }),
                  entries.end());
    if (const std::size_t dropped = before - entries.size(); dropped > 0)
        log::warn(log::kCommands,
                  fmt::format("{} : {} entrées en double renvoyées par le serveur (même chemin) — ignorées", requested,
                              dropped));

    // Each lower-cased key is computed once per entry, not in every comparison of the sort.
    std::vector<std::pair<std::string, webdav::DavEntry>> keyed;
    keyed.reserve(entries.size());
    for (auto& e : entries) {
        std::string key = unicode_lower(e.name);
        keyed.emplace_back(std::move(key), std::move(e));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        // True only when a is a folder and b is not, so folders come first. The stable sort keeps
        // equal keys in their path order.
        if (a.second.is_dir != b.second.is_dir) return a.second.is_dir;
        return a.first < b.first;
    });
    std::vector<webdav::DavEntry> out;
    out.reserve(keyed.size());
    for (auto& [key, e] : keyed) out.push_back(std::move(e));
    return out;
}

// A missing size or time becomes JSON null. ordered_json keeps the keys in insertion order. The
// replace handler substitutes invalid UTF-8 in names instead of throwing.
std::string listing_json(const std::vector<webdav::DavEntry>& entries) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& e : entries) {
        nlohmann::ordered_json o;
        o["path"] = e.path;
        o["name"] = e.name;
        o["isDir"] = e.is_dir;
        o["size"] = e.size ? nlohmann::ordered_json(*e.size) : nlohmann::ordered_json(nullptr);
        o["lastModified"] = e.last_modified ? nlohmann::ordered_json(*e.last_modified) : nlohmann::ordered_json(nullptr);
        array.push_back(std::move(o));
    }
    return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The path goes through check_path_arg rather than check_item_path, so the root can be listed. A
// PROPFIND of depth 1 asks for the folder and its direct children.
void list_dir_command(shell::Invoke& call) {
    auto state = state_arg<app::AppState>(call);
    if (!state) return;
    auto path = arg_string(call, "path");
    if (!path) return;
    if (auto checked = check_path_arg(*path); !checked) return answer(call, checked);
    auto client = app::webdav_from_state(*state);
    if (!client) return call.reply.error(client.error());
    auto listed = webdav::webdav_propfind(*client, *path, 1);
    if (!listed) return call.reply.error(listed.error());
    call.reply.value_json(listing_json(order_listing(std::move(*listed), *path)));
}

void create_folder_command(shell::Invoke& call) {
    auto state = state_arg<app::AppState>(call);
    if (!state) return;
    auto path = arg_string(call, "path");
    if (!path) return;
    // check_item_path refuses the root, which cannot be created.
    if (auto checked = check_item_path(*path); !checked) return answer(call, checked);
    auto client = app::webdav_from_state(*state);
    if (!client) return call.reply.error(client.error());
    answer(call, webdav::webdav_mkcol(*client, *path));
}

void rename_entry_command(shell::Invoke& call) {
    auto state = state_arg<app::AppState>(call);
    if (!state) return;
    auto from = arg_string(call, "from");
    if (!from) return;
    auto to = arg_string(call, "to");
    if (!to) return;
    // Both paths are checked before the client is built, so a refused path never reaches the
    // drive.
    if (auto checked = check_item_path(*from); !checked) return answer(call, checked);
    if (auto checked = check_item_path(*to); !checked) return answer(call, checked);
    auto client = app::webdav_from_state(*state);
    if (!client) return call.reply.error(client.error());
    answer(call, webdav::webdav_move(*client, *from, *to));
}

void delete_entry_command(shell::Invoke& call) {
    auto state = state_arg<app::AppState>(call);
    if (!state) return;
    auto path = arg_string(call, "path");
    if (!path) return;
    if (auto checked = check_item_path(*path); !checked) return answer(call, checked);
    auto client = app::webdav_from_state(*state);
    if (!client) return call.reply.error(client.error());
    answer(call, webdav::webdav_delete(*client, *path));
}

// folder is checked with check_path_arg only, so the root is a valid target. Trailing "/" are
// trimmed. Example: "/Docs/" and "/Docs" both give "/Docs/a.txt", and "/" gives "/a.txt".
void upload_file_command(shell::Invoke& call) {
    auto state = state_arg<app::AppState>(call);
    if (!state) return;
    auto folder = arg_string(call, "folder");
    if (!folder) return;
    auto local_path = arg_string(call, "localPath");
    if (!local_path) return;
    if (auto checked = check_path_arg(*folder); !checked) return answer(call, checked);
    if (auto checked = check_path_arg(*local_path); !checked) return answer(call, checked);
    auto name = upload_name(*local_path);
    if (!name) return call.reply.error(invalid_path(*local_path));
    std::string_view base = *folder;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    const std::string target = std::string(base) + "/" + *name;

    auto client = app::webdav_from_state(*state);
    if (!client) return call.reply.error(client.error());

    // Non-blocking so that a pipe never hangs the open; only a regular file is sent.
    UniqueFd in(::open(local_path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // The error text is taken from errno right after the failed open.
    if (!in.valid()) return call.reply.error(read_error(*local_path, errno_text(errno)));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return call.reply.error(read_error(*local_path, errno_text(errno)));
    // A directory is reported with the EISDIR text; pipes, devices and other non-regular files get
    // the generic refusal.
    if (S_ISDIR(st.st_mode)) return call.reply.error(read_error(*local_path, errno_text(EISDIR)));
    if (!S_ISREG(st.st_mode)) return call.reply.error(read_error(*local_path, "pas un fichier ordinaire"));

    // The size from fstat fixes the announced length. A file that grows meanwhile is sent only up
    // to that size, and one that shrinks fails in the reader.
    if (auto sent = put_from_fd(*client, target, in.get(), static_cast<std::uint64_t>(st.st_size), *local_path); !sent)
        return call.reply.error(sent.error());
    // On success the reply is the remote path the file was sent to.
    call.reply.value(nlohmann::json(target));
}

}  // namespace homvale::commands
