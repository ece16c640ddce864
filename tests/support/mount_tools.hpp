#pragma once
// What the tests' mounts share: a system tool run without a shell, and the check that a
// folder is a mount point.

#include <filesystem>
#include <string>
#include <vector>

namespace homvale::testing {

// Runs `argv` (looked up on PATH unless it is a path), its output dropped when `quiet`; its exit
// status, or -1 when it could not start or did not exit.
int run_tool(std::vector<std::string> argv, bool quiet = false);

// Whether `p` lies on another file system than its parent folder.
bool is_mount_point(const std::filesystem::path& p);

}  // namespace homvale::testing
