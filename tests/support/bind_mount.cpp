#include "support/bind_mount.hpp"

#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace homvale::testing {

namespace {

// Runs `argv` without a shell; its exit status, or -1 when it could not start.
int run(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool is_mount_point(const std::filesystem::path& p) {
    struct stat here{}, parent{};
    return ::stat(p.c_str(), &here) == 0 && ::stat(p.parent_path().c_str(), &parent) == 0 &&
           here.st_dev != parent.st_dev;
}

}  // namespace

BindMount::BindMount(const std::filesystem::path& source, const std::filesystem::path& target) : target_(target) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        why_not_ = "no usable /dev/fuse here";
        return;
    }
    // bindfs returns once the file system is mounted.
    const int rc = run({"bindfs", "--no-allow-other", source.string(), target.string()});
    if (rc != 0 || !is_mount_point(target)) {
        why_not_ = rc < 0 ? "bindfs is not installed" : "bindfs could not mount a folder here";
        return;
    }
}

BindMount::~BindMount() {
    if (why_not_) return;
    if (::umount2(target_.c_str(), 0) == 0) return;
    (void)run({"fusermount3", "-u", "-z", target_.string()});
}

}  // namespace homvale::testing
