/*
 * Provides the file primitives the installer builds on: errors that carry the path and errno,
 * write loops that resume after partial writes, stats and opens relative to a folder that never
 * follow a final link, and OwnedFd to close descriptors. Folders caches one descriptor per
 * relative folder and opens each one from its cached parent. moved() compares those held folders
 * by device and inode with what their names hold now. set_aside, append_synced and private_copy
 * move, journal and copy files without overwriting or blocking.
 */
#include "shell/plugins/update_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace homvale::shell::update {

namespace fs = std::filesystem;

AppError os_error(std::string_view what, const fs::path& p, int err) {
    return AppError::other(fmt::format("{} de {} : {}", what, p.string(), std::strerror(err)));
}

AppError refused(std::string_view why) { return AppError::other(fmt::format("mise à jour refusée : {}", why)); }

Status write_all(int fd, const char* data, std::size_t len, const fs::path& target) {
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = ::write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return os_error("écriture", target);
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::string parent_of(const std::string& rel) {
    auto slash = rel.rfind('/');
    // Splits at the last slash, so "share/icons/a.png" gives parent "share/icons" and base
    // "a.png". A name with no slash has parent "", which is the prefix.
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string base_of(const std::string& rel) {
    auto slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

std::optional<struct stat> stat_at(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return st;
}

bool ends_with(std::string_view name, std::string_view suffix) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

OwnedFd open_regular(int dir, const std::string& name, struct stat& st) {
    // The lstat before opening keeps the open away from FIFOs and devices, and the fstat after it
    // catches a swap made between the two.
    auto before = stat_at(dir, name);
    if (!before || !S_ISREG(before->st_mode)) return OwnedFd();
    OwnedFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return OwnedFd();
    int flags = ::fcntl(fd.get(), F_GETFL);
    // O_NONBLOCK was needed only for the open; it is cleared so that later reads block normally.
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return OwnedFd();
    return fd;
}

// An absent file counts as removed, so callers can clear a name whether or not it exists.
bool remove_at(int dir, const std::string& name) { return ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT; }

int Folders::open(const std::string& rel) {
    if (rel.empty()) return prefix_fd_;
    if (auto it = held_.find(rel); it != held_.end()) return it->second.get();
    // Recursion opens and caches each ancestor first, so "a/b/c" opens "a", then "b" from it, then
    // "c" from that, each with O_NOFOLLOW.
    int parent = open(parent_of(rel));
    if (parent < 0) return -1;
    int fd = ::openat(parent, base_of(rel).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    held_.emplace(rel, OwnedFd(fd));
    return fd;
}

std::optional<std::string> Folders::moved() const {
    for (const auto& [rel, fd] : held_) {
        auto it = held_.find(parent_of(rel));
        // A held folder's name is looked up through its parent's held descriptor, or through the
        // prefix's for a top-level folder.
        int parent = it == held_.end() ? prefix_fd_ : it->second.get();
        struct stat held {};
        auto now = stat_at(parent, base_of(rel));
        // Matching device and inode mean the name still leads to the held folder. A rename changes
        // them, and a link swapped in shows up in the non-following stat.
        if (::fstat(fd.get(), &held) != 0 || !now || now->st_dev != held.st_dev || now->st_ino != held.st_ino)
            return rel;
    }
    return std::nullopt;
}

void sync_fd(int fd) {
    if (fd >= 0) ::fsync(fd);
}

std::vector<std::string> names_in(int dir) {
    std::vector<std::string> out;
    // fdopendir takes over the descriptor it is given, so a duplicate is listed and closed and dir
    // stays open. The duplicate shares dir's offset, which is why rewinddir starts the listing
    // from the beginning.
    int listing = ::dup(dir);
    if (listing < 0) return out;
    DIR* d = ::fdopendir(listing);
    if (!d) {
        ::close(listing);
        return out;
    }
    ::rewinddir(d);
    while (auto* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") out.emplace_back(name);
    }
    ::closedir(d);
    return out;
}

Result<OwnedFd> open_prefix(const fs::path& prefix) {
    OwnedFd fd(::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return os_error("ouverture", prefix);
    return fd;
}

std::optional<std::string> set_aside(int dir, const std::string& name) {
    constexpr int kNames = 1000;
    for (int n = 1; n <= kNames; ++n) {
        // Tries "x.rejected" first, then "x.rejected.2", and so on up to "x.rejected.1000".
        const std::string aside = name + ".rejected" + (n == 1 ? std::string() : "." + std::to_string(n));
        if (::renameat2(dir, name.c_str(), dir, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
        if (errno == EEXIST) continue;
        // EEXIST means the name is taken and the next one is tried. EINVAL or ENOSYS means this
        // file system does not support RENAME_NOREPLACE.
        if (errno != EINVAL && errno != ENOSYS) return std::nullopt;
        // A file system that cannot refuse a taken name: only a name seen free is taken.
        if (stat_at(dir, aside)) continue;
        // Only an absence proven by ENOENT allows the plain rename, which would replace anything
        // found at the name.
        if (errno != ENOENT) return std::nullopt;
        if (::renameat(dir, name.c_str(), dir, aside.c_str()) == 0) return aside;
        return std::nullopt;
    }
    errno = EEXIST;
    return std::nullopt;
}

Status append_synced(int dir, std::string_view name, std::string_view text, bool create, const fs::path& shown) {
    // Without O_NONBLOCK a FIFO at the name would hold the install until someone reads it.
    int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? (O_CREAT | O_TRUNC) : O_APPEND);
    OwnedFd fd(::openat(dir, std::string(name).c_str(), flags, 0600));
    struct stat st {};
    if (!fd) return os_error("écriture", shown);
    // A name that opened as anything other than a regular file is refused with EINVAL before
    // anything is written.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return os_error("écriture", shown, EINVAL);
    HV_TRY(write_all(fd.get(), text.data(), text.size(), shown));
    if (::fsync(fd.get()) != 0) return os_error("écriture", shown);
    return {};
}

int do_rename(const InstallSteps& steps, int from_dir, const std::string& from, int to_dir, const std::string& to) {
    return steps.rename ? steps.rename(from_dir, from.c_str(), to_dir, to.c_str())
                        : ::renameat(from_dir, from.c_str(), to_dir, to.c_str());
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
        // Assignment closes the descriptor held before; self-assignment does nothing, so the
        // descriptor is not closed out from under itself.
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

OwnedFd::~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
}

Result<OwnedFd> private_copy(int fd, const fs::path& dir) {
    // O_TMPFILE makes a nameless file in dir, and O_EXCL keeps it from ever being linked to a
    // name.
    OwnedFd out(::open(dir.c_str(), O_RDWR | O_TMPFILE | O_EXCL | O_CLOEXEC, 0600));
    if (!out && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without nameless files: a random private name, gone at once.
        std::string tmpl = (dir / (std::string(kDownloadPrefix) + "copie-XXXXXX")).string();
        out = OwnedFd(::mkostemp(tmpl.data(), O_CLOEXEC));
        // The random name is unlinked right after creation, leaving only the descriptor.
        if (out) ::unlink(tmpl.c_str());
    }
    if (!out) return os_error("copie privée de la mise à jour", dir);
    std::string buf(256 * 1024, '\0');
    std::uint64_t at = 0;
    for (;;) {
        // Copies from offset 0 with pread, so fd's own offset is neither used nor moved.
        ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AppError::other(fmt::format("lecture de la mise à jour : {}", std::strerror(errno)));
        if (n == 0) break;
        HV_TRY(write_all(out.get(), buf.data(), static_cast<std::size_t>(n), dir));
        at += static_cast<std::uint64_t>(n);
    }
    return out;
}

}  // namespace homvale::shell::update
