#include "sync/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
                    files.emplace_back(std::move(key), walked_file(st));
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
// the same for a folder reached again through a link.
std::uint64_t listing_print(const std::vector<ListedEntry>& entries) {
    std::uint64_t sum = mix(entries.size());
    for (const auto& e : entries) {
        std::uint64_t h = mix(std::hash<std::string_view>()(key_name(e.path)));
        h = mix(h ^ (e.is_dir ? 1u : 2u));
        h = mix(h ^ (e.size ? *e.size + 1 : 0));
        h = mix(h ^ static_cast<std::uint64_t>(e.last_modified ? *e.last_modified : -1));
        if (e.etag) h = mix(h ^ std::hash<std::string>()(*e.etag));
        sum += h;
    }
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

std::string shown_path(std::string_view path, std::size_t most) {
    constexpr std::string_view kGap = "…";
    if (path.size() <= most || most <= kGap.size()) return std::string(path);
    const std::size_t tail_bytes = most / 3;
    std::size_t head = most - tail_bytes - kGap.size();
    while (head > 0 && (static_cast<unsigned char>(path[head]) & 0xC0) == 0x80) --head;
    std::size_t tail = path.size() - tail_bytes;
    while (tail < path.size() && (static_cast<unsigned char>(path[tail]) & 0xC0) == 0x80) ++tail;
    std::string out(path.substr(0, head));
    out += kGap;
    out += path.substr(tail);
    return out;
}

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
        shown_path(zone), what, shown_path(folder)));
}

namespace {

AppError loop_left_aside(std::string_view folder, std::string_view above) {
    return AppError::other(fmt::format(
        "« {} » liste le même contenu que « {} », au-dessus de lui : un lien du drive qui y ramène, ou des "
        "copies rangées les unes dans les autres. Laissé de côté, rien n'y est synchronisé. Supprimez ce lien sur "
        "le drive, ou rangez ces copies côte à côte, ou choisissez une zone qui ne le contient pas.",
        shown_path(folder), shown_path(above)));
}

AppError too_many_loops(std::string_view zone, std::string_view first) {
    return AppError::other(fmt::format(
        "Trop de dossiers qui se répètent sur le drive dans « {} » : « {} » et d'autres listent le même contenu "
        "qu'un dossier au-dessus d'eux (des liens du drive qui y ramènent, ou des copies rangées les unes dans les "
        "autres). Supprimez ces liens sur le drive, ou rangez ces copies côte à côte, ou choisissez une zone qui "
        "ne les contient pas.",
        shown_path(zone), shown_path(first)));
}

// The walk of the drive: a stack of folders still to list, what was kept, and the print of every
// folder listed, for telling a loop from a tree past the limits.
class RemoteWalker {
public:
    RemoteWalker(std::string zone, const FolderLister& list)
        : zone_(std::move(zone)), list_(list), zone_depth_(zone_ == "/" ? 0 : path_depth(zone_)) {}

    Result<RemoteWalk> run() {
        stack_.push_back(zone_);
        while (!stack_.empty()) {
            const std::string_view folder = stack_.back();
            stack_.pop_back();
            if (listed_.contains(folder)) continue;
            auto entries = list_(std::string(folder));
            if (!entries) {
                listed_.emplace(folder, Listed{});
                // 410 is the drive's other way of saying the folder is gone.
                const AppError& err = entries.error();
                if (err.kind() == ErrorKind::NotFound || (err.kind() == ErrorKind::Http && err.status() == 410)) {
                    if (folder == zone_) {
                        out_.entries.clear();
                        out_.zone_missing = true;
                        return std::move(out_);
                    }
                    out_.unlisted.emplace(folder);
                    continue;
                }
                return std::move(entries).error();
            }
            const std::uint64_t print = listing_print(*entries);
            const std::uint32_t repeats = repeats_above(folder, print);
            listed_.emplace(folder, Listed{print, repeats});
            if (repeats >= kLoopRepeats) {
                if (auto loop = loop_at(folder, first_repeat(folder, print))) {
                    HV_TRY(leave_aside(std::string(loop->first), loop->second));
                    continue;
                }
            }
            if (!out_.looping.empty()) {
                listed_entries_ += entries->size();
                for (const auto& e : *entries) listed_bytes_ += e.path.size() + (e.etag ? e.etag->size() : 0);
                if (listed_entries_ > kMaxRemoteWalkListedEntries || listed_bytes_ > kMaxRemoteWalkListedPathBytes)
                    return too_many_loops(zone_, out_.looping.front().first);
            }
            auto limit = take(folder, *entries);
            if (!limit) return std::move(limit).error();
            if (!*limit) continue;
            // Past a limit: a loop when the folder lies in a chain that lists alike and what lies
            // below it repeats what lies above, else too much.
            auto loop = loop_at(folder);
            if (loop && !repeats_its_turn(loop->first, loop->second, entries->size())) loop.reset();
            if (!loop) {
                // Mostly what loops left behind: the loops are the trouble, not the zone's size.
                if (**limit != WalkLimit::Depth && 2 * dropped_bytes_ > path_bytes_)
                    return too_many_loops(zone_, out_.looping.front().first);
                return zone_too_large(zone_, **limit, folder);
            }
            HV_TRY(leave_aside(std::string(loop->first), loop->second));
        }
        return std::move(out_);
    }

private:
    // Keeps the listing of `folder`, or names the limit it goes past (what it kept of it then
    // goes with the loop, or with the walk).
    Result<std::optional<WalkLimit>> take(std::string_view folder, std::vector<ListedEntry>& entries) {
        // Every entry kept costs memory: a drive listing without end is refused, not followed.
        if (out_.entries.size() + out_.unreadable_names.size() + entries.size() > kMaxRemoteWalkEntries)
            return std::optional(WalkLimit::Entries);
        for (const auto& e : entries) path_bytes_ += e.path.size() + (e.etag ? e.etag->size() : 0);
        if (path_bytes_ > kMaxRemoteWalkPathBytes) return std::optional(WalkLimit::PathBytes);
        for (auto& e : entries) {
            std::string_view name = key_name(e.path);
            // Dropping it would read as a deletion on the drive: the listing is not the folder's.
            if (!is_plain_name(name) || parent_key(e.path) != folder)
                return AppError::protocol(fmt::format("listage de « {} » inutilisable : entrée hors du dossier listé « {} »",
                                                      shown_path(folder), shown_path(e.path)));
            if (is_ignored_name(name)) continue;
            if (e.name_not_utf8) {
                out_.unreadable_names.insert(std::move(e.path));
                continue;
            }
            // A drive that lists ever deeper folders would keep the walk going for ever.
            if (e.is_dir && path_depth(e.path) - zone_depth_ > kMaxRemoteDepth) return std::optional(WalkLimit::Depth);
            RemoteEntry re{e.is_dir, e.is_dir ? std::nullopt : e.size, e.last_modified, std::move(e.etag)};
            const auto at = out_.entries.insert_or_assign(e.path, std::move(re));
            // The pool holds the path now: the listing's copy goes at once.
            std::string().swap(e.path);
            if (at->second.is_dir) stack_.push_back(at->first);
        }
        return std::optional<WalkLimit>();
    }

    struct Listed {
        std::optional<std::uint64_t> print;  // none when the folder could not be listed
        std::uint32_t repeats = 0;           // the folders above that list alike, one loop's turn apart
    };

    // The nearest folder above `folder` listed with `print`, within kLoopTurn levels.
    const std::pair<const std::string_view, Listed>* alike_above(std::string_view folder, std::uint64_t print) const {
        std::string_view up = folder;
        for (std::size_t turn = 0; turn < kLoopTurn && up != zone_ && up.size() > 1; ++turn) {
            up = parent_key(up);
            if (!key_within(up, zone_)) break;
            auto it = listed_.find(up);
            if (it == listed_.end()) break;
            if (it->second.print == print) return &*it;
        }
        return nullptr;
    }

    // How many folders above `folder` list as it does, a loop's turn apart: one more than the
    // nearest of them within kLoopTurn levels.
    std::uint32_t repeats_above(std::string_view folder, std::uint64_t print) const {
        const auto* up = alike_above(folder, print);
        return up ? up->second.repeats + 1 : 0;
    }

    // Up the repeats that end at `folder` (listed with `print`), the first: the folder that
    // repeats the listing of one above it that repeats none, and that one. Whichever way the
    // repeats went down (a loop reached by two links, mixed), every folder from there on repeats.
    std::pair<std::string_view, std::string_view> first_repeat(std::string_view folder, std::uint64_t print) const {
        std::string_view at = folder;
        for (;;) {
            const auto* up = alike_above(at, print);
            if (!up) return {at, at};
            if (up->second.repeats == 0) return {at, up->first};
            at = up->first;
        }
    }

    // Whether what the walk met below `begin` is what a loop back to `above` lists there: no
    // folder below it lists unlike the one at its place below `above`, and the turns below it
    // (with the `reached` entries of the listing past a limit) hold at least what the first turn
    // holds beside them. The like listings of a sound tree are no loop: its folders list
    // otherwise further down, or most of the tree lies beside them.
    bool repeats_its_turn(std::string_view begin, std::string_view above, std::size_t reached) const {
        std::string mirror;
        for (const auto& [k, l] : listed_) {
            if (k.size() <= begin.size() || !l.print || !key_within(k, begin)) continue;
            mirror.assign(above == "/" ? std::string_view() : above);
            mirror.append(k.substr(begin.size()));
            auto it = listed_.find(mirror);
            if (it != listed_.end() && it->second.print && *it->second.print != *l.print) return false;
        }
        std::size_t in_turns = reached, in_first = 0;
        for (const auto& e : out_.entries) {
            if (key_within(e.first, begin)) ++in_turns;
            else if (key_within(e.first, above)) ++in_first;
        }
        return in_turns >= in_first;
    }

    // Where a loop that `folder` lies in begins, with the folder above that it repeats: among
    // `folder` and its ancestors, the deepest that lists like kLoopChain - 1 of its own ancestors
    // at least repeats the nearest of them, `period` levels up; the loop begins at the highest
    // folder from which every level down to it repeats the listing `period` levels above, or at
    // the `first` repeat of the chain when that is higher, or just above the highest from which
    // every level repeats the name `period` levels above.
    std::optional<std::pair<std::string_view, std::string_view>> loop_at(
        std::string_view folder, std::optional<std::pair<std::string_view, std::string_view>> first = {}) const {
        std::vector<std::pair<std::string_view, std::uint64_t>> chain;  // deepest first
        for (std::string_view k = folder;; k = parent_key(k)) {
            auto it = listed_.find(k);
            if (it == listed_.end() || !it->second.print) break;
            chain.emplace_back(it->first, *it->second.print);
            if (k == zone_ || !key_within(k, zone_) || k.size() <= 1) break;
        }
        for (std::size_t at = 0; at < chain.size(); ++at) {
            std::size_t alike = 0, period = 0;
            for (std::size_t up = at + 1; up < chain.size(); ++up)
                if (chain[up].second == chain[at].second && ++alike == 1) period = up - at;
            if (alike + 1 < kLoopChain) continue;
            std::size_t begin = at;
            while (begin + 1 + period < chain.size() && chain[begin + 1].second == chain[begin + 1 + period].second)
                ++begin;
            std::string_view above = chain[begin + period].first;
            if (first)
                for (std::size_t i = begin + 1; i < chain.size(); ++i)
                    if (chain[i].first == first->first) {
                        begin = i;
                        above = first->second;
                        break;
                    }
            // A drive that keeps listings a while may list the loop's first turns as they were
            // before a change: the names, which a link repeats from just below it, still tell.
            auto same_name = [&](std::size_t i) { return key_name(chain[i].first) == key_name(chain[i + period].first); };
            if (same_name(at)) {
                std::size_t named = at;
                while (named + 1 + period < chain.size() && same_name(named + 1)) ++named;
                if (named + 1 + period < chain.size() && named + 1 > begin) {
                    begin = named + 1;
                    above = chain[begin + period].first;
                }
            }
            return std::pair(chain[begin].first, above);
        }
        return std::nullopt;
    }

    // Drops `folder` and everything below it from the walk, and names it as left aside.
    Status leave_aside(std::string folder, std::string_view above) {
        if (out_.looping.size() == kMaxRemoteLoops) return too_many_loops(zone_, out_.looping.front().first);
        AppError why = loop_left_aside(folder, above);
        log::logf(log::Level::Warn, log::kSync, "{}", why.message());
        // The prints and pending folders view keys of `out_.entries`: dropped before the keys.
        std::erase_if(stack_, [&](std::string_view k) { return key_within(k, folder); });
        std::erase_if(listed_, [&](const auto& l) { return key_within(l.first, folder); });
        out_.entries.erase_if([&](const auto& e) {
            if (!key_within(e.first, folder)) return false;
            dropped_bytes_ += e.first.size() + (e.second.etag ? e.second.etag->size() : 0);
            return true;
        });
        std::erase_if(out_.unlisted, [&](const auto& k) { return key_within(k, folder); });
        std::erase_if(out_.unreadable_names, [&](const auto& k) { return key_within(k, folder); });
        // The pool keeps the dropped paths' bytes until the pass ends: they stay counted.
        out_.looping.emplace_back(std::move(folder), std::move(why));
        return {};
    }

    const std::string zone_;
    const FolderLister& list_;
    const std::size_t zone_depth_;
    RemoteWalk out_;
    // Folders still to list: the zone, then keys of `out_.entries` (views of its pool), so a wide
    // drive does not hold each pending folder's path twice.
    std::vector<std::string_view> stack_;
    // Each folder listed (a view of the zone or of a key in `out_.entries`).
    std::unordered_map<std::string_view, Listed> listed_;
    std::uint64_t path_bytes_ = 0;
    std::uint64_t dropped_bytes_ = 0;  // of those, the bytes of what loops left aside
    // What was listed since a loop was first left aside, kept or dropped.
    std::uint64_t listed_entries_ = 0, listed_bytes_ = 0;
};

}  // namespace

Result<RemoteWalk> walk_remote(const std::string& zone_text, const FolderLister& list) {
    return RemoteWalker(normalize_zone(zone_text), list).run();
}

}  // namespace homvale::sync
