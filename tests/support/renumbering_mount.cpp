/*
 * Mounts a folder again through a Python FUSE script run in a child process, then polls until the
 * target becomes a mount point. Each failure is kept as a reason in why_not_ rather than thrown,
 * so tests can skip. The destructor unmounts when mounted and reaps the child. forget_nodes asks
 * the kernel to drop cached dentries and inodes.
 */
#include "support/renumbering_mount.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "support/mount_tools.hpp"

namespace homvale::testing {

RenumberingMount::RenumberingMount(const std::filesystem::path& source, const std::filesystem::path& target)
    : target_(target) {
    // Checked before forking, so no script starts where FUSE cannot be opened.
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        why_not_ = "no usable /dev/fuse here";
        return;
    }
    const std::string script = std::string(HOMVALE_TESTS_DIR) + "/support/renumbering_fs.py";
    pid_ = ::fork();
    if (pid_ == 0) {
        // Debian's interpreter, which python3-fusepy installs into.
        ::execl("/usr/bin/python3", "python3", script.c_str(), source.c_str(), target.c_str(), nullptr);
        std::perror("exec /usr/bin/python3");
        ::_exit(127);
    }
    if (pid_ < 0) {
        why_not_ = "fork failed";
        return;
    }
    // Mounted once the folder is a mount point; a script that cannot mount ends instead.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!is_mount_point(target)) {
        int status = 0;
        // The script ended before mounting. It is reaped here, and setting pid_ to -1 keeps the
        // destructor from waiting on it again.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            why_not_ = "the pass-through FUSE file system could not mount here (python3-fusepy and root needed)";
            return;
        }
        // On timeout pid_ stays set, so the destructor sends the still-running script SIGTERM and
        // reaps it.
        if (std::chrono::steady_clock::now() > give_up) {
            why_not_ = "the pass-through FUSE file system never mounted";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

RenumberingMount::~RenumberingMount() {
    // Unmounted, the file system's process ends by itself; still busy, it is detached and ended.
    const bool unmounted = !why_not_ && ::umount2(target_.c_str(), 0) == 0;
    // MNT_DETACH unmounts lazily when the plain unmount fails, for instance while a file under the
    // target is still open.
    if (!why_not_ && !unmounted) ::umount2(target_.c_str(), MNT_DETACH);
    if (pid_ > 0) {
        if (!unmounted) ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool RenumberingMount::forget_nodes() {
    const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Writing 2 drops dentries and inodes but leaves the page cache; without root, open fails and
    // false is returned.
    const bool ok = ::write(fd, "2", 1) == 1;
    ::close(fd);
    return ok;
}

}  // namespace homvale::testing
