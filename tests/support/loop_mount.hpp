#pragma once
// A fresh ext4 file system in an image file, loop-mounted on a folder, for the tests of what a
// pass does on a file system that keeps whole-second times (ext4 made with 128-byte inodes has
// no room for nanoseconds). Needs root, mkfs.ext4 and a loop device.

#include <filesystem>
#include <optional>
#include <string>

namespace homvale::testing {

class LoopMount {
public:
    // Makes `image` (sparse, `mib` MiB) with 128-byte inodes and mounts it on `target` (an
    // existing empty folder), its lost+found removed so that the folder starts empty.
    // mounted() says whether it worked, else why_not() gives the reason to skip with.
    LoopMount(const std::filesystem::path& image, const std::filesystem::path& target, unsigned mib = 64);
    ~LoopMount();
    LoopMount(const LoopMount&) = delete;
    LoopMount& operator=(const LoopMount&) = delete;

    bool mounted() const { return !why_not_; }
    const std::string& why_not() const { return *why_not_; }

private:
    std::filesystem::path image_, target_;
    std::optional<std::string> why_not_;
};

}  // namespace homvale::testing
