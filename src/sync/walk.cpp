#include "sync/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <unordered_map>

#include <fmt/format.h>

#include "shell/plugins/log.hpp"
#include "sync/execute.hpp"
#include "sync/paths.hpp"
#include "sync/transfer.hpp"

namespace homvale::sync {

namespace fs = std::filesystem;

namespace {

struct PendingDir {
    std::shared_ptr<Fd> parent;  // null for the root
    std::string name;
    std::string key;
    fs::path path;
};

// A partial file left by a pass that did not end (killed, power cut) is never resumed.
void drop_partial(const Fd& dir, std::string_view name, const fs::path& folder) {
    const std::string n(name);
    struct stat st{};
    if (::fstatat(dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
    if (::unlinkat(dir.get(), n.c_str(), 0) == 0)
        log::logf(log::Level::Info, log::kSync, "fichier partiel abandonné supprimé : {}", lossy_utf8((folder / n).native()));
}

}  // namespace

// The pass's own partial file: "<name>.homvale-part" (or its shortened form) of a name the pass
// syncs. Other names with that ending (another program's, the "download a copy" command's) are
// not the pass's to remove.
bool own_partial_name(std::string_view name) {
    if (!name.ends_with(kPartSuffix)) return false;
    const std::string_view target = name.substr(0, name.size() - kPartSuffix.size());
    return !target.empty() && !is_ignored_name(target);
}

Result<LocalWalk> walk_local(const LocalTree& tree, StalePartials partials, const RemoteListing* drive) {
    LocalWalk out;
    if (drive) out.entries = LocalListing(drive->pool());
    const RemoteListing none;
    const RemoteListing& known = drive ? *drive : none;
    std::vector<PendingDir> stack;
    stack.push_back(PendingDir{nullptr, {}, tree.zone(), tree.root()});
    // What one folder holds, taken only once the whole folder was read.
    std::vector<std::pair<std::string, LocalEntry>> files;
    std::vector<std::string> held;
    std::vector<PendingDir> below;
    while (!stack.empty()) {
        PendingDir cur = std::move(stack.back());
        stack.pop_back();
        files.clear();
        held.clear();
        below.clear();
        std::shared_ptr<Fd> dir;
        bool gone = false, replaced = false;
        auto read_folder = [&]() -> Status {
            if (!cur.parent) {
                dir = tree.root_fd();
            } else {
                int fd = ::openat(cur.parent->get(), cur.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0) {
                    int err = errno;
                    if (err == ENOENT) {  // gone since its parent was read
                        gone = true;
                        return {};
                    }
                    if (err == ELOOP || err == ENOTDIR) {  // replaced by a link or a file meanwhile
                        replaced = true;
                        return {};
                    }
                    return os_error("lecture de", cur.path, err);
                }
                dir = std::make_shared<Fd>(fd);
            }
            // fdopendir takes the descriptor over; read through a duplicate so `dir` stays usable.
            int dupfd = ::fcntl(dir->get(), F_DUPFD_CLOEXEC, 0);
            DIR* d = dupfd < 0 ? nullptr : ::fdopendir(dupfd);
            if (d == nullptr) {
                int err = errno;
                if (dupfd >= 0) ::close(dupfd);
                return os_error("lecture de", cur.path, err);
            }
            std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
            ::rewinddir(d);
            for (;;) {
                errno = 0;
                dirent* e = ::readdir(d);
                if (e == nullptr) {
                    if (errno != 0) return os_error("lecture de", cur.path, errno);
                    return {};
                }
                std::string_view name = e->d_name;
                if (name == "." || name == "..") continue;
                if (!is_valid_utf8(name)) {
                    log::logf(log::Level::Warn, log::kSync, "nom local illisible (UTF-8 invalide), ignoré : {}",
                              lossy_utf8((cur.path / std::string(name)).native()));
                    continue;
                }
                if (is_ignored_name(name)) {
                    if (partials == StalePartials::Remove && own_partial_name(name)) drop_partial(*dir, name, cur.path);
                    continue;
                }
                struct stat st{};
                if (::fstatat(dir->get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    int err = errno;
                    if (err == ENOENT) continue;  // vanished since the folder was read
                    return os_error("lecture de", cur.path / std::string(name), err);
                }
                std::string key = child_key(cur.key, name);
                if (S_ISDIR(st.st_mode)) {
                    below.push_back(PendingDir{dir, std::string(name), std::move(key), cur.path / std::string(name)});
                } else if (S_ISREG(st.st_mode)) {
                    files.emplace_back(std::move(key),
                                       LocalEntry{static_cast<std::uint64_t>(st.st_size), stamp_seconds(st), false,
                                                  stamp_nanoseconds(st)});
                } else {
                    held.push_back(std::move(key));
                }
            }
        };
        Status read = read_folder();
        if (!read.ok()) {
            // A folder below the root that cannot be read is not an empty one: nothing is done at
            // it or below it this pass, and the pass names it as an item it could not sync.
            if (!cur.parent || failure_scope(read.error()) == FailureScope::Pass) return std::move(read).error();
            out.occupied.insert(cur.key);
            out.unreadable.emplace_back(cur.key, std::move(read).error());
            continue;
        }
        if (gone) continue;
        if (replaced) {
            out.occupied.insert(cur.key);
            continue;
        }
        for (auto& k : held) out.occupied.insert(std::move(k));
        if (cur.parent) out.entries.insert_or_assign(cur.key, LocalEntry{0, 0, true}, known);
        for (auto& [k, e] : files) out.entries.insert_or_assign(k, e, known);
        for (auto& p : below) stack.push_back(std::move(p));
    }
    return out;
}

namespace {

std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// What a folder's listing holds, whatever the order of its entries and the folder's own path:
// the same for a folder reached again through a link. Only a listing with a file (whose size,
// time and tag make it specific) and a folder (through which a loop goes on) gets one: folders
// alone, as "a/a/a" made within one second, may well look alike.
std::optional<std::uint64_t> listing_print(const std::vector<ListedEntry>& entries) {
    std::uint64_t sum = mix(entries.size());
    bool file = false, folder = false;
    for (const auto& e : entries) {
        (e.is_dir ? folder : file) = true;
        std::uint64_t h = mix(std::hash<std::string_view>()(key_name(e.path)));
        h = mix(h ^ (e.is_dir ? 1u : 2u));
        h = mix(h ^ (e.size ? *e.size + 1 : 0));
        h = mix(h ^ static_cast<std::uint64_t>(e.last_modified ? *e.last_modified : -1));
        if (e.etag) h = mix(h ^ std::hash<std::string>()(*e.etag));
        sum += h;
    }
    if (!file || !folder) return std::nullopt;
    return sum;
}

// "1000000" as "1 000 000", with no-break spaces.
std::string grouped(std::uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += "\u00a0";
        out += digits[i];
    }
    return out;
}

}  // namespace

AppError zone_too_large(std::string_view zone, WalkLimit limit, std::string_view folder) {
    std::string what;
    switch (limit) {
        case WalkLimit::Entries: what = fmt::format("plus de {} éléments", grouped(kMaxRemoteWalkEntries)); break;
        case WalkLimit::PathBytes:
            what = fmt::format("des chemins et étiquettes de plus de {}\u00a0Mio au total",
                               kMaxRemoteWalkPathBytes >> 20);
            break;
        case WalkLimit::Depth: what = fmt::format("des dossiers sur plus de {} niveaux", kMaxRemoteDepth); break;
    }
    return AppError::other(fmt::format(
        "Zone trop grande pour être synchronisée : « {} » contient {}, plus que Homvale ne synchronise "
        "(limite atteinte dans « {} »). Choisissez une zone plus petite ou l'un de ses sous-dossiers.",
        zone, what, folder));
}

Result<RemoteWalk> walk_remote(const std::string& zone_text, const FolderLister& list) {
    RemoteWalk out;
    const std::string zone = normalize_zone(zone_text);
    // Folders still to list: the zone, then keys of `out.entries` (views of its pool), so a wide
    // drive does not hold each pending folder's path twice.
    std::vector<std::string_view> stack{zone};
    const std::size_t zone_depth = zone == "/" ? 0 : path_depth(zone);
    // Each folder listed (a view of the zone or of a key in `out.entries`), with its listing's print.
    std::unordered_map<std::string_view, std::optional<std::uint64_t>> listed;
    std::uint64_t path_bytes = 0;
    while (!stack.empty()) {
        const std::string_view folder = stack.back();
        stack.pop_back();
        if (listed.contains(folder)) continue;
        auto entries = list(std::string(folder));
        if (!entries) {
            listed.emplace(folder, std::nullopt);
            // 410 is the drive's other way of saying the folder is gone.
            const AppError& err = entries.error();
            if (err.kind() == ErrorKind::NotFound || (err.kind() == ErrorKind::Http && err.status() == 410)) {
                if (folder == zone) {
                    out.entries.clear();
                    out.zone_missing = true;
                    return out;
                }
                out.unlisted.emplace(folder);
                continue;
            }
            return std::move(entries).error();
        }
        // A drive following a link back up lists the same folder again at every level below.
        const std::optional<std::uint64_t> print = listing_print(*entries);
        if (print && folder != zone) {
            std::vector<std::string_view> same;
            for (std::string_view up = parent_key(folder);; up = parent_key(up)) {
                auto it = listed.find(up);
                if (it != listed.end() && it->second == print) same.push_back(up);
                if (same.size() == kLoopRepeats)
                    return AppError::protocol(fmt::format(
                        "arborescence du drive en boucle : « {} » liste le même contenu que « {} », « {} » et « {} »",
                        folder, same[0], same[1], same[2]));
                if (up == zone || !key_within(up, zone) || up.size() <= 1) break;
            }
        }
        listed.emplace(folder, print);
        // Every entry kept costs memory: a drive listing without end is refused, not followed.
        if (out.entries.size() + out.unreadable_names.size() + entries->size() > kMaxRemoteWalkEntries)
            return zone_too_large(zone, WalkLimit::Entries, folder);
        for (const auto& e : *entries) path_bytes += e.path.size() + (e.etag ? e.etag->size() : 0);
        if (path_bytes > kMaxRemoteWalkPathBytes) return zone_too_large(zone, WalkLimit::PathBytes, folder);
        for (auto& e : *entries) {
            std::string_view name = key_name(e.path);
            // Dropping it would read as a deletion on the drive: the listing is not the folder's.
            if (!is_plain_name(name) || parent_key(e.path) != folder)
                return AppError::protocol(
                    fmt::format("listage de « {} » inutilisable : entrée hors du dossier listé « {} »", folder, e.path));
            if (is_ignored_name(name)) continue;
            if (e.name_not_utf8) {
                out.unreadable_names.insert(std::move(e.path));
                continue;
            }
            // A drive that lists ever deeper folders would keep the walk going for ever.
            if (e.is_dir && path_depth(e.path) - zone_depth > kMaxRemoteDepth)
                return zone_too_large(zone, WalkLimit::Depth, folder);
            RemoteEntry re{e.is_dir, e.is_dir ? std::nullopt : e.size, e.last_modified, std::move(e.etag)};
            const auto at = out.entries.insert_or_assign(e.path, std::move(re));
            // The pool holds the path now: the listing's copy goes at once.
            std::string().swap(e.path);
            if (at->second.is_dir) stack.push_back(at->first);
        }
    }
    return out;
}

}  // namespace homvale::sync
