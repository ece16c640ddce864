/*
 * Holds the process-wide stop state for sync passes: a flag that passes poll, and a count of
 * running passes, kept under a mutex, that each RunningPass raises for its lifetime.
 * stop_passes_for_exit sets the flag and waits on the condition variable for the count to reach
 * zero. If the grace runs out, it cuts the requests in flight and waits one more second. It then
 * commits the database's pending rows, whatever the passes still do.
 */
#include "sync/stop.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "http/http_client.hpp"
#include "shell/plugins/log.hpp"

namespace homvale::sync {

namespace {

constexpr std::string_view kStoppedText = "Synchronisation interrompue : Homvale se ferme.";

std::atomic<bool> g_stop{false};
std::mutex g_mutex;
std::condition_variable g_cv;
int g_running = 0;  // guarded by g_mutex

bool wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(g_mutex);
    return g_cv.wait_for(lock, limit, [] { return g_running == 0; });
}

}  // namespace

void request_pass_stop() { g_stop.store(true); }
bool pass_stop_requested() { return g_stop.load(std::memory_order_relaxed); }
void clear_pass_stop() {
    g_stop.store(false);
    http::abort_requests(false);
}

AppError pass_stopped_error() { return AppError::other(std::string(kStoppedText)); }
// A stop is recognised by kind and exact text, so an Other error with any other wording is never
// taken for one.
bool is_pass_stopped_error(const AppError& error) {
    return error.kind() == ErrorKind::Other && error.text() == kStoppedText;
}

RunningPass::RunningPass() {
    std::lock_guard lock(g_mutex);
    ++g_running;
}

RunningPass::~RunningPass() {
    {
        std::lock_guard lock(g_mutex);
        --g_running;
    }
    // The notify comes after the lock is released; wait_idle rechecks the count under the lock, so
    // no wakeup is lost.
    g_cv.notify_all();
}

bool stop_passes_for_exit(const state::StateDbHandle& db, std::chrono::milliseconds grace) {
    request_pass_stop();
    bool idle = wait_idle(grace);
    if (!idle) {
        // A step that outlasts the grace is a transfer or a request: cut it.
        http::abort_requests(true);
        idle = wait_idle(std::chrono::seconds(1));
    }
    if (!idle) log::logf(log::Level::Warn, log::kSync, "une passe de synchronisation ne s'est pas arrêtée à temps");
    if (db) {
        try {
            Status st = state::state_db_commit_pending(db);
            if (!st.ok())
                log::logf(log::Level::Warn, log::kSync, "enregistrement des lignes d'état : {}", st.error().message());
        } catch (const std::logic_error&) {
            // A poisoned connection has nothing left to commit.
        }
    }
    return idle;
}

}  // namespace homvale::sync
