/*
 * Replaces fsync for the whole test program. watch_fsync stores a callback under a mutex. Each
 * fsync copies it under the lock, calls it unlocked, then makes the system call directly.
 */
#include "support/fsync_watch.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

namespace homvale::testing {

namespace {

std::mutex g_mutex;
std::function<void(int)> g_watcher;  // guarded by g_mutex

}  // namespace

void watch_fsync(std::function<void(int fd)> watcher) {
    std::lock_guard lock(g_mutex);
    g_watcher = std::move(watcher);
}

}  // namespace homvale::testing

extern "C" int fsync(int fd) {
    std::function<void(int)> w;
    {
        std::lock_guard lock(homvale::testing::g_mutex);
        w = homvale::testing::g_watcher;
    }
    // Calling outside the lock lets a watcher itself call watch_fsync.
    if (w) w(fd);
    // The raw system call avoids calling this fsync again.
    return static_cast<int>(::syscall(SYS_fsync, fd));
}
