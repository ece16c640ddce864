// The inotify watcher on real folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "app/app_state.hpp"
#include "config/settings.hpp"
#include "shell/plugins/log.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "sync/watcher.hpp"

namespace fs = std::filesystem;
using homvale::sync::WatchChange;
using homvale::sync::WatchNotification;
using namespace std::chrono_literals;

namespace {

class Recorder {
public:
    // Runs on the watcher's thread. While `held_` is set it blocks here, so that thread stops
    // taking events until `release()`. After that it appends the notification and wakes any
    // `wait_for`.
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
        // The predicate rescans all of `seen_` on each wake-up, and the earliest match wins. The
        // match and everything before it are consumed, while later notifications stay for the next
        // wait. Example: with seen = [Create a, Data a, Create mark, Data b], waiting for Create
        // mark fills `before` with [Create a, Data a] and leaves [Data b].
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
        // On timeout `found` stays empty and `seen_` is left as it was, so a later wait can still
        // find earlier notifications.
        return found;
    }

    // Only looks: unlike `wait_for`, it consumes nothing.
    bool saw_kind(WatchChange kind) {
        std::lock_guard lock(mutex_);
        for (const auto& n : seen_)
            if (n.kind == kind) return true;
        return false;
    }

    // Takes effect at the next notification, which then waits in `operator()` on `gate_cv_`.
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        // Wakes a callback blocked in `operator()`, so the watching thread resumes reading.
        gate_cv_.notify_all();
    }

private:
    // Guards `seen_` and `held_`. `cv_` signals a new notification to `wait_for`, and `gate_cv_`
    // signals the end of a hold.
    std::mutex mutex_;
    std::condition_variable cv_, gate_cv_;
    std::vector<WatchNotification> seen_;
    bool held_ = false;
};

// Each test gets a fresh temporary folder with a "Coffre" root. Watching only starts when the test
// calls `start()`, so a test can first lay out folders that must be found by the initial walk.
class Watcher : public ::testing::Test {
protected:
    void start() {
        // The callback forwards into `rec`, so `rec` has to exist for as long as the watcher can
        // call it.
        auto w = homvale::sync::watch_folder_tree(root(), [this](const WatchNotification& n) { rec(n); });
        // `ASSERT_TRUE` returns from `start()` on failure, which leaves `watcher` null.
        ASSERT_TRUE(w.ok()) << w.error().message();
        watcher = std::move(*w);
    }
    void TearDown() override {
        // Releases the gate before dropping the watcher, so a callback still held by a test such
        // as the lost-events one is let go instead of waiting on `gate_cv_`.
        rec.release();
        watcher.reset();
    }
    fs::path root() const { return dir.path() / "Coffre"; }

    // Makes a change that must be reported, waits for it and returns what came before it:
    // everything the watcher said about earlier actions.
    std::vector<WatchNotification> settle() {
        // Marker names never repeat ("mark-1", "mark-2", …), so the wait cannot match an earlier
        // marker. Whatever precedes its Create is taken as everything the earlier actions
        // produced, which relies on the watcher reporting in order.
        fs::path mark = root() / fmt_mark();
        homvale::testing::write_file(mark, "");
        std::vector<WatchNotification> before;
        EXPECT_TRUE(rec.wait_for(WatchChange::Create, mark, &before)) << "no event for the marker";
        return before;
    }
    // Pre-increment, so the first marker is "mark-1".
    std::string fmt_mark() { return "mark-" + std::to_string(++marks_); }

    homvale::testing::TempDir dir;
    Recorder rec;
    std::unique_ptr<homvale::sync::FolderWatcher> watcher;
    int marks_ = 0;

    void SetUp() override { fs::create_directories(root()); }
};

TEST_F(Watcher, ReportsCreateWriteRenameAndDelete) {
    // Started on an empty root, so every notification comes from the steps below.
    start();
    fs::path a = root() / "a.txt";
    fs::path b = root() / "b.txt";
    homvale::testing::write_file(a, "");
    ASSERT_TRUE(rec.wait_for(WatchChange::Create, a));
    {
        // The stream is a temporary closed at the end of the statement, so the appended bytes
        // reach the file before the wait for Data.
        std::ofstream(a, std::ios::app) << "more";
    }
    ASSERT_TRUE(rec.wait_for(WatchChange::Data, a));
    fs::rename(a, b);
    auto moved = rec.wait_for(WatchChange::Name, b);
    ASSERT_TRUE(moved);
    // A Name notification carries the old path and then the new one. `wait_for` matched on the
    // last, the new path.
    EXPECT_EQ(moved->paths, (std::vector<fs::path>{a, b}));
    fs::remove(b);
    EXPECT_TRUE(rec.wait_for(WatchChange::Remove, b));
}

TEST_F(Watcher, WatchesFoldersThatAppearAndFoldersThatWereThere) {
    // Created before `start()`, so this checks that the initial walk adds existing nested folders.
    fs::create_directories(root() / "old" / "deep");
    start();
    homvale::testing::write_file(root() / "old" / "deep" / "x.txt", "x");
    EXPECT_TRUE(rec.wait_for(WatchChange::Create, root() / "old" / "deep" / "x.txt"));

    fs::path sub = root() / "nouveau";
    fs::create_directory(sub);
    // Waits for the folder's own Create before writing into it, so the file is made only after the
    // watcher has seen the new folder.
    ASSERT_TRUE(rec.wait_for(WatchChange::Create, sub));
    homvale::testing::write_file(sub / "f.txt", "f");
    EXPECT_TRUE(rec.wait_for(WatchChange::Create, sub / "f.txt"));

    // A tree moved in from outside is watched whole.
    fs::path outside = dir.path() / "ailleurs";
    fs::create_directories(outside / "in");
    // The source lies in the same temporary folder but outside the root, so this is a plain
    // rename. Its inner folder must be watched although no Create was seen for it.
    fs::rename(outside, root() / "arrive");
    ASSERT_TRUE(rec.wait_for(WatchChange::Name, root() / "arrive"));
    homvale::testing::write_file(root() / "arrive" / "in" / "g.txt", "g");
    EXPECT_TRUE(rec.wait_for(WatchChange::Create, root() / "arrive" / "in" / "g.txt"));
}

TEST_F(Watcher, PermissionChangeAloneIsOnlyMetadata) {
    fs::path f = root() / "f.txt";
    homvale::testing::write_file(f, "f");
    // The file exists before watching starts, so its creation is never reported. The chmod is then
    // the only change before the marker.
    start();
    ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
    auto before = settle();
    // The chmod must produce something, and everything it produced must be Metadata only.
    ASSERT_FALSE(before.empty());
    for (const auto& n : before) EXPECT_EQ(n.kind, WatchChange::Metadata);
}

TEST_F(Watcher, FolderMovedOutIsDroppedAndFolderMovedInsideFollowsItsName) {
    fs::create_directories(root() / "parti" / "sous");
    fs::create_directories(root() / "reste");
    start();

    fs::path away = dir.path() / "dehors";
    // The folder leaves the tree. Writes into it and into its subfolder afterwards must not appear
    // before the next marker.
    fs::rename(root() / "parti", away);
    ASSERT_TRUE(rec.wait_for(WatchChange::Name, root() / "parti"));
    homvale::testing::write_file(away / "x.txt", "x");
    homvale::testing::write_file(away / "sous" / "y.txt", "y");
    EXPECT_TRUE(settle().empty()) << "a folder outside the tree still reports";

    // Renamed within the tree: the watch must follow the new name, so a file created under
    // "renomme" is reported with that path.
    fs::rename(root() / "reste", root() / "renomme");
    ASSERT_TRUE(rec.wait_for(WatchChange::Name, root() / "renomme"));
    homvale::testing::write_file(root() / "renomme" / "z.txt", "z");
    EXPECT_TRUE(rec.wait_for(WatchChange::Create, root() / "renomme" / "z.txt"));
}

TEST_F(Watcher, LostEventsAskForARescan) {
    long max_events = 0;
    // Reads the kernel's limit on queued inotify events. The test skips when the limit cannot be
    // read, or when it is so large that flooding it would take too long.
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_events;
    if (max_events <= 0 || max_events > 200000) GTEST_SKIP() << "queue limit " << max_events;
    start();
    // Once the watching thread blocks in the callback, the kernel queue fills with no reader.
    rec.hold();  // the watching thread stops reading after its first notification
    fs::path f = root() / "f";
    // Runs max_events + 5001 iterations. Each one creates and deletes the file, giving at least
    // one event per step, so the queue overflows.
    for (long i = 0; i <= max_events + 5000; ++i) {
        int fd = ::open(f.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
        ::unlink(f.c_str());
    }
    rec.release();
    // Releasing lets the backlog drain. The overflow must surface as a Rescan of the root, and the
    // long timeout covers the backlog read first.
    EXPECT_TRUE(rec.wait_for(WatchChange::Rescan, root(), nullptr, 20s));
}

TEST_F(Watcher, OnlyRealChangesOfSynchronisedNamesConcernTheSync) {
    fs::path plain = root() / "rapport.txt";
    homvale::testing::write_file(plain, "r");
    // Made before watching starts. The folder's name is ignored, but it is used below to show that
    // files inside it are not.
    fs::create_directories(root() / ".TemporaryItems");
    start();
    // Ignored names, whatever is done to them, and a permission change alone.
    for (const char* name : {".DS_Store", "DESKTOP.INI", "~$rapport.docx", "._photo.jpg", ".~lock.tableur.ods#",
                             ".homvale-owner", "avis.pdf.homvale-part"}) {
        homvale::testing::write_file(root() / name, "x");
        fs::rename(root() / name, root() / (std::string(name) + ".homvale-part"));
        fs::remove(root() / (std::string(name) + ".homvale-part"));
    }
    ASSERT_EQ(::chmod(plain.c_str(), 0600), 0);
    auto before = settle();
    // Seven names with three actions each, plus the chmod, give the notifications checked here.
    // All of them must be judged irrelevant to the sync.
    ASSERT_GE(before.size(), 15u);
    for (const auto& n : before)
        EXPECT_FALSE(homvale::sync::watch_event_concerns_sync(n)) << n.paths.back() << " " << int(n.kind);

    // A file inside a folder with an ignored name is synchronised all the same; so is a rename
    // of a partial download to its real name.
    homvale::testing::write_file(root() / ".TemporaryItems" / "note.txt", "n");
    // An ignored folder name does not hide the files inside it.
    auto inside = rec.wait_for(WatchChange::Create, root() / ".TemporaryItems" / "note.txt");
    ASSERT_TRUE(inside);
    EXPECT_TRUE(homvale::sync::watch_event_concerns_sync(*inside));
    homvale::testing::write_file(root() / "b.txt.homvale-part", "b");
    // A rename from an ignored name to a real one concerns the sync because its last path has a
    // synchronised name.
    fs::rename(root() / "b.txt.homvale-part", root() / "b.txt");
    auto renamed = rec.wait_for(WatchChange::Name, root() / "b.txt");
    ASSERT_TRUE(renamed);
    EXPECT_TRUE(homvale::sync::watch_event_concerns_sync(*renamed));
    // The chmod right after the rename does not stop the rename itself from counting.
    fs::rename(root() / "b.txt", root() / "c.txt");
    ASSERT_EQ(::chmod((root() / "c.txt").c_str(), 0644), 0);
    auto after_rename = rec.wait_for(WatchChange::Name, root() / "c.txt");
    ASSERT_TRUE(after_rename);
    EXPECT_TRUE(homvale::sync::watch_event_concerns_sync(*after_rename));
}

// Checks the predicate on hand-made notifications, with no watcher involved.
TEST(WatchEvent, KindsAndNamesThatConcernTheSync) {
    using homvale::sync::watch_event_concerns_sync;
    struct Case {
        WatchChange kind;
        std::vector<fs::path> paths;
        bool concerns;
    } cases[] = {
        {WatchChange::Create, {"/r/a.txt"}, true},
        {WatchChange::Remove, {"/r/a.txt"}, true},
        {WatchChange::Data, {"/r/a.txt"}, true},
        {WatchChange::Name, {"/r/.DS_Store", "/r/a.txt"}, true},
        {WatchChange::Name, {"/r/a.txt", "/r/Thumbs.db"}, true},
        {WatchChange::Name, {"/r/x.homvale-part", "/r/.homvale-tmp"}, false},
        {WatchChange::Metadata, {"/r/a.txt"}, false},
        {WatchChange::Access, {"/r/a.txt"}, false},
        {WatchChange::Any, {"/r/a.txt"}, false},
        {WatchChange::Other, {"/r/a.txt"}, false},
        {WatchChange::Create, {"/r/dir/"}, false},  // no last component
        {WatchChange::Create, {"/r/\xff\xfe.txt"}, true},
        {WatchChange::Create, {"/r/._\xff"}, false},
        {WatchChange::Rescan, {"/r"}, true},
    };
    // Each case builds a notification from its kind and paths and compares the predicate's answer.
    for (const auto& c : cases)
        EXPECT_EQ(watch_event_concerns_sync({c.kind, c.paths}), c.concerns)
            << int(c.kind) << " " << c.paths.front();
}

// The watcher slot of the application state.
class WatcherSlot : public ::testing::Test {
protected:
    // Logging goes only to a file in the temporary folder, so `log_text` sees exactly what the
    // watcher slot wrote.
    void SetUp() override {
        homvale::log::LogSettings ls;
        ls.to_stdout = false;
        ls.directory = dir.path() / "logs";
        ASSERT_TRUE(homvale::log::init(ls).ok());
        // A state with default settings, registered with the test app so that `start_watcher(app)`
        // can reach it.
        state = std::make_shared<homvale::app::AppState>(homvale::config::settings_default(), nullptr);
        app.state().manage(state);
    }
    void TearDown() override { homvale::log::shutdown(); }

    void set_root(std::optional<fs::path> root) {
        // The settings lock is held only for the duration of this function, so it is released
        // before `start_watcher` reads the settings.
        auto s = homvale::app::expect_state_lock(state->settings);
        s->sync_root = std::move(root);
    }
    // An empty slot means no watcher is running.
    bool has_watcher() { return *homvale::app::expect_state_lock(state->folder_watcher) != nullptr; }
    std::string log_text() { return homvale::testing::read_file(dir.path() / "logs" / "homvale.log"); }

    bool wait_dirty() {
        // Polls every 10 ms, 3000 times, so it gives up after about 30 seconds.
        for (int i = 0; i < 3000; ++i) {
            if (state->dirty.load()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    homvale::testing::TempDir dir;
    homvale::testing::TestApp app;
    std::shared_ptr<homvale::app::AppState> state;
};

TEST_F(WatcherSlot, WatchesTheLocalFolderAndFollowsItsChange) {
    fs::path a = dir.path() / "A", b = dir.path() / "B";
    fs::create_directories(a / "sous");
    fs::create_directories(b);
    set_root(a);
    // The change is made under a subfolder, so the watch has to cover the whole tree.
    homvale::sync::start_watcher(app);
    ASSERT_TRUE(has_watcher());
    homvale::testing::write_file(a / "sous" / "n.txt", "n");
    EXPECT_TRUE(wait_dirty());

    set_root(b);
    // Calling again after the root changed replaces the watcher with one on B.
    homvale::sync::start_watcher(app);
    // Cleared after the switch, so the next dirty flag can only come from the write in B.
    state->dirty = false;
    homvale::testing::write_file(b / "n.txt", "n");
    EXPECT_TRUE(wait_dirty());
    // Neither switching roots nor, below, clearing the root writes to the log.
    EXPECT_EQ(log_text(), "");

    set_root(std::nullopt);
    // With no root set, the slot is emptied rather than kept.
    homvale::sync::start_watcher(app);
    EXPECT_FALSE(has_watcher());
    EXPECT_EQ(log_text(), "");
}

TEST_F(WatcherSlot, AMissingFolderLogsTheWarnLineAndLeavesTheSlotEmpty) {
    fs::path a = dir.path() / "A";
    fs::create_directories(a);
    set_root(a);
    homvale::sync::start_watcher(app);
    ASSERT_TRUE(has_watcher());

    fs::path gone = dir.path() / "disque-debranche";
    set_root(gone);
    // The previous watcher on A is dropped, not kept. The slot stays empty and one warning names
    // the path and the system error.
    homvale::sync::start_watcher(app);
    EXPECT_FALSE(has_watcher());
    std::string line = log_text();
    EXPECT_NE(line.find("[homvale_desktop_lib::sync::watcher][WARN] dossier local non surveillé (surveillance de " +
                        gone.string() + " : No such file or directory) — repli sur le sondage"),
              std::string::npos)
        << line;
}

TEST(WatcherStart, FailsOnAMissingFolder) {
    homvale::testing::TempDir dir;
    // Starting on a folder that does not exist fails, and the error carries text.
    auto w = homvale::sync::watch_folder_tree(dir.path() / "absent", [](const WatchNotification&) {});
    ASSERT_FALSE(w.ok());
    EXPECT_FALSE(w.error().text().empty());
}

}  // namespace
