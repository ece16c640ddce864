#pragma once
// The file operations that the installer's parts share: names in the prefix that only the
// installer writes, descriptors closed on their own, files opened without following a link or
// waiting at a FIFO, and the prefix's folders opened once and held.

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace homvale::shell::update {

inline constexpr std::string_view kProgramName = "homvale-desktop";
inline constexpr std::string_view kProgramPath = "bin/homvale-desktop";

// Names in the prefix that only the installer writes.
inline constexpr std::string_view kJournalName = ".homvale-install";
inline constexpr std::string_view kDownloadPrefix = ".homvale-update-";
inline constexpr std::string_view kNewSuffix = ".homvale-new";
inline constexpr std::string_view kOldSuffix = ".homvale-old";

// An open file descriptor, closed when the object goes.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd();
    int get() const { return fd_; }
    // The descriptor, no longer closed by this object.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A copy of the content of `fd` (from its start) in a file of `dir` that has no name, so that no
// other process can open it, let alone write it: what is checked in the copy is what installs.
Result<OwnedFd> private_copy(int fd, const std::filesystem::path& dir);

// The file operations of an install, replaceable so that tests can make one of them fail or
// stop the install between two of its steps.
struct InstallSteps {
    // ::renameat when empty
    std::function<int(int from_dir, const char* from, int to_dir, const char* to)> rename;
    std::function<void()> after_step;  // after each change of the prefix; nothing when empty
};

int do_rename(const InstallSteps& steps, int from_dir, const std::string& from, int to_dir, const std::string& to);

AppError os_error(std::string_view what, const std::filesystem::path& p, int err = errno);
AppError refused(std::string_view why);

Status write_all(int fd, const char* data, std::size_t len, const std::filesystem::path& target);

std::string parent_of(const std::string& rel);
std::string base_of(const std::string& rel);
bool ends_with(std::string_view name, std::string_view suffix);

// What is at `name` in the folder `dir`, the name's own kind (a link is not followed); none when
// absent, and errno tells why.
std::optional<struct stat> stat_at(int dir, const std::string& name);

// `name` in `dir` opened for reading when it is a regular file (its status in `st`), else a
// closed fd. The kind is checked before the open and again on the open file, which neither
// follows a link nor waits for a writer at a FIFO.
OwnedFd open_regular(int dir, const std::string& name, struct stat& st);

// Unlinks a file that may be absent; false on any other failure.
bool remove_at(int dir, const std::string& name);

void sync_fd(int fd);

// The names of the folder `dir` holds (the folder itself stays open).
std::vector<std::string> names_in(int dir);

Result<OwnedFd> open_prefix(const std::filesystem::path& prefix);

// Moves what is at `name` in `dir`, which is not the installer's, out of one of the installer's
// names: to the first free name of "<name>.rejected", "<name>.rejected.2", "<name>.rejected.3"...,
// never over what is there. The name it took, or none (errno tells why).
std::optional<std::string> set_aside(int dir, const std::string& name);

// Writes `text` to `name` in `dir` (created and emptied, or appended to) and syncs it; only a
// regular file is written.
Status append_synced(int dir, std::string_view name, std::string_view text, bool create,
                     const std::filesystem::path& shown);

// The folders of the prefix, each opened once from its parent without following a link, and
// held: what is written later goes through them, so that a folder swapped for a link after its
// check is never followed.
class Folders {
public:
    Folders(int prefix_fd, std::filesystem::path prefix) : prefix_fd_(prefix_fd), prefix_(std::move(prefix)) {}

    // The folder `rel` ("" is the prefix), or -1 with errno: ENOENT when absent, ELOOP or ENOTDIR
    // when it or a folder on its way is a link or no folder.
    int open(const std::string& rel);

    // A held folder that is no longer the one at its name (moved, or swapped for a link).
    std::optional<std::string> moved() const;

    std::filesystem::path path(const std::string& rel) const { return rel.empty() ? prefix_ : prefix_ / rel; }
    int prefix_fd() const { return prefix_fd_; }

private:
    int prefix_fd_;
    std::filesystem::path prefix_;
    std::map<std::string, OwnedFd> held_;
};

}  // namespace homvale::shell::update
