#include "sync/plan.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "sync/paths.hpp"

namespace homvale::sync {

namespace {

std::optional<std::int64_t> as_signed(const std::optional<std::uint64_t>& v) {
    if (!v) return std::nullopt;
    return static_cast<std::int64_t>(*v);
}

// Adds every folder above `key`, up to (not including) the zone, to `out`.
void add_ancestors(std::string_view key, std::string_view zone, KeySet& out) {
    std::string_view p = parent_key(key);
    while (!p.empty() && p != zone && key_within(p, zone)) {
        if (!out.emplace(p).second) return;  // its own ancestors are in already
        p = parent_key(p);
    }
}

class Blocked {
public:
    explicit Blocked(KeySet keys) : keys_(std::move(keys)) {}

    // True when the key or one of its ancestors is held.
    bool covers(std::string_view key) const {
        if (keys_.empty()) return false;
        for (std::string_view k = key; !k.empty();) {
            if (keys_.count(k) != 0) return true;
            std::string_view up = parent_key(k);
            if (up == k) break;
            k = up;
        }
        return false;
    }

private:
    KeySet keys_;
};

struct PairHash {
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& p) const {
        return std::hash<std::int64_t>()(p.first) * 1000003u ^ std::hash<std::int64_t>()(p.second);
    }
};

}  // namespace

bool remote_changed(const RemoteEntry& remote, const RowEntry& row) {
    return as_signed(remote.size) != row.remote_size || remote.last_modified != row.remote_mtime;
}

bool local_changed(const LocalEntry& local, const RowEntry& row) {
    return !row.local_size || *row.local_size != static_cast<std::int64_t>(local.size) || !row.local_mtime ||
           *row.local_mtime != static_cast<std::int64_t>(local.mtime) ||
           (row.local_mtime_nsec && *row.local_mtime_nsec != static_cast<std::int64_t>(local.mtime_nsec));
}

Plan build_plan(const PlanInput& in) {
    Plan plan;
    for (const auto* pool : {&in.remote.pool(), &in.local.pool(), &in.rows.pool()})
        if (std::find(plan.key_pools.begin(), plan.key_pools.end(), *pool) == plan.key_pools.end())
            plan.key_pools.push_back(*pool);
    const std::string zone = normalize_zone(in.zone);

    // Keys where the sides disagree on file or folder, with everything below them, are left alone,
    // like the local links and the folders the drive could not list.
    KeySet held = in.local_occupied;
    for (const auto& k : in.remote_unlisted) held.insert(k);
    for (const auto& k : in.remote_unreadable) held.insert(k);
    for (const auto& k : in.remote_looping) held.insert(k);
    plan.unlisted.assign(in.remote_unlisted.begin(), in.remote_unlisted.end());
    plan.unreadable_names.assign(in.remote_unreadable.begin(), in.remote_unreadable.end());
    std::sort(plan.unlisted.begin(), plan.unlisted.end());
    std::sort(plan.unreadable_names.begin(), plan.unreadable_names.end());
    for (const auto& [key, r] : in.remote) {
        auto l = in.local.find(key);
        if (l != in.local.end() && l->second.is_dir != r.is_dir) {
            plan.kind_mismatches.emplace_back(key);
            held.emplace(key);
        }
    }
    // Sorted like the other held paths: a pass ending on them names the same one every time.
    std::sort(plan.kind_mismatches.begin(), plan.kind_mismatches.end());
    const Blocked blocked(std::move(held));

    // The union of keys, each visited once: drive first, then local, then rows.
    std::vector<const std::string_view*> keys;
    keys.reserve(in.remote.size() + in.local.size() + in.rows.size());
    for (const auto& [k, _] : in.remote) keys.push_back(&k);
    for (const auto& [k, _] : in.local)
        if (!in.remote.count(k)) keys.push_back(&k);
    for (const auto& [k, _] : in.rows)
        if (!in.remote.count(k) && !in.local.count(k)) keys.push_back(&k);

    std::vector<const std::string_view*> folder_keys;
    // Files standing where a folder row is: the folder rules leave their row to the file item.
    std::unordered_set<std::string_view> file_item_keys;

    for (const std::string_view* kp : keys) {
        const std::string_view key = *kp;
        if (key == zone || blocked.covers(key)) continue;
        auto r = in.remote.find(key);
        auto l = in.local.find(key);
        auto s = in.rows.find(key);
        const bool hr = r != in.remote.end(), hl = l != in.local.end(), hs = s != in.rows.end();
        const bool is_folder = hr ? r->second.is_dir : hl ? l->second.is_dir : s->second.is_dir;
        if (is_folder) {
            folder_keys.push_back(kp);
            continue;
        }
        // A folder row where a file now stands is handled by the folder rules too.
        if (hs && s->second.is_dir) folder_keys.push_back(kp);

        std::optional<SyncAction> act;
        if (hr && hl && hs) {
            const bool rc = remote_changed(r->second, s->second), lc = local_changed(l->second, s->second);
            if (rc && lc) act = SyncAction::Conflict;
            else if (rc) act = SyncAction::Download;
            else if (lc) act = SyncAction::Upload;
        } else if (hr && hl) {
            act = SyncAction::Conflict;
        } else if (hr && hs) {
            act = remote_changed(r->second, s->second) ? SyncAction::Download : SyncAction::DeleteRemote;
        } else if (hr) {
            act = SyncAction::Download;
        } else if (hl && hs) {
            act = local_changed(l->second, s->second) ? SyncAction::Upload : SyncAction::DeleteLocal;
        } else if (hl) {
            act = SyncAction::Upload;
        } else if (hs && !s->second.is_dir) {
            // Gone from both sides: its row is forgotten, so an unrelated file of the same
            // size and second appearing later is not read as unchanged.
            plan.folders.forget_rows.push_back(key);
        }
        if (act) {
            plan.files.push_back(WorkItem{key, *act, {}});
            if (hs && s->second.is_dir) file_item_keys.insert(key);
        }
    }

    // A local rename shows as a deletion on the drive plus a new local file of the same stamp.
    using Stamp = std::pair<std::int64_t, std::int64_t>;
    std::unordered_map<Stamp, std::vector<std::size_t>, PairHash> gone, fresh;
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        const WorkItem& w = plan.files[i];
        if (w.action == SyncAction::DeleteRemote) {
            const RowEntry& row = in.rows.at(w.key);
            if (row.local_size && row.local_mtime) gone[{*row.local_size, *row.local_mtime}].push_back(i);
        } else if (w.action == SyncAction::Upload && !in.rows.count(w.key)) {
            auto l = in.local.find(w.key);
            if (l != in.local.end())
                fresh[{static_cast<std::int64_t>(l->second.size), static_cast<std::int64_t>(l->second.mtime)}]
                    .push_back(i);
        }
    }
    std::vector<bool> drop(plan.files.size(), false);
    for (const auto& [stamp, olds] : gone) {
        auto f = fresh.find(stamp);
        if (olds.size() != 1 || f == fresh.end() || f->second.size() != 1) continue;
        WorkItem& up = plan.files[f->second.front()];
        up.action = SyncAction::Move;
        up.old_key = plan.files[olds.front()].key;
        drop[olds.front()] = true;
    }
    if (std::find(drop.begin(), drop.end(), true) != drop.end()) {
        std::vector<WorkItem> kept;
        kept.reserve(plan.files.size());
        for (std::size_t i = 0; i < plan.files.size(); ++i)
            if (!drop[i]) kept.push_back(std::move(plan.files[i]));
        plan.files = std::move(kept);
    }

    // Folders that something below needs on the drive (a file sent or moved there, a new local
    // folder) or locally (a file fetched there, a new drive folder).
    KeySet needed_remote, needed_local, unseen_below;
    for (const WorkItem& w : plan.files) {
        if (w.action == SyncAction::Upload || w.action == SyncAction::Conflict || w.action == SyncAction::Move)
            add_ancestors(w.key, zone, needed_remote);
        if (w.action == SyncAction::Download || w.action == SyncAction::Conflict)
            add_ancestors(w.key, zone, needed_local);
    }
    auto flags = [&](std::string_view key) {
        auto r = in.remote.find(key);
        auto l = in.local.find(key);
        auto s = in.rows.find(key);
        return std::array<bool, 3>{r != in.remote.end() && r->second.is_dir, l != in.local.end() && l->second.is_dir,
                                   s != in.rows.end() && s->second.is_dir};
    };
    for (const std::string_view* kp : folder_keys) {
        auto [d, lo, s] = flags(*kp);
        if (!d && lo && !s) add_ancestors(*kp, zone, needed_remote);
        if (d && !lo && !s) add_ancestors(*kp, zone, needed_local);
    }
    for (const auto& k : in.remote_unlisted) add_ancestors(k, zone, unseen_below);
    for (const auto& k : in.remote_unreadable) add_ancestors(k, zone, unseen_below);

    FolderAction& fa = plan.folders;
    for (const std::string_view* kp : folder_keys) {
        const std::string_view key = *kp;
        auto [d, lo, s] = flags(key);
        if (d && lo && !s) fa.adopt_row.push_back(key);
        else if (d && !lo && s) {
            // Not deleted on the drive while something below it is fetched or cannot be seen.
            if (needed_local.count(key)) fa.create_local.push_back(key);
            else if (!unseen_below.count(key)) fa.delete_remote_dir.push_back(key);
        } else if (d && !lo && !s) fa.create_local.push_back(key);
        else if (!d && lo && s) {
            if (needed_remote.count(key)) fa.create_remote.push_back(key);
            else fa.delete_local_dir.push_back(key);
        } else if (!d && lo && !s) fa.create_remote.push_back(key);
        else if (!d && !lo && s && !file_item_keys.count(key)) fa.forget_rows.push_back(key);
    }

    auto by_depth = [](std::vector<std::string_view>& v, bool shallow_first) {
        std::stable_sort(v.begin(), v.end(), [&](std::string_view a, std::string_view b) {
            return shallow_first ? path_depth(a) < path_depth(b) : path_depth(a) > path_depth(b);
        });
    };
    by_depth(fa.create_local, true);
    by_depth(fa.create_remote, true);
    by_depth(fa.delete_local_dir, false);
    by_depth(fa.delete_remote_dir, false);
    return plan;
}

}  // namespace homvale::sync
