// The pass runner's texts and its failure streak.
#include <gtest/gtest.h>

#include "sync/runner.hpp"

using homvale::AppError;
using homvale::app::FailureStreak;
using homvale::sync::NoticeKind;
using homvale::sync::SyncNotice;
using homvale::sync::SyncSummary;

namespace {

// Each case pairs a summary with its text. The positional numbers after the conflict list are
// counts, shown in a fixed order and joined by " · ". A count of 1 takes the singular ("fichier")
// and more take the plural. The two deletion counts are summed into one figure, so 1 and 1 give "2
// suppressions". An empty summary reads "À jour".
TEST(RunnerSummary, CountsInOrderWithSingularAndPlural) {
    struct Case {
        SyncSummary s;
        std::string text;
    } cases[] = {
        {{}, "À jour"},
        {{{"a (conflit).txt"}, 3, 0, 0, 0, 0, 2}, "3 fichiers reçus · 1 conflit · 2 fichiers en cours d'analyse"},
        {{{}, 1, 1, 1, 0, 0, 1}, "1 fichier reçu · 1 fichier envoyé · 1 fichier renommé · 1 fichier en cours d'analyse"},
        {{{}, 0, 2, 5, 0, 0, 0}, "2 fichiers envoyés · 5 fichiers renommés"},
        {{{}, 0, 0, 0, 1, 1, 0}, "2 suppressions"},
        {{{}, 0, 0, 0, 0, 1, 0}, "1 suppression"},
        {{{"x", "y"}, 0, 0, 0, 0, 0, 0}, "2 conflits"},
    };
    // summary_text depends only on the summary, so each case is checked on its own with no shared
    // state.
    for (const auto& c : cases) EXPECT_EQ(homvale::sync::summary_text(c.s), c.text);
}

// A streak starts at its first failure's time. It notifies Failing once the run is 300 s old (1000
// → 1300), and only once. A refused credential notifies at once. The first success after a notice
// gives Resumed, while a success before any notice ends the run silently.
TEST(RunnerStreak, NoticesAlongARunOfFailuresAndTheRecovery) {
    const AppError network = AppError::network("connexion refusée");
    // An empty summary stands for a successful pass with nothing to report.
    const SyncSummary ok{};
    const SyncSummary conflicted{{"a (conflit 2026-12-15 poste).txt"}, 0, 0, 0, 0, 0, 0};
    const SyncNotice failing{NoticeKind::Failing, {}, "Réseau indisponible : connexion refusée"};
    const SyncNotice refused{NoticeKind::Failing, {},
                             "Reconnectez-vous : sans jeton valide, rien de ce que vous enregistrez ne part."};
    const SyncNotice resumed{NoticeKind::Resumed, {}, {}};
    const SyncNotice conflicts{NoticeKind::Conflicts, conflicted.conflicts, {}};
    const AppError stuck = AppError::other("/k : fichier d'un côté, dossier de l'autre (3 passes de suite)");
    // A failure that is neither network nor credential uses its own message as the Failing body.
    const SyncNotice failing_stuck{NoticeKind::Failing, {}, stuck.message()};
    // One call of update_failure_streak: the pass outcome and clock reading it gets, the notices
    // it must return in order, and the expected streak after it.
    struct Step {
        homvale::Result<SyncSummary> outcome;
        std::uint64_t now;
        std::vector<SyncNotice> notices;
        FailureStreak after;
        // Conflict copies made by a failed pass. They come back as a Conflicts notice placed after
        // any Failing notice of the same step. A step that passes none expects no Conflicts
        // notice.
        std::vector<std::string> failed_pass_conflicts = {};
    };
    // The "clock moved back" case feeds a time (10) earlier than the run's start (5000). The
    // streak keeps its start and stays silent.
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"network: only once the run is 300 s old, and once",
         {{network, 1000, {}, {1000, false}},
          {network, 1299, {}, {1000, false}},
          {network, 1300, {failing}, {1000, true}},
          {network, 1900, {}, {1000, true}},
          {ok, 1950, {resumed}, {}},
          {ok, 2000, {}, {}}}},
        {"refused credential: at once",
         {{AppError::unauthorized(), 50, {refused}, {50, true}}, {AppError::unauthorized(), 60, {}, {50, true}}}},
        {"refused credential late in a run of network failures",
         {{network, 10, {}, {10, false}}, {AppError::unauthorized(), 20, {refused}, {10, true}}}},
        {"a run ended before 300 s stays silent, and the next run starts its own clock",
         {{network, 100, {}, {100, false}}, {ok, 200, {}, {}}, {network, 390, {}, {390, false}}}},
        {"a clock moved back never notifies", {{network, 5000, {}, {5000, false}}, {network, 10, {}, {5000, false}}}},
        {"recovery then the conflicts of the same pass",
         {{AppError::unauthorized(), 1, {refused}, {1, true}}, {conflicted, 2, {resumed, conflicts}, {}}}},
        {"conflicts alone", {{conflicted, 2, {conflicts}, {}}}},
        {"a failed pass that made copies tells them, after its failing notice",
         {{stuck, 1000, {conflicts}, {1000, false}, conflicted.conflicts},
          {stuck, 1100, {}, {1000, false}},
          {stuck, 1300, {failing_stuck, conflicts}, {1000, true}, conflicted.conflicts},
          {stuck, 1400, {conflicts}, {1000, true}, conflicted.conflicts},
          {ok, 1500, {resumed}, {}}}},
    };
    for (const auto& c : cases) {
        // A fresh streak per case, shared by that case's steps, so each step sees the state the
        // one before left.
        FailureStreak streak;
        int i = 0;
        for (const auto& step : c.steps) {
            auto notices =
                homvale::sync::update_failure_streak(streak, step.outcome, step.now, step.failed_pass_conflicts);
            // The case name and step index tell which step of which run diverged.
            EXPECT_EQ(notices, step.notices) << c.name << ", step " << i;
            EXPECT_EQ(streak, step.after) << c.name << ", step " << i;
            ++i;
        }
    }
}

// A single conflict names its copy in the body. Several show their count in the title and get a
// generic body. A Failing body is the notice's message followed by the reassurance line.
TEST(RunnerNotices, TitlesAndBodies) {
    struct Case {
        SyncNotice notice;
        std::string title, body;
    } cases[] = {
        {{NoticeKind::Resumed, {}, {}}, "La synchronisation a repris", "Le drive est de nouveau à jour."},
        {{NoticeKind::Failing, {}, "Le serveur a répondu 500."},
         "La synchronisation ne passe plus",
         "Le serveur a répondu 500.\nVos fichiers restent sur cette machine ; rien n'est perdu."},
        {{NoticeKind::Conflicts, {"avis (conflit 2026-12-15 10h00 poste).pdf"}, {}},
         "Conflit — rien n'a été perdu",
         "Ce fichier a changé des deux côtés. Votre version est à côté, sous « avis (conflit 2026-12-15 10h00 poste).pdf »."},
        {{NoticeKind::Conflicts, {"a", "b", "c"}, {}},
         "3 conflits — rien n'a été perdu",
         "Ces fichiers ont changé des deux côtés. Vos versions sont à côté d'eux, renommées « (conflit …) »."},
    };
    for (const auto& c : cases) {
        auto n = homvale::sync::notice_notification(c.notice);
        EXPECT_EQ(n.title, c.title);
        EXPECT_EQ(n.body, c.body);
    }
}

// A 429 refusal with a retry time holds passes until that time, capped at now + 3600, so now +
// 86400 gives now + 3600. A time already past, a refusal without a time, or a success gives no
// hold.
TEST(RunnerRetryAfter, HoldsPassesBackUntilTheDrivesTimeAtMostAnHour) {
    using homvale::sync::retry_not_before;
    const std::uint64_t now = 1'700'000'000;
    auto refused = [](std::optional<std::int64_t> at) {
        // Builds the error that status 429 maps to, then attaches the retry time when one is
        // given.
        AppError e = *homvale::error::status_to_error(429);
        if (at) e = std::move(e).with_retry_at(*at);
        return homvale::Result<SyncSummary>(std::move(e));
    };
    EXPECT_EQ(retry_not_before(refused(now + 30), now), std::optional<std::int64_t>(now + 30));
    EXPECT_EQ(retry_not_before(refused(now + 86400), now), std::optional<std::int64_t>(now + 3600));
    EXPECT_EQ(retry_not_before(refused(now - 10), now), std::nullopt);
    EXPECT_EQ(retry_not_before(refused(std::nullopt), now), std::nullopt);
    EXPECT_EQ(retry_not_before(homvale::Result<SyncSummary>(SyncSummary{}), now), std::nullopt);
}

}  // namespace
