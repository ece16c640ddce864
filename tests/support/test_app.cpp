/*
 * Records what code under test does to its application handle, with each list guarded by mutex_,
 * and runs spawned tasks on their own threads. running_ counts live tasks, and cv_ wakes wait_idle
 * when that count drops. The destructor joins every thread spawned so far.
 */
#include "support/test_app.hpp"

namespace homvale::testing {

TestApp::~TestApp() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // Threads are joined outside the lock because each finishing task takes mutex_ to lower
        // running_.
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
}

void TestApp::emit(std::string_view event, std::string payload_json) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload_json)});
}

void TestApp::spawn(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    // Counted before the thread starts, so a wait_idle right after spawn already waits for this
    // task.
    ++running_;
    threads_.emplace_back([this, task = std::move(task)] {
        try {
            task();
        } catch (...) {
        }
        std::lock_guard l(mutex_);
        --running_;
        cv_.notify_all();
    });
}

Status TestApp::notify(const shell::Notification& n) {
    std::lock_guard lock(mutex_);
    notifications_.push_back(n);
    return {};
}

Status TestApp::open(const std::string& path_or_url) {
    std::lock_guard lock(mutex_);
    // A failing open is not recorded in opened_.
    if (open_failure) return *open_failure;
    opened_.push_back(path_or_url);
    return {};
}

void TestApp::exit(int code) {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
}

std::vector<TestApp::Event> TestApp::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<TestApp::Event> TestApp::events_named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_)
        if (e.name == name) out.push_back(e);
    return out;
}

std::vector<shell::Notification> TestApp::notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
}

std::vector<std::string> TestApp::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

std::optional<int> TestApp::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

// exit_code_ is left as it was.
void TestApp::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    notifications_.clear();
    opened_.clear();
}

void TestApp::wait_idle() {
    std::unique_lock lock(mutex_);
    // A task spawned by a running task raises running_ before its parent ends, so the wait covers
    // it too.
    cv_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace homvale::testing
