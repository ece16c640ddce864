#pragma once
// A stand-in of the freedesktop notification service on the test's session bus. It records
// every notice it is sent. Tests running at the same time on one bus queue for the service's
// name, so each one sees only its own notices.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace homvale::testing {

class NotificationService {
public:
    struct Notice {
        std::string app_name;
        std::string title;  // "summary" on the wire
        std::string body;
        long sender_pid = 0;  // the client's "sender-pid" hint, 0 without one
    };

    // Blocks until the service owns its name on the session bus (throws when it cannot).
    explicit NotificationService(std::vector<std::string> capabilities = {"body"});
    ~NotificationService();
    NotificationService(const NotificationService&) = delete;
    NotificationService& operator=(const NotificationService&) = delete;

    // The notices sent by process `pid` (by default this one): other tests' programs may share the bus.
    std::vector<Notice> notices(long pid = 0) const;
    // Waits until at least `count` notices have come from `pid`; returns whether they did.
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5), long pid = 0) const;

    struct Impl;

private:
    Impl* impl_;
};

}  // namespace homvale::testing
