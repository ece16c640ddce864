#include "sync/runner.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "shell/plugins/log.hpp"
#include "sync/events.hpp"
#include "sync/owner.hpp"
#include "sync/status.hpp"
#include "sync/status_store.hpp"
#include "sync/stop.hpp"

namespace homvale::sync {

namespace {

constexpr std::string_view kUnauthorizedNotice =
    "Reconnectez-vous : sans jeton valide, rien de ce que vous enregistrez ne part.";

void add_part(std::string& out, std::uint64_t count, std::string_view one, std::string_view many) {
    if (count == 0) return;
    if (!out.empty()) out += " \u00b7 ";
    out += fmt::format("{} {}", count, count == 1 ? one : many);
}

}  // namespace

std::string summary_text(const SyncSummary& s) {
    std::string out;
    add_part(out, s.downloaded, "fichier reçu", "fichiers reçus");
    add_part(out, s.uploaded, "fichier envoyé", "fichiers envoyés");
    add_part(out, s.moved, "fichier renommé", "fichiers renommés");
    add_part(out, s.removed + s.pushed, "suppression", "suppressions");
    add_part(out, s.conflicts.size(), "conflit", "conflits");
    add_part(out, s.analysing, "fichier en cours d'analyse", "fichiers en cours d'analyse");
    return out.empty() ? std::string("À jour") : out;
}

std::vector<SyncNotice> update_failure_streak(app::FailureStreak& streak, const Result<SyncSummary>& outcome,
                                              std::uint64_t now,
                                              const std::vector<std::string>& failed_pass_conflicts) {
    std::vector<SyncNotice> notices;
    if (!outcome.ok()) {
        if (!streak.first_failure_at) streak.first_failure_at = now;
        const AppError& err = outcome.error();
        // Signed: a clock moved back never notifies.
        auto age = static_cast<std::int64_t>(now) - static_cast<std::int64_t>(*streak.first_failure_at);
        bool refused = err.kind() == error::ErrorKind::Unauthorized;
        if (!streak.notified && (refused || age >= kFailingNoticeDelay)) {
            streak.notified = true;
            notices.push_back({NoticeKind::Failing, {}, refused ? std::string(kUnauthorizedNotice) : err.message()});
        }
        if (!failed_pass_conflicts.empty()) notices.push_back({NoticeKind::Conflicts, failed_pass_conflicts, {}});
        return notices;
    }
    if (streak.notified) notices.push_back({NoticeKind::Resumed, {}, {}});
    streak.notified = false;
    streak.first_failure_at.reset();
    if (!outcome->conflicts.empty()) notices.push_back({NoticeKind::Conflicts, outcome->conflicts, {}});
    return notices;
}

std::optional<std::int64_t> retry_not_before(const Result<SyncSummary>& outcome, std::uint64_t now) {
    if (outcome.ok()) return std::nullopt;
    const auto at = outcome.error().retry_at();
    if (!at) return std::nullopt;
    const auto t = static_cast<std::int64_t>(now);
    if (*at <= t) return std::nullopt;
    return std::min(*at, t + kMaxRetryAfter);
}

shell::Notification notice_notification(const SyncNotice& notice) {
    switch (notice.kind) {
        case NoticeKind::Resumed:
            return {"La synchronisation a repris", "Le drive est de nouveau à jour."};
        case NoticeKind::Failing:
            return {"La synchronisation ne passe plus",
                    notice.text + "\nVos fichiers restent sur cette machine ; rien n'est perdu."};
        case NoticeKind::Conflicts:
            if (notice.conflicts.size() == 1)
                return {"Conflit — rien n'a été perdu",
                        fmt::format("Ce fichier a changé des deux côtés. Votre version est à côté, sous « {} ».",
                                    notice.conflicts.front())};
            return {fmt::format("{} conflits — rien n'a été perdu", notice.conflicts.size()),
                    "Ces fichiers ont changé des deux côtés. Vos versions sont à côté d'eux, renommées « (conflit …) »."};
    }
    return {};
}

void sync_pass(shell::AppHandle& app) { sync_pass(app, [] { return unix_now(); }); }

void sync_pass(shell::AppHandle& app, const UnixClock& now) {
    // The program is ending: no pass starts.
    if (pass_stop_requested()) return;
    auto state = app::app_state(app);
    // Read before the copies below, so that a change of the pair after them is always seen.
    const state::WriteFence fence = app::pair_fence(*state);
    config::Settings settings = app::settings_snapshot(*state);
    auto client = app::webdav_from_state(*state);
    std::vector<std::string> failed_pass_conflicts;

    if (!client.ok() || !settings.sync_root || !settings.sync_zone) {
        publish_sync_status(app, *state, {SyncPhase::Disabled, std::nullopt, current_sync_status(*state).last_sync});
        return;
    }

    PassContext ctx{
        .client = *client,
        .root = *settings.sync_root,
        .zone = *settings.sync_zone,
        .device_name = settings.device_name,
        .owner = {client->username, client->base_url, *settings.sync_zone, short_sha256_hex(client->token)},
        .db = app::state_db_handle(*state),
        .events = app_sync_events(app),
        .fence = fence,
        .conflicts_of_failed_pass = &failed_pass_conflicts,
    };

    // Given back on every way out, an exception of the pass included.
    auto busy = app::BusyGuard::try_take(state->busy);
    if (!busy) return;

    publish_sync_status(app, *state, {SyncPhase::Syncing, std::nullopt, current_sync_status(*state).last_sync});

    Result<SyncSummary> outcome = sync_pass_core(ctx);
    // Stopped for the program's end (a request cut included): its rows are committed, nothing
    // more is said.
    if (!outcome.ok() && (pass_stop_requested() || is_pass_stopped_error(outcome.error()))) return;

    if (!fence.holds()) {
        // The pair changed under the pass: its outcome is not the new pair's, and the pass
        // that the change spawned was skipped while this one held busy. The loop's next check
        // runs one for the new pair (dirty is set only once busy is free, or that check would
        // be spent on a skipped attempt).
        log::info(log::kSync, "passe arrêtée : le dossier, la zone ou l'adresse du drive a changé");
        busy->release();
        state->dirty.store(true);
        return;
    }

    if (auto until = retry_not_before(outcome, now())) {
        log::logf(log::Level::Info, log::kSync, "le drive demande d'attendre : pas de passe avant {} s", *until - static_cast<std::int64_t>(now()));
        state->sync_not_before.store(*until);
    }

    std::vector<SyncNotice> notices;
    {
        auto streak = app::expect_state_lock(state->failure_streak);
        notices = update_failure_streak(*streak, outcome, now(), failed_pass_conflicts);
    }

    SyncStatus final_status;
    if (!outcome.ok()) {
        std::string message = outcome.error().message();
        log::logf(log::Level::Warn, log::kSync, "passe de synchronisation en échec : {}", message);
        final_status = {SyncPhase::Error, message, current_sync_status(*state).last_sync};
    } else {
        final_status = {SyncPhase::Idle, summary_text(*outcome), static_cast<std::int64_t>(now())};
    }

    // Before the final status, so that a pass the page starts on seeing it is admitted.
    busy->release();
    publish_sync_status(app, *state, std::move(final_status));

    bool allowed = app::expect_state_lock(state->settings)->notifications;
    if (!allowed) return;
    for (const auto& n : notices) (void)app.notify(notice_notification(n));
}

}  // namespace homvale::sync
