#include "sync/execute.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "shell/plugins/log.hpp"
#include <fmt/format.h>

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

bool is_gone(const AppError& e) {
    return e.kind() == ErrorKind::NotFound || (e.kind() == ErrorKind::Http && e.status() == 410);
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
            if (s == 410) return FailureScope::Race;  // gone since the listing, as 404
            // 408 and 429 are about the connection or the pace, not about this item.
            if (s == 407 || s == 408 || s == 429) return FailureScope::Pass;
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
constexpr std::string_view kChangedOnDrive = "modifié sur le drive pendant la passe";
constexpr std::string_view kNameRefused = "nom refusé par le système de fichiers local, ignoré";
constexpr std::string_view kNameRefusedError = "nom refusé par le système de fichiers local";
constexpr std::string_view kOtherBytesOnDrive = "écrit, mais le drive montre un autre contenu";
constexpr std::string_view kTakenOnDrive = "nom déjà pris sur le drive (peut-être sous une autre casse)";
constexpr std::string_view kCaseOnlyRename = "renommage refusé par le drive (seule la casse change)";
constexpr std::string_view kKindMismatch = "fichier d'un côté, dossier de l'autre";
constexpr std::string_view kUnlisted = "introuvable sur le drive pendant le listage";
constexpr std::string_view kUnreadableName = "nom distant illisible (UTF-8 invalide)";

// ASCII and Latin-1 letters folded to lower case, for names a drive may store as one.
std::string fold_case(std::string_view s) {
    std::string out(s);
    for (std::size_t i = 0; i < out.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        if (c >= 'A' && c <= 'Z') {
            out[i] = static_cast<char>(c + 32);
        } else if (c == 0xC3 && i + 1 < out.size()) {
            unsigned char d = static_cast<unsigned char>(out[i + 1]);
            if (d >= 0x80 && d <= 0x9E && d != 0x97) out[i + 1] = static_cast<char>(d + 0x20);
            ++i;
        }
    }
    return out;
}

bool differ_only_in_case(std::string_view a, std::string_view b) { return a != b && fold_case(a) == fold_case(b); }

// Passes in a row that leave one item before the pass names it as failed.
constexpr std::int64_t kLeftPassesLimit = 3;

class Executor {
public:
    Executor(const PassContext& ctx, const LocalTree& tree, const RemoteListing& remote, const LocalListing& local)
        : ctx_(ctx), tree_(tree), remote_(remote), local_(local) {
        const long max = ::fpathconf(tree.root_fd()->get(), _PC_NAME_MAX);
        if (max > 0) name_max_ = static_cast<std::size_t>(max);
    }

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
        for (const WorkItem& w : items) {
            HV_TRY(pass_still_current(ctx_));
            HV_TRY(step(w.key, false, [&] { return file_item(w); }));
        }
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
                tree_.forget_open_folders();
                HV_TRY(forget_rows(ctx_, k));
                ++summary_.removed;
                return {};
            }));
        for (const auto& k : f.delete_remote_dir)
            HV_TRY(step(k, true, [&]() -> Status {
                // Another client may have put something there since the listing.
                auto settled = remote_dir_as_planned(k);
                if (!settled) return std::move(settled).error();
                if (!*settled) {
                    leave(k, "dossier modifié sur le drive pendant la passe, non supprimé");
                    return {};
                }
                Status s = webdav::webdav_delete(ctx_.client, k);
                if (!s.ok() && !is_gone(s.error())) return s;
                HV_TRY(forget_rows(ctx_, k));
                report(ActivityKind::Pushed, k);
                ++summary_.pushed;
                return {};
            }));
        for (const auto& k : f.forget_rows) HV_TRY(forget_rows(ctx_, k));
        return {};
    }

    // An item the pass could not even look at (a local folder it may not read, a drive folder
    // that loops); `prefixed` false when the error names it already.
    void skipped(const std::string& key, const AppError& e, bool prefixed = true) {
        if (!prefixed) {
            ++item_failures_;
            if (!first_item_error_) first_item_error_ = AppError::other(e.message());
            return;
        }
        log::logf(log::Level::Warn, log::kSync, "{} : {} — laissé de côté", key, e.message());
        note_item_failure(key, e);
    }

    // The paths the plan left alone: nothing was done at them this pass, and each counts as left.
    void held_off(const Plan& plan) {
        for (const auto& k : plan.kind_mismatches) leave(k, kKindMismatch, true);
        for (const auto& k : plan.unlisted) leave(k, kUnlisted, true);
        for (const auto& k : plan.unreadable_names) leave(k, kUnreadableName, true);
    }

    Status load_left() { return state::state_db_left_counts(ctx_.db, left_before_); }

    // Keeps the counts of the items left this pass. After a whole pass every other item has gone
    // through or is no longer planned; after a pass cut short, only the items it got through
    // lose theirs, the items it never reached keep them.
    Status save_left(bool whole) {
        state::LeftCounts next;
        if (!whole) {
            next = left_before_;
            for (const auto k : through_) next.erase(std::string(k));
        }
        for (const auto& [k, n] : left_now_) next[k] = n;
        if (next == left_before_) return {};
        return state::state_db_set_left_counts(ctx_.db, next);
    }

    // The first failure of an item, with the count of the others, once the whole plan has run.
    Result<SyncSummary> finish() {
        if (!first_item_error_) return std::move(summary_);
        if (ctx_.conflicts_of_failed_pass) *ctx_.conflicts_of_failed_pass = summary_.conflicts;
        if (item_failures_ == 1) return std::move(*first_item_error_);
        const std::uint64_t others = item_failures_ - 1;
        return AppError::other(fmt::format("{} (et {} {} en échec)", first_item_error_->message(), others,
                                           others == 1 ? "autre élément" : "autres éléments"));
    }

private:
    // Runs one step of `key`, sorting out its failure; only a failure of the whole pass is
    // returned. A folder's failure skips every later step below it.
    template <class Fn>
    Status step(std::string_view key, bool folder, Fn&& fn) {
        if (pass_stop_requested()) return pass_stopped_error();
        // A pass whose pair changed meanwhile makes nothing more, folders included; nor one whose
        // sync folder was moved away.
        HV_TRY(pass_still_current(ctx_));
        HV_TRY(tree_.root_in_place());
        if (below_failed(key)) return {};
        auto s = fn();
        if (s.ok()) {
            // Gone through: whatever kept it back before is over.
            if (!left_now_.contains(std::string(key))) through_.push_back(key);
            return {};
        }
        HV_TRY(pass_still_current(ctx_));
        HV_TRY(tree_.root_in_place());
        return sort_failure(key, std::move(s).error(), folder);
    }

    // A failure of a step of `key`: left for the next pass, or an item failure; only a failure
    // of the whole pass is returned.
    Status sort_failure(std::string_view key, AppError e, bool folder) {
        switch (failure_scope(e)) {
            case FailureScope::Pass:
                return e;
            case FailureScope::Race:
                if (e.kind() == ErrorKind::Locked) {
                    log::logf(log::Level::Info, log::kSync,
                              "{} : en cours d'analyse par le drive — repris à la prochaine passe", key);
                    ++summary_.analysing;
                } else {
                    leave(key, e.message());
                }
                break;
            case FailureScope::Item:
                log::logf(log::Level::Warn, log::kSync, "{} : {} — laissé de côté", key, e.message());
                note_item_failure(key, e);
                break;
        }
        if (folder) failed_dirs_.emplace_back(key);
        return {};
    }

    bool below_failed(std::string_view key) const {
        for (const auto& d : failed_dirs_)
            if (key.size() > d.size() && key.starts_with(d) && key[d.size()] == '/') return true;
        return false;
    }

    void note_item_failure(std::string_view key, const AppError& e) {
        ++item_failures_;
        if (!first_item_error_) first_item_error_ = AppError::other(fmt::format("{} : {}", key, e.message()));
    }

    // Leaves `key` for the next pass and counts it; the passes in a row that left it are kept
    // in the state database, so that an item that never goes through is named after a few.
    ItemOutcome leave(std::string_view key, std::string_view why, bool warn = false) {
        auto [it, first_time] = left_now_.try_emplace(std::string(key), 0);
        if (first_time) {
            auto before = left_before_.find(it->first);
            it->second = (before == left_before_.end() ? 0 : before->second) + 1;
            // Named with the limit, not the running count: the message stays the same from pass
            // to pass while nothing changes.
            if (it->second >= kLeftPassesLimit)
                note_item_failure(key, AppError::other(fmt::format("{} ({} passes de suite)", why, kLeftPassesLimit)));
        }
        return leave_for_next_pass(key, why, warn);
    }

    // A name the local file system cannot hold: skipped, and the pass ends in error.
    ItemOutcome refused_name(std::string_view key) {
        note_item_failure(key, AppError::other(std::string(kNameRefusedError)));
        return leave_for_next_pass(key, kNameRefused, true);
    }

    void report(ActivityKind kind, std::string_view key) {
        if (ctx_.events) report_activity(*ctx_.events, kind, key);
    }

    // True when the drive folder holds nothing but ignored names: the pass deleted what it had
    // listed there, deepest folders first, so anything else came from another client. A folder
    // already gone counts as settled.
    Result<bool> remote_dir_as_planned(std::string_view key) {
        auto listed = webdav::webdav_list_children(ctx_.client, key);
        if (!listed) {
            if (is_gone(listed.error())) return true;
            return std::move(listed).error();
        }
        return std::all_of(listed->begin(), listed->end(),
                           [](const webdav::DavEntry& e) { return is_ignored_name(key_name(e.path)); });
    }

    // The condition a write of `key` puts on the drive's copy: absent when the listing did not
    // show it, else its listed strong tag. Without a strong tag the entry is read again and
    // compared with the listing; none when it moved on (the item is then left for the next pass).
    Result<std::optional<webdav::Precondition>> precondition_for(std::string_view key) {
        auto it = remote_.find(key);
        if (it == remote_.end()) return std::optional(webdav::Precondition::if_absent());
        const RemoteEntry& listed = it->second;
        if (listed.etag && !webdav::is_weak_etag(*listed.etag))
            return std::optional(webdav::Precondition::if_match(*listed.etag));
        if (listed.etag) wait_for_strong_tag(listed);
        // Apache ignores If-Unmodified-Since on PUT and DELETE: look again instead.
        auto now = webdav::webdav_stat(ctx_.client, key);
        if (!now) {
            if (is_gone(now.error())) return std::optional<webdav::Precondition>();
            return std::move(now).error();
        }
        if (!*now || (*now)->is_dir || (*now)->size != listed.size || (*now)->last_modified != listed.last_modified)
            return std::optional<webdav::Precondition>();
        // A tag that turned strong is the drive's own check. One still weak (a time in the
        // future, a drive that only gives weak tags) never matches If-Match: the re-read just
        // made stands in for it.
        if (listed.etag && (*now)->etag && !webdav::is_weak_etag(*(*now)->etag)) {
            if (*(*now)->etag != webdav::strong_etag(*listed.etag)) return std::optional<webdav::Precondition>();
            return std::optional(webdav::Precondition::if_match(*(*now)->etag));
        }
        return std::optional(webdav::Precondition::none());
    }

    // Apache lists a file changed within the last second with a weak tag and gives the same tag
    // strong once that second is over: wait for it, two seconds at most over the whole pass.
    void wait_for_strong_tag(const RemoteEntry& e) {
        if (!e.last_modified || weak_wait_left_.count() <= 0) return;
        using namespace std::chrono;
        const auto ready = system_clock::time_point(seconds(*e.last_modified + 2));
        const auto wait = std::min(duration_cast<milliseconds>(ready - system_clock::now()), weak_wait_left_);
        if (wait.count() > 0) {
            std::this_thread::sleep_for(wait);
            weak_wait_left_ -= wait;
        }
    }

    static bool move_refusal_ends_pass(const AppError& e) {
        if (is_pass_stopped_error(e)) return true;
        switch (e.kind()) {
            case ErrorKind::Network:
            case ErrorKind::Unauthorized:
            case ErrorKind::QuotaExceeded:
                return true;
            case ErrorKind::Http:
                // A proxy refusing us, or a drive asking to slow down: a full send would not fare better.
                return e.status() == 407 || e.status() == 408 || e.status() == 429 || e.status() == 503;
            case ErrorKind::Other:
            case ErrorKind::State:
                return failure_scope(e) == FailureScope::Pass;
            default:
                return false;
        }
    }

    // Something is at the key locally now (a file re-created since the walk, say).
    bool present_locally(std::string_view key) const {
        int err = 0;
        auto at = tree_.locate_raw(key, false, err);
        if (!at) return err != ENOENT && err != 0;
        auto st = LocalTree::stat_at(*at, err);
        return st.has_value() || err != ENOENT;
    }

    // Names too long for the local file system are skipped: a segment of the key past its limit.
    bool fits_locally(std::string_view key) const {
        auto segs = sync_path_segments(tree_.zone(), key);
        if (!segs) return true;  // the mapping itself reports it
        for (const auto& s : *segs)
            if (s.size() > name_max_) return false;
        return true;
    }

    std::optional<LocalEntry> walked(std::string_view key) const {
        auto it = local_.find(key);
        if (it == local_.end()) return std::nullopt;
        return it->second;
    }

    Status create_local(std::string_view key) {
        if (!fits_locally(key)) {
            refused_name(key);
            return {};
        }
        auto located = tree_.locate(key, true, "création de");
        if (!located) return std::move(located).error();
        const Located& at = *located;
        if (!at.name.empty()) {
            // A link to a folder counts as the folder being there.
            struct stat st{};
            bool present = ::fstatat(at.dir->get(), at.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
            if (!present) {
                if (::mkdirat(at.dir->get(), at.name.c_str(), 0777) != 0) {
                    if (errno == ENAMETOOLONG || errno == EILSEQ || errno == EINVAL) {
                        refused_name(key);
                        return {};
                    }
                    return os_error("création de", at.path, errno);
                }
                tree_.touched(at);
                report(ActivityKind::Folder, key);
            }
        }
        return record_folder_row(ctx_, key);
    }

    // A transfer that did not happen, for the next pass to see afresh.
    ItemOutcome not_done(std::string_view key, LocalOutcome out) {
        switch (out) {
            case LocalOutcome::Done: return ItemOutcome::Done;
            case LocalOutcome::Changed: return leave(key, kChangedMeanwhile);
            case LocalOutcome::RemoteChanged: return leave(key, kChangedOnDrive);
            case LocalOutcome::NameRefused: return refused_name(key);
            case LocalOutcome::NotRecorded: return leave(key, kOtherBytesOnDrive);
        }
        return ItemOutcome::LeftForNextPass;
    }

    Result<ItemOutcome> file_item(const WorkItem& w) {
        const std::string key(w.key);
        switch (w.action) {
            case SyncAction::Download: {
                if (!fits_locally(key)) return refused_name(key);
                auto out = download_to_part(ctx_, tree_, key, remote_.at(key), walked(key));
                if (!out) return std::move(out).error();
                if (*out != LocalOutcome::Done) return not_done(key, *out);
                report(ActivityKind::Downloaded, key);
                ++summary_.downloaded;
                return ItemOutcome::Done;
            }
            case SyncAction::Upload: {
                auto pre = precondition_for(key);
                if (!pre) return std::move(pre).error();
                if (!*pre) return leave(key, kChangedOnDrive);
                auto out = upload_with_progress(ctx_, tree_, key, **pre);
                if (!out) return std::move(out).error();
                // A name the listing did not show is taken: another client's file, or one the
                // drive holds under other letter case.
                if (*out == LocalOutcome::RemoteChanged && !remote_.count(key))
                    return leave(key, kTakenOnDrive, true);
                if (*out != LocalOutcome::Done) return not_done(key, *out);
                report(ActivityKind::Uploaded, key);
                ++summary_.uploaded;
                return ItemOutcome::Done;
            }
            case SyncAction::Conflict: {
                if (!fits_locally(key)) return refused_name(key);
                auto both = settle_both_sides(ctx_, tree_, key, remote_.at(key), local_.at(key), remote_);
                if (!both) return std::move(both).error();
                if (both->outcome == BothOutcome::Agreed) return ItemOutcome::Done;
                if (both->outcome == BothOutcome::NotDone) return not_done(key, both->why);
                const std::string& copy = both->copy_key;
                auto sent = upload_with_progress(ctx_, tree_, copy, webdav::Precondition::if_absent());
                if (!sent) return std::move(sent).error();
                // Only a refused If-None-Match means the copy's name is taken on the drive.
                if (*sent == LocalOutcome::RemoteChanged) leave(copy, kTakenOnDrive, true);
                else if (*sent != LocalOutcome::Done) not_done(copy, *sent);
                report(ActivityKind::Conflict, key);
                summary_.conflicts.emplace_back(key_name(copy));
                ++summary_.downloaded;
                return ItemOutcome::Done;
            }
            case SyncAction::DeleteLocal: {
                auto located = tree_.locate(key, false, "suppression de");
                if (!located) return std::move(located).error();
                std::optional<LocalEntry> seen = local_.at(key);
                auto as_walked = target_as_walked(ctx_, key, *located, seen);
                if (!as_walked) return std::move(as_walked).error();
                if (!*as_walked) return leave(key, kChangedMeanwhile);
                if (::unlinkat(located->dir->get(), located->name.c_str(), 0) != 0 && errno != ENOENT)
                    return os_error("suppression de", located->path, errno);
                HV_TRY(forget_rows(ctx_, key));
                report(ActivityKind::Removed, key);
                ++summary_.removed;
                return ItemOutcome::Done;
            }
            case SyncAction::DeleteRemote: {
                // Editors save by deleting and creating again: a file back at the name keeps its drive copy.
                if (present_locally(key)) return leave(key, kChangedMeanwhile);
                auto pre = precondition_for(key);
                if (!pre) return std::move(pre).error();
                if (!*pre) return leave(key, kChangedOnDrive);
                auto gone = webdav::webdav_delete_if(ctx_.client, key, **pre);
                if (!gone) return std::move(gone).error();
                if (*gone == webdav::WriteOutcome::PreconditionFailed) return leave(key, kChangedOnDrive);
                HV_TRY(forget_rows(ctx_, key));
                report(ActivityKind::Pushed, key);
                ++summary_.pushed;
                return ItemOutcome::Done;
            }
            case SyncAction::Move: return move_item(w, key);
        }
        return ItemOutcome::Done;
    }

    Result<ItemOutcome> move_item(const WorkItem& w, const std::string& key) {
        Status moved = webdav::webdav_move(ctx_.client, w.old_key, key);
        if (moved.ok()) {
            // The drive holds what the walk saw; a later local edit must still read as one.
            std::optional<LocalStamp> seen;
            std::optional<std::uint64_t> print;
            if (auto l = walked(key)) {
                seen = stamp_of(*l);
                // The bytes agreed under the old name keep their fingerprint under the new one.
                auto kept = agreed_fingerprint(ctx_, w.old_key, *seen);
                if (!kept) return std::move(kept).error();
                print = *kept;
            }
            HV_TRY(forget_rows(ctx_, w.old_key));
            auto recorded = record_after_write(ctx_, tree_, key, seen ? std::optional(seen->size) : std::nullopt,
                                               std::nullopt, seen, print);
            if (!recorded) return std::move(recorded).error();
            if (!*recorded) return leave(key, kOtherBytesOnDrive);
            report(ActivityKind::Moved, key);
            ++summary_.moved;
            return ItemOutcome::Done;
        }
        // Drives refuse moves they cannot make with all kinds of statuses (502 above all): the
        // file is sent in full instead. Only what stops every request stops here.
        if (move_refusal_ends_pass(moved.error())) return std::move(moved).error();
        // On a drive that stores both names as one, a full upload then a delete of the old name
        // would delete the only copy.
        if (differ_only_in_case(w.old_key, key)) {
            log::logf(log::Level::Warn, log::kSync, "MOVE {} → {} refusé ({}) — laissé tel quel", w.old_key, key,
                      moved.error().message());
            return leave(key, kCaseOnlyRename, true);
        }
        log::logf(log::Level::Warn, log::kSync, "MOVE {} → {} refusé ({}) — envoi complet", w.old_key, key,
                  moved.error().message());
        // Never over what another client just created at the target.
        auto sent = upload_with_progress(ctx_, tree_, key, webdav::Precondition::if_absent());
        if (!sent) return std::move(sent).error();
        if (*sent == LocalOutcome::RemoteChanged) return leave(key, kTakenOnDrive);
        if (*sent != LocalOutcome::Done) return not_done(key, *sent);
        report(ActivityKind::Uploaded, key);
        ++summary_.uploaded;
        // The new name went through: what fails from here on is the old name's, and names it.
        auto old_name_failed = [&](AppError e) -> Result<ItemOutcome> {
            HV_TRY(sort_failure(w.old_key, std::move(e), false));
            return ItemOutcome::Done;
        };
        auto pre = precondition_for(w.old_key);
        if (!pre) return old_name_failed(std::move(pre).error());
        if (!*pre) return leave(w.old_key, kChangedOnDrive);
        auto gone = webdav::webdav_delete_if(ctx_.client, w.old_key, **pre);
        if (!gone) {
            if (!is_gone(gone.error())) return old_name_failed(std::move(gone).error());
        } else if (*gone == webdav::WriteOutcome::PreconditionFailed) {
            return leave(w.old_key, kChangedOnDrive);
        }
        HV_TRY(forget_rows(ctx_, w.old_key));
        return ItemOutcome::Done;
    }

    const PassContext& ctx_;
    const LocalTree& tree_;
    const RemoteListing& remote_;
    const LocalListing& local_;
    SyncSummary summary_;
    std::chrono::milliseconds weak_wait_left_{2000};
    std::size_t name_max_ = 255;
    std::optional<AppError> first_item_error_;
    std::uint64_t item_failures_ = 0;
    std::vector<std::string> failed_dirs_;
    state::LeftCounts left_before_;    // as the previous passes left them
    state::LeftCounts left_now_;       // the items this pass left
    std::vector<std::string_view> through_;  // the items this pass got through (keys of the plan)
};

}  // namespace

Result<SyncSummary> execute_plan(const PassContext& ctx, const LocalTree& tree, const Plan& plan,
                                 const RemoteListing& remote, const LocalListing& local,
                                 const std::vector<std::pair<std::string, AppError>>& unreadable,
                                 const std::vector<std::pair<std::string, AppError>>& looping) {
    Executor ex(ctx, tree, remote, local);
    HV_TRY(ex.load_left());
    for (const auto& [key, error] : unreadable) ex.skipped(key, error);
    for (const auto& [key, error] : looping) ex.skipped(key, error, false);
    // Every folder a file was renamed into reaches the disk before the rows naming it: once per
    // commit, not once per file.
    state::StateDb::CommitHook flush_folders(ctx.db, [&tree] { return tree.flush_touched_folders(); });
    // Row writes of the pass share journal writes; whatever was written stays written.
    state::StateDb::Batch batch(ctx.db);
    Status run = [&]() -> Status {
        HV_TRY(ex.folders_before(plan.folders));
        HV_TRY(ex.files(plan.files));
        HV_TRY(pass_still_current(ctx));
        return ex.folders_after(plan.folders);
    }();
    // Like an item the pass never reached, a path held off counts only for a whole pass.
    if (run.ok()) ex.held_off(plan);
    Status kept = ex.save_left(run.ok());
    HV_TRY(run);
    HV_TRY(kept);
    HV_TRY(batch.commit());
    return ex.finish();
}

}  // namespace homvale::sync
