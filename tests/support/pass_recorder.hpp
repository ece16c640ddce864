#pragma once
// The events of a sync pass, kept for assertions, with hooks that tests use to act between two
// steps of a pass (move a folder, write a file, change the pair).

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sync/events.hpp"

namespace homvale::testing {

// "kind /path" for an activity, as the tests compare them.
inline std::string activity_line(const sync::SyncActivity& a) {
    return std::string(sync::activity_kind_text(a.kind)) + " " + a.path;
}

class PassRecorder : public sync::SyncEvents {
public:
    void activity(sync::SyncActivity a) override {
        std::function<void(const sync::SyncActivity&)> hook;
        {
            std::lock_guard lock(mutex_);
            activities.push_back(activity_line(a));
            hook = on_activity;
        }
        if (hook) hook(a);
    }
    void progress(sync::SyncProgress p) override {
        std::function<void(const sync::SyncProgress&)> hook;
        {
            std::lock_guard lock(mutex_);
            progresses.push_back(p);
            hook = on_progress;
        }
        if (hook) hook(p);
    }

    std::vector<std::string> activities;
    std::vector<sync::SyncProgress> progresses;
    // Called on the pass's thread, after the event is recorded and outside the recorder's lock.
    std::function<void(const sync::SyncActivity&)> on_activity;
    std::function<void(const sync::SyncProgress&)> on_progress;

private:
    std::mutex mutex_;
};

}  // namespace homvale::testing
