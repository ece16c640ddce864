/*
 * Builds the fixture one step at a time: root check, tool lookup, a sparse image, mkfs.ext4 with
 * 128-byte inodes, a loop mount. The first step that fails stores its reason in why_not_ and
 * stops, so the test can skip with it. The destructor unmounts only when every step worked, and
 * removes the image in any case.
 */
#include "support/loop_mount.hpp"
#include "support/mount_tools.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace homvale::testing {

namespace {

// The tool's full path: the test run's PATH may leave out the system folders.
std::optional<std::string> find_tool(const std::string& name) {
    // The first executable found, in this order, wins.
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        std::string p = std::string(dir) + name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return std::nullopt;
}

}  // namespace

LoopMount::LoopMount(const std::filesystem::path& image, const std::filesystem::path& target, unsigned mib)
    : image_(image), target_(target) {
    if (::geteuid() != 0) {
        why_not_ = "mounting a loop device needs root";
        return;
    }
    const auto mkfs = find_tool("mkfs.ext4");
    const auto mount = find_tool("mount");
    if (!mkfs || !mount) {
        why_not_ = "mkfs.ext4 or mount is not installed";
        return;
    }
    {
        const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // mib << 20 turns MiB into bytes (64 gives 67108864). ftruncate makes the file that long
        // without writing data.
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(mib) << 20) != 0) {
            if (fd >= 0) ::close(fd);
            why_not_ = "the image file could not be made";
            return;
        }
        ::close(fd);
    }
    // -F lets mkfs work on a regular file, and -q keeps it quiet.
    if (run_tool({*mkfs, "-q", "-F", "-I", "128", image.string()}, true) != 0) {
        why_not_ = "mkfs.ext4 could not make a file system with 128-byte inodes";
        return;
    }
    // The device check confirms that the target now sits on another file system.
    if (run_tool({*mount, "-o", "loop", image.string(), target.string()}, true) != 0 || !is_mount_point(target)) {
        why_not_ = "no loop device could be mounted here";
        return;
    }
    std::error_code ec;
    // A failed removal is ignored.
    std::filesystem::remove(target / "lost+found", ec);
}

LoopMount::~LoopMount() {
    if (!why_not_) {
        // The loop device goes with the mount (mount sets it to clear itself).
        if (::umount2(target_.c_str(), 0) != 0) (void)::umount2(target_.c_str(), MNT_DETACH);
    }
    std::error_code ec;
    std::filesystem::remove(image_, ec);
}

}  // namespace homvale::testing
