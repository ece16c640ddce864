#pragma once
// An in-process application handle for tests: records events, notifications, opens and exit
// requests; runs spawned tasks on threads that it joins when it goes.

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/app_handle.hpp"

namespace homvale::testing {

class TestApp : public shell::AppHandle {
public:
    struct Event {
        std::string name;
        std::string payload;
    };

    ~TestApp() override;

    void emit(std::string_view event, std::string payload_json) override;
    shell::StateStore& state() override { return store_; }
    void spawn(std::function<void()> task) override;
    void spawn_blocking(std::function<void()> job) override { spawn(std::move(job)); }
    // Tests have no main loop: runs at once on the caller's thread.
    void run_on_main(std::function<void()> fn) override { fn(); }
    Status notify(const shell::Notification& n) override;
    Status open(const std::string& path_or_url) override;
    void exit(int code) override;

    std::vector<Event> events() const;
    std::vector<Event> events_named(std::string_view name) const;
    std::vector<shell::Notification> notifications() const;
    std::vector<std::string> opened() const;
    std::optional<int> exit_code() const;
    void clear();

    // Waits until every task spawned so far has ended.
    void wait_idle();

    // Makes open() fail with this error.
    std::optional<AppError> open_failure;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    shell::StateStore store_;
    std::vector<Event> events_;
    std::vector<shell::Notification> notifications_;
    std::vector<std::string> opened_;
    std::optional<int> exit_code_;
    std::vector<std::thread> threads_;
    int running_ = 0;
};

}  // namespace homvale::testing
