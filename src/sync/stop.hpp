#pragma once
// Ending passes when the program ends (tray "Quitter", the session's SIGTERM): a running pass
// stops at its next step with its rows committed; no new pass starts.

#include <chrono>

#include "error/result.hpp"
#include "state/state_db.hpp"

namespace homvale::sync {

// Process-wide: every running pass stops at its next step; passes that would start do not.
void request_pass_stop();
bool pass_stop_requested();
// Tests only: passes may run again.
void clear_pass_stop();

// What a pass that stopped for the program's end gives: Other "Synchronisation interrompue :
// Homvale se ferme.".
AppError pass_stopped_error();
bool is_pass_stopped_error(const AppError& error);

// Counts a pass as running for its lifetime.
class RunningPass {
public:
    RunningPass();
    ~RunningPass();
    RunningPass(const RunningPass&) = delete;
    RunningPass& operator=(const RunningPass&) = delete;
};

// Asks the passes to stop and waits for them: `grace` for the current step to end, then every
// request in flight is cut and the passes get one more second. Then the database's open batch
// is committed, whatever the passes still do. Gives true when no pass runs any more.
bool stop_passes_for_exit(const state::StateDbHandle& db, std::chrono::milliseconds grace = std::chrono::seconds(2));

}  // namespace homvale::sync
