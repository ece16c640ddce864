// The three events' exact payloads and the activity record built for a path.
#include <gtest/gtest.h>

#include "support/test_app.hpp"
#include "sync/events.hpp"
#include "sync/status.hpp"
#include "sync/status_store.hpp"
#include "app/app_state.hpp"

using namespace homvale::sync;
using namespace std::chrono;

// Each row builds a SyncStatus field by field and compares the exact string. That way key order,
// null for an absent message or lastSync, escaping of quotes, backslash and newline, and
// replacement of a byte that is not UTF-8 all count.
TEST(SyncStatusJson, ExactPayloads) {
    struct Case {
        SyncPhase phase;
        const char* message;  // null: none
        std::optional<std::int64_t> last_sync;
        std::string json;
    };
    const Case cases[] = {
        {SyncPhase::Disabled, nullptr, std::nullopt, R"({"phase":"disabled","message":null,"lastSync":null})"},
        {SyncPhase::Syncing, nullptr, 1700000000, R"({"phase":"syncing","message":null,"lastSync":1700000000})"},
        {SyncPhase::Idle, "3 fichiers reçus · 1 conflit", 42,
         R"({"phase":"idle","message":"3 fichiers reçus · 1 conflit","lastSync":42})"},
        {SyncPhase::Error, "dit \"non\"\\\n", std::nullopt, R"({"phase":"error","message":"dit \"non\"\\\n","lastSync":null})"},
        {SyncPhase::Error, "bad \xff byte", 0, "{\"phase\":\"error\",\"message\":\"bad \xEF\xBF\xBD byte\",\"lastSync\":0}"},
    };
    // A default SyncStatus must serialize like the first row, which pins the defaults to Disabled,
    // no message and no last sync.
    EXPECT_EQ(sync_status_json(SyncStatus{}), cases[0].json);
    for (const auto& c : cases) {
        SyncStatus st;
        st.phase = c.phase;
        // A null message leaves the optional unset, so the payload shows null rather than an empty
        // string.
        if (c.message) st.message = c.message;
        st.last_sync = c.last_sync;
        EXPECT_EQ(sync_status_json(st), c.json);
    }
}

// The expected string fixes the key order (kind, name, path, at) and the lowercase text of each of
// the seven kinds.
TEST(SyncActivityJson, EveryKindInKeyOrder) {
    const std::pair<ActivityKind, const char*> kinds[] = {
        {ActivityKind::Downloaded, "downloaded"}, {ActivityKind::Uploaded, "uploaded"}, {ActivityKind::Moved, "moved"},
        {ActivityKind::Folder, "folder"},         {ActivityKind::Removed, "removed"},   {ActivityKind::Pushed, "pushed"},
        {ActivityKind::Conflict, "conflict"},
    };
    for (auto [kind, text] : kinds)
        EXPECT_EQ(sync_activity_json({kind, "b.pdf", "/Z/a/b.pdf", 7}),
                  std::string(R"({"kind":")") + text + R"(","name":"b.pdf","path":"/Z/a/b.pdf","at":7})");
}

TEST(SyncProgressJson, TotalIsNullWhenUnknown) {
    EXPECT_EQ(sync_progress_json({"photo.jpg", TransferDirection::Down, 0, std::nullopt}),
              R"({"name":"photo.jpg","direction":"down","done":0,"total":null})");
    // 18446744073709551615 is the largest 64-bit unsigned value; it must print in full, not
    // wrapped to a negative or rounded to a floating value.
    EXPECT_EQ(sync_progress_json({"x", TransferDirection::Up, 18446744073709551615ull, 5}),
              R"({"name":"x","direction":"up","done":18446744073709551615,"total":5})");
}

// report_activity takes the name after the last slash. A path with no slash is its own name, and
// "/Z/dir/" or "/" gives an empty name.
TEST(ReportActivity, NameIsTheLastSegmentAndEventsReachTheApplication) {
    homvale::testing::TestApp app;
    auto sink = app_sync_events(app);
    struct Case {
        std::string path, name;
    };
    const Case cases[] = {{"/Z/a/b.pdf", "b.pdf"}, {"plain", "plain"}, {"/Z/dir/", ""}, {"/", ""}};
    // Reading the clock before and after bounds each record's "at" without needing a fake clock.
    auto before = static_cast<std::int64_t>(unix_now());
    for (const auto& c : cases) report_activity(*sink, ActivityKind::Uploaded, c.path);
    sink->progress({"b.pdf", TransferDirection::Up, 3, 9});
    auto after = static_cast<std::int64_t>(unix_now());

    auto activities = app.events_named(kSyncActivityEvent);
    // One activity event per report, in call order; the progress event goes out under its own name
    // and is not counted here.
    ASSERT_EQ(activities.size(), std::size(cases));
    for (std::size_t i = 0; i < activities.size(); ++i) {
        auto j = nlohmann::json::parse(activities[i].payload);
        EXPECT_EQ(j["name"], cases[i].name);
        EXPECT_EQ(j["path"], cases[i].path);
        EXPECT_GE(j["at"].get<std::int64_t>(), before);
        EXPECT_LE(j["at"].get<std::int64_t>(), after);
    }
    auto progress = app.events_named(kSyncProgressEvent);
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0].payload, R"({"name":"b.pdf","direction":"up","done":3,"total":9})");
}

// unix_seconds truncates to whole seconds, so 1999 ms gives 1. It clamps any time before the epoch
// to 0 instead of going negative.
TEST(UnixSeconds, WholeSecondsAndZeroBeforeTheEpoch) {
    const system_clock::time_point epoch{};
    EXPECT_EQ(unix_seconds(epoch - hours(24)), 0u);
    EXPECT_EQ(unix_seconds(epoch - milliseconds(1)), 0u);
    EXPECT_EQ(unix_seconds(epoch + milliseconds(1999)), 1u);
    EXPECT_EQ(unix_seconds(epoch + seconds(1700000000)), 1700000000u);
}

namespace {

// Reads the stored status at the moment the event leaves.
class StatusProbe : public homvale::testing::TestApp {
public:
    // Must point at a live AppState before the first emit, since emit dereferences it.
    homvale::app::AppState* state = nullptr;
    std::vector<SyncStatus> stored_at_emit;
    // Reading the store from inside emit shows what a listener would find when the event arrives.
    void emit(std::string_view event, std::string payload) override {
        stored_at_emit.push_back(current_sync_status(*state));
        TestApp::emit(event, std::move(payload));
    }
};

}  // namespace

// publish_sync_status must write the store before it emits, so a listener that reads back on the
// event sees the new status.
TEST(SyncStatusStore, StoresBeforeEmittingAndPoisonStops) {
    homvale::app::AppState state(homvale::config::Settings{}, nullptr);
    StatusProbe app;
    app.state = &state;
    EXPECT_EQ(current_sync_status(state), SyncStatus{});

    SyncStatus idle;
    idle.phase = SyncPhase::Idle;
    idle.message = "À jour";
    idle.last_sync = 1700000000;
    publish_sync_status(app, state, idle);
    EXPECT_EQ(current_sync_status(state), idle);
    ASSERT_EQ(app.stored_at_emit.size(), 1u);
    EXPECT_EQ(app.stored_at_emit[0], idle);
    auto events = app.events_named(kSyncStatusEvent);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, R"({"phase":"idle","message":"À jour","lastSync":1700000000})");

    // Throwing while the lock is held poisons sync_status. From then on, reading and publishing
    // both throw logic_error.
    try {
        auto lock = homvale::app::expect_state_lock(state.sync_status);
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_THROW(current_sync_status(state), std::logic_error);
    EXPECT_THROW(publish_sync_status(app, state, idle), std::logic_error);
    // Still one event: the publish on the poisoned store emitted nothing.
    EXPECT_EQ(app.events_named(kSyncStatusEvent).size(), 1u);
}
