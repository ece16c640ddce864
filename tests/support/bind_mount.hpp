#pragma once
// A folder shown again at another place through bindfs (a FUSE file system), for the tests of
// what a pass does on a file system that is not the local disk: no RENAME_NOREPLACE, attributes
// cached for a second.

#include <filesystem>
#include <optional>
#include <string>

namespace homvale::testing {

class BindMount {
public:
    // Shows `source` at `target` (an existing empty folder); mounted() says whether it worked,
    // else why_not() gives the reason to skip with.
    BindMount(const std::filesystem::path& source, const std::filesystem::path& target);
    ~BindMount();
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;

    bool mounted() const { return !why_not_; }
    const std::string& why_not() const { return *why_not_; }

private:
    std::filesystem::path target_;
    std::optional<std::string> why_not_;
};

}  // namespace homvale::testing
