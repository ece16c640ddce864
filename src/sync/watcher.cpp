#include "sync/watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "shell/plugins/log.hpp"
#include "sync/local_tree.hpp"
#include "sync/paths.hpp"

namespace homvale::sync {

namespace fs = std::filesystem;

namespace {

// IN_CLOSE_WRITE is left out: a write already gives IN_MODIFY, and a close alone changes nothing.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;

bool is_under(const fs::path& p, const fs::path& dir) {
    const auto& s = p.native();
    const auto& d = dir.native();
    return s == d || (s.size() > d.size() && s.compare(0, d.size(), d) == 0 && s[d.size()] == '/');
}

// inotify reports its watch limit as ENOSPC, whose usual text ("No space left on device") misleads.
std::string errno_text(int err) {
    if (err == ENOSPC) return "limite des surveillances inotify atteinte (fs.inotify.max_user_watches)";
    return std::generic_category().message(err);
}

// Everything the watching thread touches; shared so that the thread may outlive the handle
// when the handle is dropped from inside the callback.
struct Core {
    int fd = -1;
    int wake = -1;
    fs::path root;
    WatchCallback on_change;
    std::unordered_map<int, fs::path> dirs;  // watch descriptor → absolute folder
    std::atomic<bool> stop{false};
    bool limit_warned = false;

    ~Core() {
        if (fd >= 0) ::close(fd);
        if (wake >= 0) ::close(wake);
    }

    // One watch on `dir`; 0 on success, else the errno value.
    int add_one(const fs::path& dir, bool follow) {
        std::uint32_t mask = kWatchMask | (follow ? 0u : static_cast<std::uint32_t>(IN_DONT_FOLLOW));
        int wd = ::inotify_add_watch(fd, dir.c_str(), mask);
        if (wd < 0) return errno;
        dirs[wd] = dir;
        return 0;
    }

    // Watches `dir` and every folder below it. The folder is watched before it is listed, so a
    // subfolder created meanwhile is seen either by the listing or by an event. Folders that
    // vanish or cannot be read are passed over; the watch limit is returned as an error.
    int add_tree(const fs::path& dir, bool follow_top) {
        int err = add_one(dir, follow_top);
        if (err != 0) return err;
        std::error_code ec;
        fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code sec;
            if (it->symlink_status(sec).type() != fs::file_type::directory) continue;
            int e = add_one(it->path(), false);
            if (e == ENOSPC || e == ENOMEM) return e;
        }
        return 0;
    }

    // While running, a folder that cannot be watched costs only reactivity: say it once.
    void add_tree_running(const fs::path& dir) {
        int err = add_tree(dir, false);
        if ((err == ENOSPC || err == ENOMEM) && !limit_warned) {
            limit_warned = true;
            log::logf(log::Level::Warn, log::kWatcher, "dossier local non surveillé ({}) — repli sur le sondage",
                      fmt::format("surveillance de {} : {}", dir.string(), errno_text(err)));
        }
    }

    void drop_tree(const fs::path& dir) {
        for (auto it = dirs.begin(); it != dirs.end();) {
            if (is_under(it->second, dir)) {
                ::inotify_rm_watch(fd, it->first);
                it = dirs.erase(it);
            } else {
                ++it;
            }
        }
    }

    void rename_tree(const fs::path& from, const fs::path& to) {
        for (auto& [wd, p] : dirs) {
            if (!is_under(p, from)) continue;
            p = p == from ? to : to / p.native().substr(from.native().size() + 1);
        }
    }

    void deliver(const WatchNotification& n) {
        try {
            on_change(n);
        } catch (const std::exception& e) {
            log::logf(log::Level::Error, log::kWatcher, "{}", e.what());
        } catch (...) {
        }
    }

    struct PendingMove {
        std::size_t index;  // of its notification in the batch
        fs::path from;
        bool is_dir;
    };

    void handle_batch(const char* buf, ssize_t len) {
        std::vector<WatchNotification> out;
        std::unordered_map<std::uint32_t, PendingMove> moves;
        for (ssize_t off = 0; off < len;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);

            if (ev->mask & IN_Q_OVERFLOW) {
                // Folders created during the loss are unknown: watch the tree again.
                add_tree_running(root);
                out.push_back({WatchChange::Rescan, {root}});
                continue;
            }
            auto dir_it = dirs.find(ev->wd);
            if (ev->mask & IN_IGNORED) {
                if (dir_it != dirs.end()) dirs.erase(dir_it);
                continue;
            }
            if (dir_it == dirs.end()) continue;  // a watch dropped a moment ago
            const fs::path dir = dir_it->second;

            if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                // Subfolders are reported by their parent; only the root itself matters here.
                if (dir == root) {
                    bool moved = (ev->mask & IN_MOVE_SELF) != 0;
                    if (moved) drop_tree(root);  // its events no longer concern the folder
                    out.push_back({moved ? WatchChange::Name : WatchChange::Remove, {root}});
                }
                continue;
            }
            if (ev->len == 0) continue;
            fs::path path = dir / std::string(ev->name);  // name is NUL-padded
            bool is_dir = (ev->mask & IN_ISDIR) != 0;

            if (ev->mask & IN_CREATE) {
                out.push_back({WatchChange::Create, {path}});
                if (is_dir) add_tree_running(path);
            } else if (ev->mask & IN_DELETE) {
                out.push_back({WatchChange::Remove, {path}});
            } else if (ev->mask & IN_MODIFY) {
                out.push_back({WatchChange::Data, {path}});
            } else if (ev->mask & IN_ATTRIB) {
                out.push_back({WatchChange::Metadata, {path}});
            } else if (ev->mask & IN_MOVED_FROM) {
                moves[ev->cookie] = {out.size(), path, is_dir};
                out.push_back({WatchChange::Name, {path}});
            } else if (ev->mask & IN_MOVED_TO) {
                auto m = moves.find(ev->cookie);
                if (m != moves.end()) {
                    out[m->second.index].paths.push_back(path);
                    if (m->second.is_dir) rename_tree(m->second.from, path);
                    moves.erase(m);
                } else {
                    out.push_back({WatchChange::Name, {path}});
                    if (is_dir) add_tree_running(path);
                }
            }
        }
        // A folder moved away without arriving anywhere below the root left the tree. Should
        // the pair have been split across two reads, the arrival re-adds the folder.
        for (const auto& [cookie, m] : moves)
            if (m.is_dir) drop_tree(m.from);
        for (const auto& n : out) deliver(n);
    }

    void run() {
        alignas(inotify_event) char buf[64 * 1024];
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        while (!stop.load()) {
            int r = ::poll(fds, 2, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (stop.load() || (fds[1].revents & POLLIN)) return;
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
            if (!(fds[0].revents & POLLIN)) continue;
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return;
            }
            handle_batch(buf, n);
        }
    }
};

class InotifyWatcher final : public FolderWatcher {
public:
    explicit InotifyWatcher(std::shared_ptr<Core> core) : core_(std::move(core)) {
        thread_ = std::thread([c = core_] { c->run(); });
    }

    ~InotifyWatcher() override {
        core_->stop.store(true);
        std::uint64_t one = 1;
        [[maybe_unused]] auto w = ::write(core_->wake, &one, sizeof one);
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();  // dropped from its own callback
        else thread_.join();
    }

private:
    std::shared_ptr<Core> core_;
    std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<FolderWatcher>> watch_folder_tree(const fs::path& root, WatchCallback on_change) {
    auto core = std::make_shared<Core>();
    core->root = root;
    core->on_change = std::move(on_change);
    core->fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (core->fd < 0) return AppError::other(errno_text(errno));
    core->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (core->wake < 0) return AppError::other(errno_text(errno));

    if (int err = core->add_tree(root, true); err != 0) return AppError::other(errno_text(err));
    return std::unique_ptr<FolderWatcher>(std::make_unique<InotifyWatcher>(std::move(core)));
}

bool watch_event_concerns_sync(const WatchNotification& notification) {
    switch (notification.kind) {
        case WatchChange::Any:
        case WatchChange::Access:
        case WatchChange::Other:
        case WatchChange::Metadata:
            return false;
        case WatchChange::Rescan:
            // Dropped events may hide any change: a full pass re-reads everything.
            return true;
        case WatchChange::Create:
        case WatchChange::Remove:
        case WatchChange::Data:
        case WatchChange::Name:
            break;
    }
    for (const auto& path : notification.paths) {
        if (!path.has_filename()) continue;
        if (!is_ignored_name(lossy_utf8(path.filename().native()))) return true;
    }
    return false;
}

void on_watch_event(shell::AppHandle& app, const WatchNotification& notification) {
    if (!watch_event_concerns_sync(notification)) return;
    app::app_state(app)->dirty.exchange(true);
}

void start_watcher(shell::AppHandle& app) {
    auto state = app::app_state(app);
    std::optional<fs::path> root = app::settings_snapshot(*state).sync_root;

    auto slot = app::expect_state_lock(state->folder_watcher);
    if (!root) {
        slot->reset();
        return;
    }
    // The handle outlives every watcher: the shell keeps it for the program's life.
    shell::AppHandle* handle = &app;
    auto started = watch_folder_tree(*root, [handle](const WatchNotification& n) { on_watch_event(*handle, n); });
    if (!started) {
        AppError err = AppError::other(fmt::format("surveillance de {} : {}", root->string(), started.error().message()));
        log::logf(log::Level::Warn, log::kWatcher, "dossier local non surveillé ({}) — repli sur le sondage",
                  err.message());
        slot->reset();
        return;
    }
    // The previous watcher stops only now, after the new one has started.
    *slot = std::move(*started);
}

}  // namespace homvale::sync
