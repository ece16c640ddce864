#pragma once
// A folder shown again at another place by a pass-through FUSE file system without use_ino
// (renumbering_fs.py), as sshfs is: a file gets a new inode number each time the kernel forgets
// its node, which forget_nodes() makes it do.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace homvale::testing {

class RenumberingMount {
public:
    // Shows `source` at `target` (an existing empty folder); mounted() says whether it worked,
    // else why_not() gives the reason to skip with.
    RenumberingMount(const std::filesystem::path& source, const std::filesystem::path& target);
    ~RenumberingMount();
    RenumberingMount(const RenumberingMount&) = delete;
    RenumberingMount& operator=(const RenumberingMount&) = delete;

    bool mounted() const { return !why_not_; }
    const std::string& why_not() const { return *why_not_; }

    // Drops the kernel's dentry and inode caches (root), so that every node not in use is
    // forgotten; false when this system does not let the test do it.
    static bool forget_nodes();

private:
    std::filesystem::path target_;
    pid_t pid_ = -1;
    std::optional<std::string> why_not_;
};

}  // namespace homvale::testing
