#pragma once
// The single entry point of a sync pass: admission, phases, outcome, failure streak, notices.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "shell/app_handle.hpp"
#include "sync/pass.hpp"

namespace homvale::sync {

// A failure run raises its notice once it is this old (a refused credential at once).
inline constexpr std::int64_t kFailingNoticeDelay = 300;

// The longest a drive's Retry-After holds the periodic passes back.
inline constexpr std::int64_t kMaxRetryAfter = 3600;

// The time before which the loop starts no pass after this outcome, or none: the Retry-After
// of a refused request, at most kMaxRetryAfter from `now`.
std::optional<std::int64_t> retry_not_before(const Result<SyncSummary>& outcome, std::uint64_t now);

enum class NoticeKind : std::uint8_t { Conflicts, Failing, Resumed };

struct SyncNotice {
    NoticeKind kind = NoticeKind::Resumed;
    std::vector<std::string> conflicts;  // Conflicts: the copies' names
    std::string text;                    // Failing: what went wrong

    bool operator==(const SyncNotice&) const = default;
};

// "3 fichiers reçus · 1 conflit", or "À jour" for a pass that did nothing.
std::string summary_text(const SyncSummary& summary);

// Moves the streak on by one pass's outcome at `now` (Unix seconds) and gives the notices to
// show, in order. `failed_pass_conflicts`: the copies made by a failed pass that still did all
// its other work (it ended on items left aside), told after its failing notice.
std::vector<SyncNotice> update_failure_streak(app::FailureStreak& streak, const Result<SyncSummary>& outcome,
                                              std::uint64_t now,
                                              const std::vector<std::string>& failed_pass_conflicts = {});

// The title and body a notice is shown with.
shell::Notification notice_notification(const SyncNotice& notice);

using UnixClock = std::function<std::uint64_t()>;

// One pass, awaited: skipped at once when another pass or an activation holds `busy`.
// `now` reads the clock of the streak and of `lastSync` (tests move it).
void sync_pass(shell::AppHandle& app, const UnixClock& now);
void sync_pass(shell::AppHandle& app);

}  // namespace homvale::sync
