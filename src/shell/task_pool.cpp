/*
 * Runs posted callables on a fixed set of worker threads that share one first-in, first-out queue
 * guarded by `mutex_`. `post` appends under the lock and wakes one worker; each worker pops the
 * front and runs it outside the lock, so tasks may overlap when there are several threads. The
 * destructor sets `stopping_`, wakes every worker and joins them; a worker leaves only once the
 * queue is empty, so tasks queued before destruction still run.
 */
#include "shell/task_pool.hpp"

#include <exception>

#include "shell/plugins/log.hpp"

namespace homvale::shell {

TaskPool::TaskPool(std::size_t threads) {
    // A pool of zero threads would never run a posted task, so at least one worker is started.
    if (threads == 0) threads = 1;
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
}

void TaskPool::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    cv_.notify_one();
}

void TaskPool::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Reached with an empty queue only when `stopping_` is set; a non-empty queue is
            // drained first, even while stopping.
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // A task that throws has met a programming error; it ends alone, the pool goes on.
        try {
            task();
        } catch (const std::exception& e) {
            log::error(log::kShell, e.what());
        } catch (...) {
            log::error(log::kShell, "tâche interrompue");
        }
    }
}

}  // namespace homvale::shell
