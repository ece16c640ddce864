/*
 * Turns a pass's activity and transfer-progress records into single-line JSON and emits each as an
 * application event. AppSyncEvents forwards the sink's calls to these emitters, and
 * report_activity builds an activity record from a path and the current time before handing it to
 * any sink.
 */
#include "sync/events.hpp"

#include <nlohmann/json.hpp>

namespace homvale::sync {

namespace {

using Json = nlohmann::ordered_json;

// An indent of -1 gives compact output. Invalid UTF-8 is replaced instead of throwing, and
// ensure_ascii false leaves other characters unescaped.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string_view activity_kind_text(ActivityKind kind) {
    switch (kind) {
        case ActivityKind::Downloaded: return "downloaded";
        case ActivityKind::Uploaded: return "uploaded";
        case ActivityKind::Moved: return "moved";
        case ActivityKind::Folder: return "folder";
        case ActivityKind::Removed: return "removed";
        case ActivityKind::Pushed: return "pushed";
        case ActivityKind::Conflict: return "conflict";
    }
    // Only a value outside the enum reaches here, and it reads as "downloaded".
    return "downloaded";
}

std::string sync_activity_json(const SyncActivity& a) {
    Json j;
    j["kind"] = activity_kind_text(a.kind);
    j["name"] = a.name;
    j["path"] = a.path;
    j["at"] = a.at;
    return dump(j);
}

std::string sync_progress_json(const SyncProgress& p) {
    Json j;
    j["name"] = p.name;
    j["direction"] = p.direction == TransferDirection::Down ? "down" : "up";
    j["done"] = p.done;
    // A missing total is sent as JSON null, not 0.
    j["total"] = p.total ? Json(*p.total) : Json(nullptr);
    return dump(j);
}

// Serialising cannot fail (bad bytes are replaced) and the shell's emit reports nothing back.
void emit_activity(shell::AppHandle& app, const SyncActivity& activity) {
    app.emit(kSyncActivityEvent, sync_activity_json(activity));
}

void emit_progress(shell::AppHandle& app, const SyncProgress& progress) {
    app.emit(kSyncProgressEvent, sync_progress_json(progress));
}

void AppSyncEvents::activity(SyncActivity activity) { emit_activity(*app_, activity); }
void AppSyncEvents::progress(SyncProgress progress) { emit_progress(*app_, progress); }

SyncEventsHandle app_sync_events(shell::AppHandle& app) { return std::make_shared<AppSyncEvents>(app); }

void report_activity(SyncEvents& events, ActivityKind kind, std::string_view path) {
    auto slash = path.rfind('/');
    // For example, "a/b/c.txt" gives "c.txt" and "c.txt" gives itself; a trailing "/" gives an
    // empty name.
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    events.activity(SyncActivity{kind, std::string(name), std::string(path), static_cast<std::int64_t>(unix_now())});
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
    auto since = t.time_since_epoch();
    // A time before the epoch gives 0. For later times, duration_cast drops the fraction of a
    // second.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace homvale::sync
