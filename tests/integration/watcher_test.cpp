// The inotify watcher on real folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "support/temp_dir.hpp"
#include "sync/watcher.hpp"

namespace fs = std::filesystem;
using homvale::sync::WatchChange;
using homvale::sync::WatchNotification;
using namespace std::chrono_literals;

namespace {

class Recorder {
public:
    void operator()(const WatchNotification& n) {
        std::unique_lock lock(mutex_);
        gate_cv_.wait(lock, [this] { return !held_; });
        seen_.push_back(n);
        cv_.notify_all();
    }

    // Waits for a notification of `kind` whose last path is `path`; returns it and drops
    // everything seen up to it into `before`.
    std::optional<WatchNotification> wait_for(WatchChange kind, const fs::path& path,
                                              std::vector<WatchNotification>* before = nullptr,
                                              std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        std::optional<WatchNotification> found;
        cv_.wait_for(lock, timeout, [&] {
            for (std::size_t i = 0; i < seen_.size(); ++i) {
                if (seen_[i].kind == kind && !seen_[i].paths.empty() && seen_[i].paths.back() == path) {
                    found = seen_[i];
                    if (before) before->assign(seen_.begin(), seen_.begin() + static_cast<std::ptrdiff_t>(i));
                    seen_.erase(seen_.begin(), seen_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    bool saw_kind(WatchChange kind) {
        std::lock_guard lock(mutex_);
        for (const auto& n : seen_)
            if (n.kind == kind) return true;
        return false;
    }

    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        gate_cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_, gate_cv_;
    std::vector<WatchNotification> seen_;
    bool held_ = false;
};

class Watcher : public ::testing::Test {
protected:
    void start() {
        auto w = homvale::sync::watch_folder_tree(root(), [this](const WatchNotification& n) { rec(n); });
        ASSERT_TRUE(w.ok()) << w.error().message();
        watcher = std::move(*w);
    }
    void TearDown() override {
        rec.release();
        watcher.reset();
    }
    fs::path root() const { return dir.path() / "Coffre"; }

    // Makes a change that must be reported, waits for it and returns what came before it:
    // everything the watcher said about earlier actions.
    std::vector<WatchNotification> settle() {
        fs::path mark = root() / fmt_mark();
        homvale::testing::write_file(mark, "");
        std::vector<WatchNotification> before;
        EXPECT_TRUE(rec.wait_for(WatchChange::Create, mark, &before)) << "no event for the marker";
        return before;
    }
    std::string fmt_mark() { return "mark-" + std::to_string(++marks_); }

    homvale::testing::TempDir dir;
    Recorder rec;
    std::unique_ptr<homvale::sync::FolderWatcher> watcher;
    int marks_ = 0;

    void SetUp() override { fs::create_directories(root()); }
};

TEST_F(Watcher, ReportsCreateWriteRenameAndDelete) {
    start();
    fs::path a = root() / "a.txt";
    fs::path b = root() / "b.txt";
    homvale::testing::write_file(a, "");
    ASSERT_TRUE(rec.wait_for(WatchChange::Create, a));
    {
        std::ofstream(a, std::ios::app) << "more";
    }
    ASSERT_TRUE(rec.wait_for(WatchChange::Data, a));
    fs::rename(a, b);
    auto moved = rec.wait_for(WatchChange::Name, b);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->paths, (std::vector<fs::path>{a, b}));
    fs::remove(b);
    EXPECT_TRUE(rec.wait_for(WatchChange::Remove, b));
}

TEST_F(Watcher, WatchesFoldersThatAppearAndFoldersThatWereThere) {
    fs::create_directories(root() / "old" / "deep");
    start();
    homvale::testing::write_file(root() / "old" / "deep" / "x.txt", "x");
    EXPECT_TRUE(rec.wait_for(WatchChange::Create, root() / "old" / "deep" / "x.txt"));

    fs::path sub = root() / "nouveau";
    fs::create_directory(sub);
    ASSERT_TRUE(rec.wait_for(WatchChange::Create, sub));
    homvale::testing::write_file(sub / "f.txt", "f");
    EXPECT_TRUE(rec.wait_for(WatchChange::Create, sub / "f.txt"));

    // A tree moved in from outside is watched whole.
    fs::path outside = dir.path() / "ailleurs";
    fs::create_directories(outside / "in");
    fs::rename(outside, root() / "arrive");
    ASSERT_TRUE(rec.wait_for(WatchChange::Name, root() / "arrive"));
    homvale::testing::write_file(root() / "arrive" / "in" / "g.txt", "g");
    EXPECT_TRUE(rec.wait_for(WatchChange::Create, root() / "arrive" / "in" / "g.txt"));
}

TEST_F(Watcher, PermissionChangeAloneIsOnlyMetadata) {
    fs::path f = root() / "f.txt";
    homvale::testing::write_file(f, "f");
    start();
    ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
    auto before = settle();
    ASSERT_FALSE(before.empty());
    for (const auto& n : before) EXPECT_EQ(n.kind, WatchChange::Metadata);
}

TEST_F(Watcher, FolderMovedOutIsDroppedAndFolderMovedInsideFollowsItsName) {
    fs::create_directories(root() / "parti" / "sous");
    fs::create_directories(root() / "reste");
    start();

    fs::path away = dir.path() / "dehors";
    fs::rename(root() / "parti", away);
    ASSERT_TRUE(rec.wait_for(WatchChange::Name, root() / "parti"));
    homvale::testing::write_file(away / "x.txt", "x");
    homvale::testing::write_file(away / "sous" / "y.txt", "y");
    EXPECT_TRUE(settle().empty()) << "a folder outside the tree still reports";

    fs::rename(root() / "reste", root() / "renomme");
    ASSERT_TRUE(rec.wait_for(WatchChange::Name, root() / "renomme"));
    homvale::testing::write_file(root() / "renomme" / "z.txt", "z");
    EXPECT_TRUE(rec.wait_for(WatchChange::Create, root() / "renomme" / "z.txt"));
}

TEST_F(Watcher, LostEventsAskForARescan) {
    long max_events = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_events;
    if (max_events <= 0 || max_events > 200000) GTEST_SKIP() << "queue limit " << max_events;
    start();
    rec.hold();  // the watching thread stops reading after its first notification
    fs::path f = root() / "f";
    for (long i = 0; i <= max_events + 5000; ++i) {
        int fd = ::open(f.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
        ::unlink(f.c_str());
    }
    rec.release();
    EXPECT_TRUE(rec.wait_for(WatchChange::Rescan, root(), nullptr, 20s));
}

TEST(WatcherStart, FailsOnAMissingFolder) {
    homvale::testing::TempDir dir;
    auto w = homvale::sync::watch_folder_tree(dir.path() / "absent", [](const WatchNotification&) {});
    ASSERT_FALSE(w.ok());
    EXPECT_FALSE(w.error().text().empty());
}

}  // namespace
