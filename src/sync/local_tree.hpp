#pragma once
// The sync root reached only through folder handles opened without following links, so that no
// create, write, rename or delete of a pass can land outside the folder.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace homvale::sync {

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    int fd_ = -1;
};

// Size and modification time of a regular file; a time before 1970 reads as 0, as in the local
// walk. The nanoseconds tell apart two writes of one size within one second.
struct LocalStamp {
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;
    std::uint32_t mtime_nsec = 0;
    bool operator==(const LocalStamp&) const = default;
};

std::uint64_t stamp_seconds(const struct stat& st);
std::uint32_t stamp_nanoseconds(const struct stat& st);
inline LocalStamp stamp_of(const struct stat& st) {
    return LocalStamp{static_cast<std::uint64_t>(st.st_size), stamp_seconds(st), stamp_nanoseconds(st)};
}

// "{what} {path} : {system text}".
AppError os_error(std::string_view what, const std::filesystem::path& path, int err);

// A key resolved to its parent folder's handle and its own name.
struct Located {
    std::shared_ptr<Fd> dir;
    std::string name;              // empty for the root itself
    std::filesystem::path path;    // for messages
    dev_t dev = 0;                 // the parent folder's identity, to tell whether it moved since
    ino_t ino = 0;
};

class LocalTree {
public:
    // Opens the sync root (a link to a folder counts); a missing root gives the pause text.
    static Result<LocalTree> open(const std::filesystem::path& root, std::string zone);

    const std::filesystem::path& root() const { return root_; }
    const std::string& zone() const { return zone_; }
    const std::shared_ptr<Fd>& root_fd() const { return root_fd_; }

    // The parent folder of `key`, walked from the root one name at a time without following links.
    // With `create`, missing folders on the way are made. Mapping errors are Protocol errors; a
    // system failure is reported as `what` (e.g. "création de") with the folder's path.
    // Folder handles kept from the last walk are used only while each still sits at its name;
    // when one moved away (out of the sync folder, say), the walk starts again from the root and
    // makes nothing: a name gone on the way gives ENOENT, and the item waits for the next pass.
    Result<Located> locate(std::string_view key, bool create, std::string_view what) const;
    // Same, with the system error number on failure kept for the caller (0 on success).
    Result<Located> locate_raw(std::string_view key, bool create, int& err) const;

    // Status of the entry itself (links not followed); nullopt with errno-like code in `err`.
    static std::optional<struct stat> stat_at(const Located& at, int& err);

    // Whether the configured path still leads to the folder opened as the root; the pause text
    // when it does not (the sync folder moved away, or another folder took its name).
    Status root_in_place() const;

    // Whether `at`'s folder is still the one `key` leads to from the root (just before a rename
    // that lands a file there).
    bool still_in_place(std::string_view key, const Located& at) const;

    // Drops the folder handles kept from earlier walks (after a local folder was deleted).
    void forget_open_folders() const { chain_.clear(); }

    // Notes that an entry of `at`'s folder was created or renamed: the folder is flushed to disk
    // before the next commit of rows (flush_touched_folders), so that no committed row names a
    // file a power cut could take back.
    void touched(const Located& at) const;
    // fsync of every folder touched since the last call, each once. Any thread.
    Status flush_touched_folders() const;

private:
    std::filesystem::path root_;
    std::string zone_;
    std::shared_ptr<Fd> root_fd_;
    // The folders of the last walk below the root, outermost first: the items of a plan come
    // folder by folder, so the next key mostly shares them and its walk opens only what differs.
    // One pass uses a tree from one thread.
    struct OpenFolder {
        std::string name;
        std::shared_ptr<Fd> fd;
        dev_t dev = 0;
        ino_t ino = 0;
    };
    mutable std::vector<OpenFolder> chain_;
    // Folders (relative, each name followed by "/") found moved away from their place this pass.
    mutable std::vector<std::string> moved_away_;
    dev_t root_dev_ = 0;
    ino_t root_ino_ = 0;
    struct Touched {
        std::mutex mutex;
        // Guarded by mutex: the folders to flush, in the order first touched, and which they are
        // (a folder is reached through a new handle whenever the walk of keys left it and came
        // back; the handle kept holds its inode, so no other folder takes its number meanwhile).
        std::vector<std::pair<std::shared_ptr<Fd>, std::filesystem::path>> folders;
        std::set<std::pair<dev_t, ino_t>> noted;
    };
    std::shared_ptr<Touched> touched_ = std::make_shared<Touched>();
};

// The exclusive lock (flock) on the sync folder's own descriptor, held by one pass at a time
// whatever state database it uses (two installs of the program on one folder).
struct FolderLock {
    enum class Outcome : std::uint8_t { Held, Busy, Unavailable };
    Outcome outcome = Outcome::Unavailable;  // Unavailable: no such folder, or no locks there
    Fd fd;
};
FolderLock lock_sync_folder(const std::filesystem::path& root);

// "Dossier local introuvable : {root}. La synchronisation est en pause…": the text of a pass that
// finds no sync folder at its path.
AppError local_folder_missing(const std::filesystem::path& root);

// Lossy text of bytes that may not be UTF-8 (invalid sequences become U+FFFD), for messages.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace homvale::sync
