#include "sync/pass.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "shell/plugins/log.hpp"
#include "sync/execute.hpp"
#include "sync/local_tree.hpp"
#include "sync/paths.hpp"
#include "sync/plan.hpp"
#include "sync/stop.hpp"
#include "sync/walk.hpp"
#include "webdav/client.hpp"

namespace homvale::sync {

namespace {

AppError zone_missing(std::string_view zone) {
    return AppError::other(fmt::format(
        "Zone distante introuvable : {}. La synchronisation est en pause tant qu'elle n'est pas de retour.", zone));
}

// With the listings, the rows share their pool and the keys they hold.
Result<RowMap> read_rows(const state::StateDbHandle& db, const RemoteListing* remote = nullptr,
                         const LocalListing* local = nullptr) {
    RowMap rows = remote ? RowMap(remote->pool()) : RowMap();
    const RemoteListing no_remote;
    const LocalListing no_local;
    HV_TRY(state::state_db_for_each(*db, [&](state::StateRow&& r) {
        rows.insert_or_assign(r.path,
                              RowEntry{r.is_dir, r.remote_size, r.remote_mtime, r.local_size, r.local_mtime,
                                       r.local_mtime_nsec},
                              remote ? *remote : no_remote, local ? *local : no_local);
    }));
    return rows;
}

class Stopwatch {
public:
    explicit Stopwatch(PassTimings* t) : t_(t), last_(std::chrono::steady_clock::now()) {}
    void lap(std::int64_t PassTimings::*field) {
        if (!t_) return;
        auto now = std::chrono::steady_clock::now();
        t_->*field = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count();
        last_ = now;
    }

private:
    PassTimings* t_;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace

Status pass_still_current(const PassContext& ctx) {
    if (ctx.fence.holds()) return {};
    return AppError::other("passe arrêtée : le dossier, la zone ou l'adresse du drive a changé");
}

Result<RemoteWalk> walk_drive(const PassContext& ctx) {
    return walk_remote(ctx.zone, [&](const std::string& folder) -> Result<std::vector<ListedEntry>> {
        if (ctx.timings) ++ctx.timings->listings;
        if (pass_stop_requested()) return pass_stopped_error();
        auto list = webdav::webdav_list_children(ctx.client, folder);
        if (!list) return std::move(list).error();
        std::vector<ListedEntry> out;
        out.reserve(list->size());
        for (auto& e : *list) out.push_back(ListedEntry{std::move(e.path), e.is_dir, e.size, e.last_modified, std::move(e.etag), e.name_not_utf8});
        return out;
    });
}

Result<SyncSummary> sync_pass_core(const PassContext& ctx) {
    RunningPass running;
    if (pass_stop_requested()) return pass_stopped_error();
    // One pass per folder, across processes too: two would rename each other's partial files.
    auto lock = state::try_lock_pass(*ctx.db);
    if (!lock) return std::move(lock).error();
    if (!*lock) return AppError::other(std::string(kAnotherCopyText));
    // The same for another install of the program (another state database) on this folder.
    const FolderLock folder_lock = lock_sync_folder(ctx.root);
    if (folder_lock.outcome == FolderLock::Outcome::Busy) return AppError::other(std::string(kAnotherCopyText));

    // Rows of a pair that changed meanwhile would be taken for the new pair's agreed state.
    state::StateDb::FenceScope fence(ctx.db, ctx.fence);
    HV_TRY(pass_still_current(ctx));
    // Rows agreed for another drive, zone or folder are no agreed state here: the pass then
    // plans from none, whatever order the commands saved and emptied in.
    auto claim = state::state_db_claim_pair(ctx.db, {ctx.owner.host, ctx.zone, ctx.root});
    if (!claim) return std::move(claim).error();
    if (*claim == state::PairClaim::Emptied)
        log::info(log::kSync, "lignes d'état d'un autre dossier, d'une autre zone ou d'un autre drive : oubliées");
    // Rows with no marker mean the folder is not the one we mirrored (unmounted, emptied):
    // planning from it would read as the user deleting everything.
    Stopwatch watch(ctx.timings);
    std::optional<RowMap> rows;
    if (!read_owner_marker(ctx.root)) {
        auto r = read_rows(ctx.db);
        if (!r) return std::move(r).error();
        if (!r->empty()) return local_folder_missing(ctx.root);
        rows = std::move(*r);
    }
    // The marker is written by path: a link in its place would carry the write out of the folder.
    const auto marker = ctx.root / kOwnerMarkerName;
    struct stat mst{};
    if (::lstat(marker.c_str(), &mst) == 0 && S_ISLNK(mst.st_mode)) return os_error("écriture de", marker, ELOOP);
    HV_TRY(check_owner_marker(ctx.root, ctx.owner));
    watch.lap(&PassTimings::marker);
    HV_TRY(pass_still_current(ctx));

    auto remote = walk_drive(ctx);
    if (!remote) return std::move(remote).error();
    watch.lap(&PassTimings::remote_walk);
    HV_TRY(pass_still_current(ctx));

    auto tree = LocalTree::open(ctx.root, ctx.zone);
    if (!tree) return std::move(tree).error();
    // Under the lock, every partial file is a leftover of an interrupted run.
    auto local = walk_local(*tree, StalePartials::Remove, &remote->entries);
    if (!local) return std::move(local).error();
    // A folder moved away during the walk is no longer the sync folder: nothing is planned from it.
    HV_TRY(tree->root_in_place());
    watch.lap(&PassTimings::local_walk);

    if (!rows) {
        auto r = read_rows(ctx.db, &remote->entries, &local->entries);
        if (!r) return std::move(r).error();
        rows = std::move(*r);
    }
    watch.lap(&PassTimings::rows);
    HV_TRY(pass_still_current(ctx));
    // A zone gone from the drive while we hold rows is not "everything was deleted there".
    if (remote->zone_missing && !rows->empty()) return zone_missing(ctx.zone);

    PlanInput input;
    input.zone = ctx.zone;
    input.remote = std::move(remote->entries);
    input.local = std::move(local->entries);
    input.rows = std::move(*rows);
    input.local_occupied = std::move(local->occupied);
    input.remote_unlisted = std::move(remote->unlisted);
    input.remote_unreadable = std::move(remote->unreadable_names);
    for (const auto& [k, _] : remote->looping) input.remote_looping.insert(k);

    // The paths the plan holds off (a name that is a file on one side and a folder on the other,
    // a drive folder that could not be listed, a drive name that is not UTF-8) are items left
    // for the next pass: named as failed once they stay so for a few passes. A drive folder left
    // aside as a loop is named at once, as a local folder that cannot be read.
    Plan plan = build_plan(input);

    watch.lap(&PassTimings::plan);
    auto summary = execute_plan(ctx, *tree, plan, input.remote, input.local, local->unreadable, remote->looping);
    watch.lap(&PassTimings::execute);
    return summary;
}

}  // namespace homvale::sync
