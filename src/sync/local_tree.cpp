/*
 * Opens the local sync folder by handle and turns a drive key into a folder handle plus a final
 * name, walking each folder with openat (and mkdirat when asked) without following links. Handles
 * opened by one lookup are kept in chain_ and reused by the next for the shared leading folders,
 * each first checked again by device and inode. A kept folder found moved is noted in moved_away_
 * and is not created again under that path for the rest of the pass. Folders given new entries are
 * noted in a shared set that flush_touched_folders syncs to disk. The file also takes the folder
 * lock and builds error text, mtime stamps and UTF-8 text.
 */
#include "sync/local_tree.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "shell/plugins/log.hpp"
#include "sync/paths.hpp"

namespace homvale::sync {

namespace fs = std::filesystem;

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

// The self check matters: without it, moving a handle onto itself would close the descriptor it
// then takes back.
Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

// A stamp before the epoch reads as 0 seconds and 0 nanoseconds, so both halves stay in step.
std::uint64_t stamp_seconds(const struct stat& st) {
    return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

std::uint32_t stamp_nanoseconds(const struct stat& st) {
    return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
}

AppError os_error(std::string_view what, const fs::path& path, int err) {
    return AppError::other(fmt::format("{} {} : {}", what, lossy_utf8(path.native()), std::strerror(err)))
        .with_os_errno(err);
}

AppError local_folder_missing(const fs::path& root) {
    return AppError::other(fmt::format(
        "Dossier local introuvable : {}. La synchronisation est en pause tant qu'il n'est pas de retour.",
        lossy_utf8(root.native())));
}

// ENOENT and ENOTDIR give the message that pauses syncing; any other open failure is a plain read
// error. The device and inode taken here are what root_in_place and sits_at compare against later.
Result<LocalTree> LocalTree::open(const fs::path& root, std::string zone) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT || err == ENOTDIR) return local_folder_missing(root);
        return os_error("lecture de", root, err);
    }
    LocalTree t;
    t.root_ = root;
    t.zone_ = normalize_zone(zone);
    t.root_fd_ = std::make_shared<Fd>(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return os_error("lecture de", root, errno);
    t.root_dev_ = st.st_dev;
    t.root_ino_ = st.st_ino;
    return t;
}

namespace {

// Whether `name` in `parent` is, without following a link, the folder (dev, ino).
bool sits_at(int parent, const std::string& name, dev_t dev, ino_t ino) {
    struct stat st{};
    return ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev &&
           st.st_ino == ino;
}

}  // namespace

// err stays 0 when the key itself is refused by sync_path_segments; on a system call failure it
// holds errno and the returned error is empty, for locate to word. Example: key "a/b/c.txt" gives
// segments a, b, c.txt and folders = 2; with chain_ holding a and x, kept becomes 1.
Result<Located> LocalTree::locate_raw(std::string_view key, bool create, int& err) const {
    err = 0;
    auto segs = sync_path_segments(zone_, key);
    if (!segs) return std::move(segs).error();
    Located at;
    at.dir = root_fd_;
    at.path = root_;
    at.dev = root_dev_;
    at.ino = root_ino_;
    if (segs->empty()) return at;
    const std::size_t folders = segs->size() - 1;
    std::size_t kept = 0;
    while (kept < folders && kept < chain_.size() && chain_[kept].name == (*segs)[kept]) ++kept;
    // A kept handle follows its folder wherever the user moves it: each must still be at its name.
    for (std::size_t i = 0; i < kept; ++i) {
        const int parent = i == 0 ? root_fd_->get() : chain_[i - 1].fd->get();
        if (!sits_at(parent, chain_[i].name, chain_[i].dev, chain_[i].ino)) {
            std::string gone;
            // Each name ends with '/', so a gone "a/" matches "a/b/" but not "ab/".
            for (std::size_t j = 0; j <= i; ++j) gone.append(chain_[j].name).push_back('/');
            moved_away_.push_back(std::move(gone));
            kept = 0;
            break;
        }
    }
    // What went away during the pass is not made again before it ends.
    if (create && !moved_away_.empty()) {
        std::string here;
        for (std::size_t i = 0; i < folders; ++i) here.append((*segs)[i]).push_back('/');
        for (const auto& gone : moved_away_)
            if (here.starts_with(gone)) create = false;
    }
    // Deeper cached handles belong to another branch or to a folder that moved, so only the
    // checked prefix is kept.
    chain_.resize(kept);
    for (std::size_t i = 0; i < kept; ++i) at.path /= (*segs)[i];
    if (kept > 0) {
        at.dir = chain_[kept - 1].fd;
        at.dev = chain_[kept - 1].dev;
        at.ino = chain_[kept - 1].ino;
    }
    for (std::size_t i = kept; i < folders; ++i) {
        const std::string& s = (*segs)[i];
        at.path /= s;
        // O_NOFOLLOW makes a link standing in place of a folder fail here rather than be walked
        // through.
        int fd = ::openat(at.dir->get(), s.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            // EEXIST is accepted: another writer may have made the folder between the openat and
            // the mkdirat, and the openat below opens it either way.
            if (::mkdirat(at.dir->get(), s.c_str(), 0777) != 0 && errno != EEXIST) {
                err = errno;
                return AppError::other("");
            }
            // at still holds the parent handle here, so the parent that gained the entry is the
            // one noted for syncing.
            touched(at);
            fd = ::openat(at.dir->get(), s.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            err = errno;
            return AppError::other("");
        }
        auto opened = std::make_shared<Fd>(fd);
        struct stat st{};
        if (::fstat(fd, &st) != 0) {
            err = errno;
            return AppError::other("");
        }
        at.dir = std::move(opened);
        at.dev = st.st_dev;
        at.ino = st.st_ino;
        // Each folder opened here is cached, so the next key in the same folder skips the walk.
        chain_.push_back(OpenFolder{s, at.dir, st.st_dev, st.st_ino});
    }
    // An empty key returned the root earlier with an empty name, which stat_at reads as ".".
    at.name = segs->back();
    at.path /= at.name;
    return at;
}

Status LocalTree::root_in_place() const {
    // The root handle follows the folder wherever it is moved; the path is what the user chose.
    // A link at the path counts, as when the tree was opened.
    struct stat st{};
    // stat follows links, unlike the walk, so a link at the root path passes if it leads to the
    // same folder.
    if (::stat(root_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == root_dev_ && st.st_ino == root_ino_)
        return {};
    return local_folder_missing(root_);
}

bool LocalTree::still_in_place(std::string_view key, const Located& at) const {
    int err = 0;
    auto now = locate_raw(key, false, err);
    // A failed walk also counts as not in place.
    return now && now->dev == at.dev && now->ino == at.ino;
}

void LocalTree::touched(const Located& at) const {
    std::lock_guard lock(touched_->mutex);
    // Files of one folder come in any order: each folder is noted once until the next flush.
    if (touched_->noted.emplace(at.dev, at.ino).second) touched_->folders.emplace_back(at.dir, at.path.parent_path());
}

Status LocalTree::flush_touched_folders() const {
    std::vector<std::pair<std::shared_ptr<Fd>, fs::path>> folders;
    {
        std::lock_guard lock(touched_->mutex);
        // The list is taken under the lock and synced outside it, so fsync never holds other
        // threads back; EINVAL and EROFS mean the folder cannot be synced there and are not
        // errors.
        folders.swap(touched_->folders);
        touched_->noted.clear();
    }
    for (const auto& [fd, path] : folders) {
        if (::fsync(fd->get()) != 0 && errno != EINVAL && errno != EROFS) return os_error("écriture de", path, errno);
    }
    return {};
}

FolderLock lock_sync_folder(const fs::path& root) {
    FolderLock out;
    out.fd = Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!out.fd.valid()) return out;  // the steps that need the folder say why it is missing
    for (;;) {
        // LOCK_NB makes a second holder give Busy at once instead of waiting.
        if (::flock(out.fd.get(), LOCK_EX | LOCK_NB) == 0) {
            out.outcome = FolderLock::Outcome::Held;
            return out;
        }
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) {
            out.outcome = FolderLock::Outcome::Busy;
            return out;
        }
        // Some network file systems lock no folders; the state database's lock still holds.
        log::logf(log::Level::Warn, log::kSync, "verrou du dossier {} indisponible : {}", lossy_utf8(root.native()),
                  std::strerror(errno));
        // Dropping the descriptor leaves no handle held and the outcome neither Held nor Busy.
        out.fd = Fd();
        return out;
    }
}

Result<Located> LocalTree::locate(std::string_view key, bool create, std::string_view what) const {
    int err = 0;
    auto r = locate_raw(key, create, err);
    if (r.ok() || err == 0) return r;
    // The path of the folder that failed: as far as the walk got.
    auto segs = sync_path_segments(zone_, key);
    fs::path p = root_;
    if (segs) {
        // Only folder segments are walked; the loop stops at the first missing or non-folder one,
        // so for a missing "b" in "a/b/c" the message names root/a/b.
        for (std::size_t i = 0; i + 1 < segs->size(); ++i) {
            p /= (*segs)[i];
            struct stat st{};
            if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) break;
        }
    }
    return os_error(what, p, err);
}

std::optional<struct stat> LocalTree::stat_at(const Located& at, int& err) {
    struct stat st{};
    // The descriptor itself is the target when there is no name.
    const char* name = at.name.empty() ? "." : at.name.c_str();
    if (::fstatat(at.dir->get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        err = errno;
        return std::nullopt;
    }
    err = 0;
    return st;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    while (i < s.size()) {
        unsigned c = b[i];
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
        else return false;
        // The continuation bytes would run past the end of the string.
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            if ((b[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and code points above U+10FFFF are refused.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

std::string lossy_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len = 1;
        unsigned c = static_cast<unsigned char>(s[i]);
        // Bytes from 0x80 to 0xBF keep length 1 and fail the check below; bytes from 0xF8 up take
        // length 4 and fail too.
        if (c >= 0xC0) len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        if (c < 0x80) {
            out.push_back(s[i]);
            ++i;
        } else if (i + len <= s.size() && is_valid_utf8(s.substr(i, len))) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            // One replacement character per bad byte, then the scan moves on one byte: "a\xC3"
            // becomes "a" plus one replacement character.
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

}  // namespace homvale::sync
