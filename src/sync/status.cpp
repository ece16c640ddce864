#include "sync/status.hpp"

#include <nlohmann/json.hpp>

namespace homvale::sync {

std::string_view sync_phase_text(SyncPhase phase) {
    switch (phase) {
        case SyncPhase::Disabled: return "disabled";
        case SyncPhase::Idle: return "idle";
        case SyncPhase::Syncing: return "syncing";
        case SyncPhase::Error: return "error";
    }
    return "disabled";
}

std::string sync_status_json(const SyncStatus& status) {
    nlohmann::ordered_json j;
    j["phase"] = sync_phase_text(status.phase);
    j["message"] = status.message ? nlohmann::ordered_json(*status.message) : nlohmann::ordered_json(nullptr);
    j["lastSync"] = status.last_sync ? nlohmann::ordered_json(*status.last_sync) : nlohmann::ordered_json(nullptr);
    // Bytes that are not UTF-8 (a server's text in a message) are shown replaced, never dropped.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace homvale::sync
