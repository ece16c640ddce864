#include "sync/execute.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "shell/plugins/log.hpp"
#include "state/state_db.hpp"
#include "sync/pass_rows.hpp"
#include "sync/paths.hpp"
#include "sync/stop.hpp"
#include "sync/transfer.hpp"
#include "webdav/client.hpp"

namespace homvale::sync {

ItemOutcome leave_for_next_pass(std::string_view key, std::string_view why, bool warn) {
    log::logf(warn ? log::Level::Warn : log::Level::Info, log::kSync, "{} : {} — repris à la prochaine passe", key, why);
    return ItemOutcome::LeftForNextPass;
}

FailureScope failure_scope(const AppError& e) {
    if (is_pass_stopped_error(e)) return FailureScope::Pass;
    switch (e.kind()) {
        case ErrorKind::NotFound:
        case ErrorKind::Locked:
            return FailureScope::Race;
        case ErrorKind::AlreadyExists:
            // 412: the drive's copy changed since the listing. 405 and the like are this item's own.
            return e.http_status() == 412 ? FailureScope::Race : FailureScope::Item;
        case ErrorKind::ReadOnly:
        case ErrorKind::MissingParent:
            return FailureScope::Item;
        case ErrorKind::Http: {
            const auto s = e.status();
            if (s == 407) return FailureScope::Pass;
            return s >= 400 && s < 500 ? FailureScope::Item : FailureScope::Pass;
        }
        case ErrorKind::Other:
            switch (e.os_errno()) {
                case ENOENT:
                    return FailureScope::Race;
                case ENOSPC:
                case EDQUOT:
                case EROFS:
                case EIO:
                case ENOMEM:
                case EMFILE:
                case ENFILE:
                    return FailureScope::Pass;
                default:
                    return FailureScope::Item;
            }
        default:
            return FailureScope::Pass;
    }
}

namespace {

constexpr std::string_view kChangedMeanwhile = "modifié pendant la passe";

class Executor {
public:
    Executor(const PassContext& ctx, const LocalTree& tree, const RemoteListing& remote, const LocalListing& local)
        : ctx_(ctx), tree_(tree), remote_(remote), local_(local) {}

    Status folders_before(const FolderAction& f) {
        for (const auto& k : f.adopt_row) HV_TRY(record_folder_row(ctx_, k));
        for (const auto& k : f.create_local) HV_TRY(step(k, true, [&] { return create_local(k); }));
        for (const auto& k : f.create_remote)
            HV_TRY(step(k, true, [&]() -> Status {
                Status s = webdav::webdav_mkcol(ctx_.client, k);
                if (!s.ok() && s.error().kind() != ErrorKind::AlreadyExists) return s;
                report(ActivityKind::Folder, k);
                return record_folder_row(ctx_, k);
            }));
        return {};
    }

    Status files(const std::vector<WorkItem>& items) {
        for (const WorkItem& w : items) HV_TRY(step(w.key, false, [&] { return file_item(w); }));
        return {};
    }

    Status folders_after(const FolderAction& f) {
        for (const auto& k : f.delete_local_dir)
            HV_TRY(step(k, true, [&]() -> Status {
                // Only an empty folder goes; what else it holds (an ignored file, a link) stays.
                int err = 0;
                auto at = tree_.locate_raw(k, false, err);
                if (!at && err == 0) return std::move(at).error();
                if (at && !at->name.empty()) ::unlinkat(at->dir->get(), at->name.c_str(), AT_REMOVEDIR);
                HV_TRY(forget_rows(ctx_, k));
                ++summary_.removed;
                return {};
            }));
        for (const auto& k : f.delete_remote_dir)
            HV_TRY(step(k, true, [&]() -> Status {
                Status s = webdav::webdav_delete(ctx_.client, k);
                if (!s.ok() && s.error().kind() != ErrorKind::NotFound) return s;
                HV_TRY(forget_rows(ctx_, k));
                report(ActivityKind::Pushed, k);
                ++summary_.pushed;
                return {};
            }));
        for (const auto& k : f.forget_rows) HV_TRY(forget_rows(ctx_, k));
        return {};
    }

    // The first failure of an item, once the whole plan has run.
    Result<SyncSummary> finish() {
        if (first_item_error_) return std::move(*first_item_error_);
        return std::move(summary_);
    }

private:
    // Runs one step of `key`, sorting out its failure; only a failure of the whole pass is
    // returned. A folder's failure skips every later step below it.
    template <class Fn>
    Status step(const std::string& key, bool folder, Fn&& fn) {
        if (pass_stop_requested()) return pass_stopped_error();
        if (below_failed(key)) return {};
        auto s = fn();
        if (s.ok()) return {};
        const AppError& e = s.error();
        switch (failure_scope(e)) {
            case FailureScope::Pass:
                return std::move(s).error();
            case FailureScope::Race:
                if (e.kind() == ErrorKind::Locked) {
                    log::logf(log::Level::Info, log::kSync,
                              "{} : en cours d'analyse par le drive — repris à la prochaine passe", key);
                    ++summary_.analysing;
                } else {
                    leave_for_next_pass(key, e.message());
                }
                break;
            case FailureScope::Item:
                log::logf(log::Level::Warn, log::kSync, "{} : {} — laissé de côté", key, e.message());
                if (!first_item_error_) first_item_error_ = AppError::other(fmt::format("{} : {}", key, e.message()));
                break;
        }
        if (folder) failed_dirs_.push_back(key);
        return {};
    }

    bool below_failed(std::string_view key) const {
        for (const auto& d : failed_dirs_)
            if (key.size() > d.size() && key.starts_with(d) && key[d.size()] == '/') return true;
        return false;
    }

    void report(ActivityKind kind, const std::string& key) {
        if (ctx_.events) report_activity(*ctx_.events, kind, key);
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
        return record_folder_row(ctx_, key);
    }

    Result<ItemOutcome> file_item(const WorkItem& w) {
        switch (w.action) {
            case SyncAction::Download: {
                auto out = download_to_part(ctx_, tree_, w.key, remote_.at(w.key), walked(w.key));
                if (!out) return std::move(out).error();
                if (*out == LocalOutcome::Changed) {
                    return leave_for_next_pass(w.key, kChangedMeanwhile);
                }
                report(ActivityKind::Downloaded, w.key);
                ++summary_.downloaded;
                return ItemOutcome::Done;
            }
            case SyncAction::Upload:
                HV_TRY(upload_with_progress(ctx_, tree_, w.key));
                report(ActivityKind::Uploaded, w.key);
                ++summary_.uploaded;
                return ItemOutcome::Done;
            case SyncAction::Conflict: {
                auto both = settle_both_sides(ctx_, tree_, w.key, remote_.at(w.key), local_.at(w.key), remote_);
                if (!both) return std::move(both).error();
                switch (both->outcome) {
                    case BothOutcome::Agreed:
                        return ItemOutcome::Done;
                    case BothOutcome::Changed:
                        return leave_for_next_pass(w.key, kChangedMeanwhile);
                    case BothOutcome::Copied:
                        break;
                }
                HV_TRY(upload_with_progress(ctx_, tree_, both->copy_key));
                report(ActivityKind::Conflict, w.key);
                summary_.conflicts.emplace_back(key_name(both->copy_key));
                ++summary_.downloaded;
                return ItemOutcome::Done;
            }
            case SyncAction::DeleteLocal: {
                auto located = tree_.locate(w.key, false, "suppression de");
                if (!located) return std::move(located).error();
                int err = 0;
                auto now = LocalTree::stat_at(*located, err);
                const LocalEntry& seen = local_.at(w.key);
                if (!now || !S_ISREG(now->st_mode) || stamp_of(*now) != LocalStamp{seen.size, seen.mtime}) {
                    return leave_for_next_pass(w.key, kChangedMeanwhile);
                }
                if (::unlinkat(located->dir->get(), located->name.c_str(), 0) != 0 && errno != ENOENT)
                    return os_error("suppression de", located->path, errno);
                HV_TRY(forget_rows(ctx_, w.key));
                report(ActivityKind::Removed, w.key);
                ++summary_.removed;
                return ItemOutcome::Done;
            }
            case SyncAction::DeleteRemote:
                HV_TRY(webdav::webdav_delete(ctx_.client, w.key));
                HV_TRY(forget_rows(ctx_, w.key));
                report(ActivityKind::Pushed, w.key);
                ++summary_.pushed;
                return ItemOutcome::Done;
            case SyncAction::Move: {
                Status moved = webdav::webdav_move(ctx_.client, w.old_key, w.key);
                if (moved.ok()) {
                    HV_TRY(forget_rows(ctx_, w.old_key));
                    // The drive holds what the walk saw; a later local edit must still read as one.
                    std::optional<LocalStamp> seen;
                    if (auto l = walked(w.key)) seen = LocalStamp{l->size, l->mtime};
                    HV_TRY(refresh_entry(ctx_, tree_, w.key, seen));
                    report(ActivityKind::Moved, w.key);
                    ++summary_.moved;
                    return ItemOutcome::Done;
                }
                if (failure_scope(moved.error()) == FailureScope::Pass) return std::move(moved).error();
                log::logf(log::Level::Warn, log::kSync, "MOVE {} → {} refusé ({}) — envoi complet", w.old_key, w.key,
                          moved.error().message());
                HV_TRY(upload_with_progress(ctx_, tree_, w.key));
                Status gone = webdav::webdav_delete(ctx_.client, w.old_key);
                if (!gone.ok() && gone.error().kind() != ErrorKind::NotFound) return std::move(gone).error();
                HV_TRY(forget_rows(ctx_, w.old_key));
                report(ActivityKind::Uploaded, w.key);
                ++summary_.uploaded;
                return ItemOutcome::Done;
            }
        }
        return ItemOutcome::Done;
    }

    const PassContext& ctx_;
    const LocalTree& tree_;
    const RemoteListing& remote_;
    const LocalListing& local_;
    SyncSummary summary_;
    std::optional<AppError> first_item_error_;
    std::vector<std::string> failed_dirs_;
};

}  // namespace

Result<SyncSummary> execute_plan(const PassContext& ctx, const LocalTree& tree, const Plan& plan,
                                 const RemoteListing& remote, const LocalListing& local) {
    Executor ex(ctx, tree, remote, local);
    // Row writes of the pass share journal writes; whatever was written stays written.
    state::StateDb::Batch batch(ctx.db);
    HV_TRY(ex.folders_before(plan.folders));
    HV_TRY(ex.files(plan.files));
    HV_TRY(ex.folders_after(plan.folders));
    HV_TRY(batch.commit());
    return ex.finish();
}

}  // namespace homvale::sync
