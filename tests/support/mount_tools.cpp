/*
 * Helpers for the mount fixtures: run_tool starts a program found through PATH and waits for it,
 * and is_mount_point compares device numbers.
 */
#include "support/mount_tools.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace homvale::testing {

// Gives the exit code, or -1 when the spawn fails, the wait fails for a reason other than EINTR,
// or a signal ends the program. With quiet, stdout and stderr go to /dev/null.
int run_tool(std::vector<std::string> argv, bool quiet) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (quiet) {
        ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A mount point's device differs from its parent folder's. If either stat fails, the answer is
// false.
bool is_mount_point(const std::filesystem::path& p) {
    struct stat here{}, parent{};
    return ::stat(p.c_str(), &here) == 0 && ::stat(p.parent_path().c_str(), &parent) == 0 &&
           here.st_dev != parent.st_dev;
}

}  // namespace homvale::testing
