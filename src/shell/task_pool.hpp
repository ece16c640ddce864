#pragma once
// The shell's run time: a pool of worker threads for spawned tasks, and one serial thread on
// which the application's at-once commands run in arrival order, off the window's thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace homvale::shell {

class TaskPool {
public:
    explicit TaskPool(std::size_t threads);
    ~TaskPool();  // finishes queued tasks, then joins
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void post(std::function<void()> task);

private:
    void work();
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace homvale::shell
