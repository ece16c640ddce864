#include "sync/execute.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "shell/plugins/log.hpp"
#include "state/state_db.hpp"
#include "sync/paths.hpp"
#include "sync/transfer.hpp"
#include "webdav/client.hpp"

namespace homvale::sync {

namespace {

class Executor {
public:
    Executor(const PassContext& ctx, const LocalTree& tree, const RemoteListing& remote, const LocalListing& local)
        : ctx_(ctx), tree_(tree), remote_(remote), local_(local) {}

    Status folders_before(const FolderAction& f) {
        for (const auto& k : f.adopt_row) HV_TRY(state::record_dir_row(ctx_.db, k));
        for (const auto& k : f.create_local) HV_TRY(create_local(k));
        for (const auto& k : f.create_remote) {
            Status s = webdav::webdav_mkcol(ctx_.client, k);
            if (!s.ok() && s.error().kind() != ErrorKind::AlreadyExists) return s;
            report(ActivityKind::Folder, k);
            HV_TRY(state::record_dir_row(ctx_.db, k));
        }
        return {};
    }

    Status files(const std::vector<WorkItem>& items) {
        for (const WorkItem& w : items) {
            HV_TRY(pass_still_current(ctx_));
            Status s = file_item(w);
            if (s.ok()) continue;
            if (s.error().kind() != ErrorKind::Locked) return s;
            log::logf(log::Level::Info, log::kSync, "{} : en cours d'analyse par le drive — repris à la prochaine passe",
                      w.key);
            ++summary_.analysing;
        }
        return {};
    }

    Status folders_after(const FolderAction& f) {
        for (const auto& k : f.delete_local_dir) {
            // Only an empty folder goes; what else it holds (an ignored file, a link) stays.
            int err = 0;
            auto at = tree_.locate_raw(k, false, err);
            if (!at && err == 0) return std::move(at).error();
            if (at && !at->name.empty()) ::unlinkat(at->dir->get(), at->name.c_str(), AT_REMOVEDIR);
            HV_TRY(state::state_db_delete(ctx_.db, k));
            ++summary_.removed;
        }
        for (const auto& k : f.delete_remote_dir) {
            Status s = webdav::webdav_delete(ctx_.client, k);
            if (!s.ok() && s.error().kind() != ErrorKind::NotFound) return s;
            HV_TRY(state::state_db_delete(ctx_.db, k));
            report(ActivityKind::Pushed, k);
            ++summary_.pushed;
        }
        for (const auto& k : f.forget_rows) HV_TRY(state::state_db_delete(ctx_.db, k));
        return {};
    }

    SyncSummary take() { return std::move(summary_); }

private:
    void report(ActivityKind kind, const std::string& key) {
        if (ctx_.events) report_activity(*ctx_.events, kind, key);
    }

    void left_for_later(const std::string& key) {
        log::logf(log::Level::Info, log::kSync, "{} : modifié pendant la passe — repris à la prochaine passe", key);
    }

    std::optional<LocalEntry> walked(const std::string& key) const {
        auto it = local_.find(key);
        if (it == local_.end()) return std::nullopt;
        return it->second;
    }

    Status create_local(const std::string& key) {
        auto located = tree_.locate(key, true, "création de");
        if (!located) return std::move(located).error();
        const Located& at = *located;
        if (!at.name.empty()) {
            // A link to a folder counts as the folder being there.
            struct stat st{};
            bool present = ::fstatat(at.dir->get(), at.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
            if (!present) {
                if (::mkdirat(at.dir->get(), at.name.c_str(), 0777) != 0) return os_error("création de", at.path, errno);
                report(ActivityKind::Folder, key);
            }
        }
        return state::record_dir_row(ctx_.db, key);
    }

    Status file_item(const WorkItem& w) {
        switch (w.action) {
            case SyncAction::Download: {
                auto out = download_to_part(ctx_, tree_, w.key, remote_.at(w.key), walked(w.key));
                if (!out) return std::move(out).error();
                if (*out == LocalOutcome::Changed) {
                    left_for_later(w.key);
                    return {};
                }
                report(ActivityKind::Downloaded, w.key);
                ++summary_.downloaded;
                return {};
            }
            case SyncAction::Upload:
                HV_TRY(upload_with_progress(ctx_, tree_, w.key));
                report(ActivityKind::Uploaded, w.key);
                ++summary_.uploaded;
                return {};
            case SyncAction::Conflict: {
                auto copy = conflict_copy(ctx_, tree_, w.key, local_.at(w.key), remote_);
                if (!copy) return std::move(copy).error();
                if (!*copy) {
                    left_for_later(w.key);
                    return {};
                }
                auto out = download_to_part(ctx_, tree_, w.key, remote_.at(w.key), std::nullopt);
                if (!out) return std::move(out).error();
                if (*out == LocalOutcome::Changed) {
                    // Something took the name meanwhile; the copy is sent as a new file next pass.
                    left_for_later(w.key);
                    return {};
                }
                HV_TRY(upload_with_progress(ctx_, tree_, **copy));
                report(ActivityKind::Conflict, w.key);
                summary_.conflicts.emplace_back(key_name(**copy));
                ++summary_.downloaded;
                return {};
            }
            case SyncAction::DeleteLocal: {
                auto located = tree_.locate(w.key, false, "suppression de");
                if (!located) return std::move(located).error();
                int err = 0;
                auto now = LocalTree::stat_at(*located, err);
                const LocalEntry& seen = local_.at(w.key);
                if (!now || !S_ISREG(now->st_mode) || stamp_of(*now) != LocalStamp{seen.size, seen.mtime}) {
                    left_for_later(w.key);
                    return {};
                }
                if (::unlinkat(located->dir->get(), located->name.c_str(), 0) != 0 && errno != ENOENT)
                    return os_error("suppression de", located->path, errno);
                HV_TRY(state::state_db_delete(ctx_.db, w.key));
                report(ActivityKind::Removed, w.key);
                ++summary_.removed;
                return {};
            }
            case SyncAction::DeleteRemote:
                HV_TRY(webdav::webdav_delete(ctx_.client, w.key));
                HV_TRY(state::state_db_delete(ctx_.db, w.key));
                report(ActivityKind::Pushed, w.key);
                ++summary_.pushed;
                return {};
            case SyncAction::Move: {
                Status moved = webdav::webdav_move(ctx_.client, w.old_key, w.key);
                if (moved.ok()) {
                    HV_TRY(state::state_db_delete(ctx_.db, w.old_key));
                    // The drive holds what the walk saw; a later local edit must still read as one.
                    std::optional<LocalStamp> seen;
                    if (auto l = walked(w.key)) seen = LocalStamp{l->size, l->mtime};
                    HV_TRY(refresh_entry(ctx_, tree_, w.key, seen));
                    report(ActivityKind::Moved, w.key);
                    ++summary_.moved;
                    return {};
                }
                log::logf(log::Level::Warn, log::kSync, "MOVE {} → {} refusé ({}) — envoi complet", w.old_key, w.key,
                          moved.error().message());
                HV_TRY(upload_with_progress(ctx_, tree_, w.key));
                Status gone = webdav::webdav_delete(ctx_.client, w.old_key);
                if (!gone.ok() && gone.error().kind() != ErrorKind::NotFound) return gone;
                HV_TRY(state::state_db_delete(ctx_.db, w.old_key));
                report(ActivityKind::Uploaded, w.key);
                ++summary_.uploaded;
                return {};
            }
        }
        return {};
    }

    const PassContext& ctx_;
    const LocalTree& tree_;
    const RemoteListing& remote_;
    const LocalListing& local_;
    SyncSummary summary_;
};

}  // namespace

Result<SyncSummary> execute_plan(const PassContext& ctx, const LocalTree& tree, const Plan& plan,
                                 const RemoteListing& remote, const LocalListing& local) {
    Executor ex(ctx, tree, remote, local);
    // Row writes of the pass share journal writes; whatever was written stays written.
    state::StateDb::Batch batch(ctx.db);
    HV_TRY(ex.folders_before(plan.folders));
    HV_TRY(ex.files(plan.files));
    HV_TRY(pass_still_current(ctx));
    HV_TRY(ex.folders_after(plan.folders));
    HV_TRY(batch.commit());
    return ex.take();
}

}  // namespace homvale::sync
