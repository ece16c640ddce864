/*
 * Mounts source at target through bindfs when /dev/fuse is usable, else keeps the reason in
 * why_not_; the destructor undoes only a mount that worked, with a lazy fusermount3 unmount if
 * umount2 fails.
 */
#include "support/bind_mount.hpp"
#include "support/mount_tools.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace homvale::testing {

BindMount::BindMount(const std::filesystem::path& source, const std::filesystem::path& target) : target_(target) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        why_not_ = "no usable /dev/fuse here";
        return;
    }
    // bindfs returns once the file system is mounted.
    const int rc = run_tool({"bindfs", "--no-allow-other", source.string(), target.string()});
    if (rc != 0 || !is_mount_point(target)) {
        // A negative rc is taken as bindfs missing; a zero rc that leaves target without a mount
        // still counts as failure.
        why_not_ = rc < 0 ? "bindfs is not installed" : "bindfs could not mount a folder here";
        return;
    }
}

BindMount::~BindMount() {
    if (why_not_) return;
    if (::umount2(target_.c_str(), 0) == 0) return;
    (void)run_tool({"fusermount3", "-u", "-z", target_.string()});
}

}  // namespace homvale::testing
