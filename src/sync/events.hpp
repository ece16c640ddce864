#pragma once
// What a pass tells the page while it runs: one finished action per path and the progress of
// a transfer. The pass and the transfers see only the SyncEvents sink.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app_handle.hpp"

namespace homvale::sync {

inline constexpr std::string_view kSyncActivityEvent = "sync:activity";
inline constexpr std::string_view kSyncProgressEvent = "sync:progress";

enum class ActivityKind : std::uint8_t { Downloaded, Uploaded, Moved, Folder, Removed, Pushed, Conflict };

std::string_view activity_kind_text(ActivityKind kind);

struct SyncActivity {
    ActivityKind kind = ActivityKind::Downloaded;
    std::string name;  // the part of `path` after its last "/"
    std::string path;  // sync key
    std::int64_t at = 0;

    bool operator==(const SyncActivity&) const = default;
};

enum class TransferDirection : std::uint8_t { Down, Up };

struct SyncProgress {
    std::string name;
    TransferDirection direction = TransferDirection::Down;
    std::uint64_t done = 0;
    std::optional<std::uint64_t> total;  // none when a download's length is not declared

    bool operator==(const SyncProgress&) const = default;
};

// The sink of a pass's events, shared between the pass and its transfers; called from any thread.
class SyncEvents {
public:
    virtual ~SyncEvents() = default;
    virtual void activity(SyncActivity activity) = 0;
    virtual void progress(SyncProgress progress) = 0;
};

using SyncEventsHandle = std::shared_ptr<SyncEvents>;

// The application's sink: emits both events to the whole application. The handle outlives it.
class AppSyncEvents final : public SyncEvents {
public:
    explicit AppSyncEvents(shell::AppHandle& app) : app_(&app) {}
    void activity(SyncActivity activity) override;
    void progress(SyncProgress progress) override;

private:
    shell::AppHandle* app_;
};

SyncEventsHandle app_sync_events(shell::AppHandle& app);

// Builds the record (name, copy of the path, now) and hands it to the sink.
void report_activity(SyncEvents& events, ActivityKind kind, std::string_view path);

std::string sync_activity_json(const SyncActivity& activity);
std::string sync_progress_json(const SyncProgress& progress);

// Emission never fails the caller.
void emit_activity(shell::AppHandle& app, const SyncActivity& activity);
void emit_progress(shell::AppHandle& app, const SyncProgress& progress);

// Whole seconds since the Unix epoch; 0 for a clock set before it.
std::uint64_t unix_now();
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);

}  // namespace homvale::sync
