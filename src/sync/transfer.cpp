#include "sync/transfer.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "shell/plugins/log.hpp"
#include "state/state_db.hpp"
#include "sync/fingerprint.hpp"
#include "sync/pass_rows.hpp"
#include "sync/paths.hpp"
#include "sync/stop.hpp"
#include "webdav/client.hpp"

namespace homvale::sync {

namespace fs = std::filesystem;

namespace {

bool name_refused(int err) { return err == ENAMETOOLONG || err == EILSEQ || err == EINVAL; }

std::size_t folder_name_max(int dir) {
    const long max = ::fpathconf(dir, _PC_NAME_MAX);
    return max > 0 ? static_cast<std::size_t>(max) : 255;
}

// Just before a fetched file takes its real name: the pass still mirrors the pair it began with
// and the folder is still the one the key leads to (not moved out of the sync folder). Otherwise
// the partial file is dropped: an error for the fence or a sync folder moved away, Changed for a
// folder below it that moved.
Result<LocalOutcome> ready_to_land(const PassContext& ctx, const LocalTree& tree, const std::string& key,
                                   const Located& at, const std::string& part_name) {
    auto drop_part = [&] { ::unlinkat(at.dir->get(), part_name.c_str(), 0); };
    if (Status current = pass_still_current(ctx); !current.ok()) {
        drop_part();
        return std::move(current).error();
    }
    // The sync folder itself moved away: nothing more lands in it, and the pass pauses.
    if (Status root = tree.root_in_place(); !root.ok()) {
        drop_part();
        return std::move(root).error();
    }
    if (!tree.still_in_place(key, at)) {
        drop_part();
        return LocalOutcome::Changed;
    }
    return LocalOutcome::Done;
}

std::optional<std::int64_t> as_signed(std::optional<std::uint64_t> v) {
    if (!v) return std::nullopt;
    return static_cast<std::int64_t>(*v);
}

// The open file's status asked of the file system itself: FUSE and NFS otherwise answer from
// attributes cached for about a second, and a change time refreshed late (after the link and
// unlink of a rename without RENAME_NOREPLACE) would read as a rewrite.
bool fresh_stat(int fd, struct stat& st) {
    struct statx sx{};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx) != 0) {
        if (errno != ENOSYS && errno != EINVAL) return false;
        return ::fstat(fd, &st) == 0;
    }
    st = {};
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = sx.stx_ino;
    st.st_mode = sx.stx_mode;
    st.st_nlink = sx.stx_nlink;
    st.st_size = static_cast<off_t>(sx.stx_size);
    st.st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    st.st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
    return true;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// What the file read from `fd`, `before` when opened, turned out to be once it was read.
enum class ReadAs : std::uint8_t {
    Whole,      // one version, read whole
    LookAlike,  // read whole, but the name now holds another file with the very same stamp
    Rewritten,  // rewritten in place while it was read: maybe a mix of two versions
};

// Whether the file open at `fd`, whose status was `seen`, still has that size and those times.
bool unchanged_since(int fd, const struct stat& seen) {
    struct stat now{};
    return fresh_stat(fd, now) && now.st_size == seen.st_size && same_time(now.st_mtim, seen.st_mtim) &&
           same_time(now.st_ctim, seen.st_ctim);
}

// Whether the name at `at` is still the file `st` is the status of; `named` gets the name's.
bool still_at_name(const Located& at, const struct stat& st, struct stat& named) {
    return ::fstatat(at.dir->get(), at.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
           named.st_ino == st.st_ino;
}

// Whether the file open at `fd`, whose status was `seen`, still holds the bytes of fingerprint
// `print`: read once more, its status unchanged meanwhile.
bool holds_bytes(int fd, const struct stat& seen, std::uint64_t print, const fs::path& path) {
    auto now = fingerprint_file(fd, path);
    return now && *now == print && unchanged_since(fd, seen);
}

// A change of size or modification time is a rewrite in place. A change time that moved alone
// (a mode change, an extended attribute, a hard link, a write in place that kept both) is one
// only while the inode is still the one at the name and its bytes are no longer those sent
// (`sent`, their fingerprint): a save by rename (a new file put over the name, the old inode
// unlinked) moves it too, and the old inode, read whole, was one version.
// The name is looked at even when the change time stayed: with whole-second times a save within
// the second moves nothing that could be seen.
ReadAs read_as(int fd, const struct stat& before, const Located& at, std::optional<std::uint64_t> sent) {
    struct stat after{};
    if (!fresh_stat(fd, after) || after.st_size != before.st_size || !same_time(after.st_mtim, before.st_mtim))
        return ReadAs::Rewritten;
    const bool ctime_moved = !same_time(after.st_ctim, before.st_ctim);
    struct stat named{};
    if (::fstatat(at.dir->get(), at.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || !ctime_moved || after.st_nlink == 0) return ReadAs::Whole;
        return ReadAs::Rewritten;
    }
    const bool still_named = after.st_nlink > 0 && named.st_dev == after.st_dev && named.st_ino == after.st_ino;
    if (still_named) {
        if (!ctime_moved) return ReadAs::Whole;
        return sent && holds_bytes(fd, after, *sent, at.path) ? ReadAs::Whole : ReadAs::Rewritten;
    }
    // Another file under the name whose stamp equals the one sent: a row holding that stamp
    // would take it for what was sent, and it would never go up.
    if (S_ISREG(named.st_mode) && stamp_of(named) == stamp_of(before)) return ReadAs::LookAlike;
    return ReadAs::Whole;
}

Status write_all(int fd, std::string_view data, const fs::path& part) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error("écriture de", part, errno);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

int rename_noreplace(int dir, const char* from, const char* to) {
    // glibc 2.36 has no wrapper for every platform; the system call is the same.
    if (::syscall(SYS_renameat2, dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
    // NFS and many FUSE file systems know no RENAME_NOREPLACE; a link never replaces either.
    if (::linkat(dir, from, dir, to, 0) == 0) {
        ::unlinkat(dir, from, 0);
        return 0;
    }
    if (errno == EEXIST) return -1;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK) return -1;
    // No hard links either: claim the name first, then rename over our own placeholder.
    int fd = ::openat(dir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    ::close(fd);
    if (::renameat(dir, from, dir, to) == 0) return 0;
    const int err = errno;
    ::unlinkat(dir, to, 0);
    errno = err;
    return -1;
}

std::string partial_name_for(std::string_view name, std::size_t name_max) {
    if (name.size() + kPartSuffix.size() <= name_max) return std::string(name) + std::string(kPartSuffix);
    // FNV-1a of the whole name keeps two long names with one beginning apart.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : name) h = (h ^ c) * 0x100000001b3ull;
    const std::string tail = fmt::format("~{:016x}{}", h, kPartSuffix);
    std::size_t keep = name_max > tail.size() ? name_max - tail.size() : 0;
    keep = std::min(keep, name.size());
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;  // whole characters
    return std::string(name.substr(0, keep)) + tail;
}

namespace {

// Whether the file at `at`, of the size and modification time the walk saw but another inode or
// change time, still holds the bytes its row was agreed with: read once and its fingerprint set
// beside the row's. A row that kept none for this local side (written before fingerprints were
// kept, or one whose bytes no pass read, wrote or sent) takes metadata alone as no change. When
// the bytes are the row's, `walked` takes the file's new inode and change time, so that a later
// check reads it again only if they move once more.
Result<bool> holds_agreed_bytes(const PassContext& ctx, const std::string& key, const Located& at, LocalEntry& walked) {
    auto kept = agreed_fingerprint(ctx, key, stamp_of(walked));
    if (!kept) return std::move(kept).error();
    if (!*kept) return true;
    Fd fd(::openat(at.dir->get(), at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st{};
    if (!fd.valid() || !fresh_stat(fd.get(), st) || !S_ISREG(st.st_mode) || stamp_of(st) != stamp_of(walked))
        return false;
    if (pass_stop_requested()) return pass_stopped_error();
    if (!holds_bytes(fd.get(), st, **kept, at.path)) {
        if (pass_stop_requested()) return pass_stopped_error();
        return false;
    }
    // Still the file at the name, not one put over it while it was read.
    struct stat named{};
    if (!still_at_name(at, st, named)) return false;
    const LocalEntry now = walked_file(named);
    walked.ino = now.ino;
    walked.ctime_ns = now.ctime_ns;
    return true;
}

}  // namespace

Result<std::optional<std::uint64_t>> agreed_fingerprint(const PassContext& ctx, std::string_view key,
                                                        const LocalStamp& stamp) {
    auto kept = state::state_db_local_fingerprint(ctx.db, key);
    if (!kept) return std::move(kept).error();
    const auto& k = *kept;
    if (!k || k->size != static_cast<std::int64_t>(stamp.size) || k->mtime != static_cast<std::int64_t>(stamp.mtime) ||
        k->mtime_nsec != static_cast<std::int64_t>(stamp.mtime_nsec))
        return std::optional<std::uint64_t>();
    return std::optional(k->fingerprint);
}

Result<bool> target_as_walked(const PassContext& ctx, const std::string& key, const Located& at,
                              std::optional<LocalEntry>& walked) {
    int err = 0;
    auto now = LocalTree::stat_at(at, err);
    if (!walked) return !now && err == ENOENT;
    if (now && still_as_walked(*now, *walked)) return true;
    if (now && S_ISREG(now->st_mode)) {
        if (stamp_of(*now) == stamp_of(*walked)) {
            auto same = holds_agreed_bytes(ctx, key, at, *walked);
            if (!same) return std::move(same).error();
            if (*same) return true;
        }
        HV_TRY(forget_local_side(ctx, key));
    }
    return false;
}

std::optional<LocalStamp> local_file_stamp(const LocalTree& tree, const std::string& key) {
    int err = 0;
    auto at = tree.locate_raw(key, false, err);
    if (!at) return std::nullopt;
    auto st = LocalTree::stat_at(*at, err);
    if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
    return stamp_of(*st);
}

namespace {

// A drive file fetched whole into its partial file beside the target, flushed to disk.
struct Fetched {
    LocalOutcome outcome = LocalOutcome::Done;  // anything else: nothing was fetched
    std::string part_name;
    fs::path part;
    struct stat st {};
    std::uint64_t fingerprint = 0;  // of the bytes written
};

// GET of `key` into "<name>.homvale-part" in `at`'s folder, with its length checked. On any
// failure the partial file is gone.
Result<Fetched> fetch_to_part(const PassContext& ctx, const Located& at, const std::string& key,
                              const RemoteEntry& entry) {
    const int dir = at.dir->get();
    Fetched f;
    const std::size_t name_max = folder_name_max(dir);
    if (at.name.size() > name_max) {
        f.outcome = LocalOutcome::NameRefused;
        return f;
    }
    f.part_name = partial_name_for(at.name, name_max);
    f.part = at.path.parent_path() / f.part_name;
    HV_TRY(before_transfer(ctx, entry.size));

    // A partial file left by an interrupted run is dropped; the new one must be ours alone.
    auto create_part = [&] {
        return ::openat(dir, f.part_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    };
    Fd out(create_part());
    if (!out.valid() && errno == EEXIST) {
        ::unlinkat(dir, f.part_name.c_str(), 0);
        out = Fd(create_part());
    }
    if (!out.valid()) {
        if (name_refused(errno)) {
            f.outcome = LocalOutcome::NameRefused;
            return f;
        }
        return os_error("écriture de", f.part, errno);
    }
    auto drop_part = [&] { ::unlinkat(dir, f.part_name.c_str(), 0); };

    std::optional<std::uint64_t> total;
    std::uint64_t written = 0;
    std::uint64_t last_percent = std::numeric_limits<std::uint64_t>::max();
    const std::string name(key_name(key));
    Fingerprint print;
    auto got = webdav::webdav_get(
        ctx.client, key,
        [&](std::string_view chunk) -> Status {
            HV_TRY(write_all(out.get(), chunk, f.part));
            print.add(chunk);
            written += chunk.size();
            const std::uint64_t percent = (total && *total != 0) ? written * 100 / *total : 0;
            if (percent != last_percent) {
                last_percent = percent;
                if (ctx.events) ctx.events->progress(SyncProgress{name, TransferDirection::Down, written, total});
            }
            return {};
        },
        [&](const http::ResponseHead& head) { total = head.content_length; });
    if (!got) {
        drop_part();
        return std::move(got).error();
    }
    if (total && written != *total) {
        drop_part();
        return error::network_error(fmt::format("réponse incomplète pour {} : {} octets reçus sur {}", key, written, *total));
    }
    // Without a stated length only the listing says how long the file is.
    if (!total && entry.size && written != *entry.size) {
        drop_part();
        f.outcome = LocalOutcome::RemoteChanged;
        return f;
    }
    if (::fsync(out.get()) != 0 || ::fstat(out.get(), &f.st) != 0) {
        int err = errno;
        drop_part();
        return os_error("écriture de", f.part, err);
    }
    f.fingerprint = print.value();
    return f;
}

// Fills `buf` from `offset` on, short only at the end of the file.
Result<std::size_t> read_full(int fd, std::vector<char>& buf, off_t offset, const fs::path& path) {
    std::size_t got = 0;
    while (got < buf.size()) {
        ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, offset + static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error("lecture de", path, errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// Whether the two open files hold the same bytes; `b_print` gets the bytes of `b` read.
Result<bool> same_bytes(int a, int b, const fs::path& a_path, const fs::path& b_path, Fingerprint& b_print) {
    std::vector<char> x(64 * 1024), y(64 * 1024);
    off_t at = 0;
    for (;;) {
        if (pass_stop_requested()) return pass_stopped_error();
        auto n = read_full(a, x, at, a_path);
        if (!n) return std::move(n).error();
        auto m = read_full(b, y, at, b_path);
        if (!m) return std::move(m).error();
        b_print.add(std::string_view(y.data(), *m));
        if (*n != *m) return false;
        if (*n == 0) return true;
        if (std::memcmp(x.data(), y.data(), *n) != 0) return false;
        at += static_cast<off_t>(*n);
    }
}

Status record_download(const PassContext& ctx, const std::string& key, const RemoteEntry& entry, const LocalStamp& s,
                       std::uint64_t fingerprint) {
    return record_file_row(ctx, state::StateRow{key, false, as_signed(entry.size), entry.last_modified,
                                                static_cast<std::int64_t>(s.size), static_cast<std::int64_t>(s.mtime),
                                                static_cast<std::int64_t>(s.mtime_nsec),
                                                static_cast<std::int64_t>(fingerprint)});
}

// Renames the file at `at` aside under a conflict-copy name free both locally and in the
// drive's listing; gives the copy's key.
Result<std::string> move_aside(const PassContext& ctx, const LocalTree& tree, const std::string& key, const Located& at,
                               const RemoteListing& remote) {
    const std::string stamp = conflict_stamp_now();
    const std::string label = device_label(ctx.device_name);
    const std::string_view parent = parent_key(key).empty() ? std::string_view(tree.zone()) : parent_key(key);
    const std::size_t name_max = folder_name_max(at.dir->get());
    for (unsigned n = 1; n < 10000; ++n) {
        const std::string copy = conflict_copy_name(at.name, stamp, label, n, name_max);
        std::string copy_key = child_key(parent, copy);
        if (remote.count(copy_key)) continue;
        if (rename_noreplace(at.dir->get(), at.name.c_str(), copy.c_str()) == 0) return copy_key;
        if (errno != EEXIST) return os_error("mise à l'écart de", at.path, errno);
    }
    return os_error("mise à l'écart de", at.path, EEXIST);
}

}  // namespace

Result<LocalOutcome> download_to_part(const PassContext& ctx, const LocalTree& tree, const std::string& key,
                                      const RemoteEntry& entry, std::optional<LocalEntry> walked) {
    auto located = tree.locate(key, true, "création de");
    if (!located) return std::move(located).error();
    // Checked before the fetch to spare it, and again before the rename, which is what counts.
    auto as_walked = target_as_walked(ctx, key, *located, walked);
    if (!as_walked) return std::move(as_walked).error();
    if (!*as_walked) return LocalOutcome::Changed;
    auto fetched = fetch_to_part(ctx, *located, key, entry);
    if (!fetched) return std::move(fetched).error();
    const Located& at = *located;
    const int dir = at.dir->get();
    const Fetched& f = *fetched;
    if (f.outcome != LocalOutcome::Done) return f.outcome;
    auto drop_part = [&] { ::unlinkat(dir, f.part_name.c_str(), 0); };
    auto ready = ready_to_land(ctx, tree, key, at, f.part_name);
    if (!ready || *ready != LocalOutcome::Done) return ready;

    // The target must still be what the walk saw; a file that appeared or changed meanwhile is kept.
    if (!walked) {
        if (rename_noreplace(dir, f.part_name.c_str(), at.name.c_str()) != 0) {
            int err = errno;
            drop_part();
            if (err == EEXIST) return LocalOutcome::Changed;
            if (name_refused(err)) return LocalOutcome::NameRefused;
            return os_error("écriture de", at.path, err);
        }
    } else {
        auto still = target_as_walked(ctx, key, at, walked);
        if (!still || !*still) {
            drop_part();
            if (!still) return std::move(still).error();
            return LocalOutcome::Changed;
        }
        if (::renameat(dir, f.part_name.c_str(), dir, at.name.c_str()) != 0) {
            int err = errno;
            drop_part();
            return os_error("écriture de", at.path, err);
        }
    }
    tree.touched(at);
    // The row holds the stamp of the file we wrote: a change made after the rename reads as one.
    HV_TRY(record_download(ctx, key, entry, stamp_of(f.st), f.fingerprint));
    return LocalOutcome::Done;
}

Result<BothSides> settle_both_sides(const PassContext& ctx, const LocalTree& tree, const std::string& key,
                                    const RemoteEntry& entry, const LocalEntry& seen, const RemoteListing& remote) {
    auto located = tree.locate(key, false, "mise à l'écart de");
    if (!located) return std::move(located).error();
    const Located& at = *located;
    const int dir = at.dir->get();
    std::optional<LocalEntry> walked = seen;
    const LocalStamp walked_stamp = stamp_of(seen);
    auto as_walked = target_as_walked(ctx, key, at, walked);
    if (!as_walked) return std::move(as_walked).error();
    if (!*as_walked) return BothSides{BothOutcome::NotDone, {}, LocalOutcome::Changed};

    auto fetched = fetch_to_part(ctx, at, key, entry);
    if (!fetched) return std::move(fetched).error();
    const Fetched& f = *fetched;
    if (f.outcome != LocalOutcome::Done) return BothSides{BothOutcome::NotDone, {}, f.outcome};
    auto drop_part = [&] { ::unlinkat(dir, f.part_name.c_str(), 0); };

    // Same bytes on both sides (an earlier pass cut short after the transfer, a PUT stored but
    // answered with an error): nothing to set aside, the two sides agree. The bytes compared are
    // those of the file at the name with the walked size and time, not written while read (its
    // change time kept, still at the name); the row takes their fingerprint.
    if (static_cast<std::uint64_t>(f.st.st_size) == seen.size) {
        Fd mine(::openat(dir, at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        Fd part(::openat(dir, f.part_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st{};
        if (mine.valid() && part.valid() && fresh_stat(mine.get(), st) && S_ISREG(st.st_mode) &&
            stamp_of(st) == walked_stamp) {
            Fingerprint print;
            auto same = same_bytes(part.get(), mine.get(), f.part, at.path, print);
            if (!same) {
                drop_part();
                return std::move(same).error();
            }
            struct stat named{};
            if (*same && unchanged_since(mine.get(), st) && still_at_name(at, st, named)) {
                drop_part();
                HV_TRY(record_download(ctx, key, entry, walked_stamp, print.value()));
                return BothSides{BothOutcome::Agreed, {}};
            }
        }
    }

    auto still = target_as_walked(ctx, key, at, walked);
    if (!still || !*still) {
        drop_part();
        if (!still) return std::move(still).error();
        return BothSides{BothOutcome::NotDone, {}, LocalOutcome::Changed};
    }
    auto ready = ready_to_land(ctx, tree, key, at, f.part_name);
    if (!ready) return std::move(ready).error();
    if (*ready != LocalOutcome::Done) return BothSides{BothOutcome::NotDone, {}, *ready};
    auto copy = move_aside(ctx, tree, key, at, remote);
    if (!copy) {
        drop_part();
        return std::move(copy).error();
    }
    tree.touched(at);
    if (rename_noreplace(dir, f.part_name.c_str(), at.name.c_str()) != 0) {
        int err = errno;
        drop_part();
        // Something took the name meanwhile; the copy is sent as a new file next pass.
        if (err == EEXIST) return BothSides{BothOutcome::NotDone, {}, LocalOutcome::Changed};
        return os_error("écriture de", at.path, err);
    }
    HV_TRY(record_download(ctx, key, entry, stamp_of(f.st), f.fingerprint));
    return BothSides{BothOutcome::Copied, std::move(*copy)};
}

Result<LocalOutcome> upload_with_progress(const PassContext& ctx, const LocalTree& tree, const std::string& key,
                                          const webdav::Precondition& pre) {
    auto located = tree.locate(key, false, "lecture de");
    if (!located) return std::move(located).error();
    const Located& at = *located;
    // Non-blocking so that a pipe put in its place since the walk cannot hang the pass.
    Fd in(::openat(at.dir->get(), at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in.valid()) return os_error("lecture de", at.path, errno);
    struct stat st{};
    if (!fresh_stat(in.get(), st)) return os_error("lecture de", at.path, errno);
    if (!S_ISREG(st.st_mode)) return os_error("lecture de", at.path, EINVAL);
    const LocalStamp opened = stamp_of(st);
    const std::uint64_t total = opened.size;
    const std::string name(key_name(key));

    std::uint64_t done = 0;
    std::uint64_t last_percent = std::numeric_limits<std::uint64_t>::max();
    Fingerprint print;
    const int fd = in.get();
    const fs::path local = at.path;
    auto resized = [&] {
        return AppError::other(
            fmt::format("envoi de {} : le fichier a changé de taille pendant l'envoi", lossy_utf8(local.native())));
    };
    auto read = [&, fd](char* buf, std::size_t cap) -> Result<std::size_t> {
        // A file that grows or shrinks meanwhile would send a mix of old and new bytes, or stall
        // the request waiting for bytes that never come: the upload ends at once.
        struct stat now{};
        if (::fstat(fd, &now) != 0) return os_error("lecture de", local, errno);
        if (static_cast<std::uint64_t>(now.st_size) != total) return resized();
        // Never more than announced, and at most 4096 bytes a chunk.
        std::size_t want = std::min<std::uint64_t>({cap, 4096, total - done});
        if (want == 0) return std::size_t{0};
        ssize_t n;
        do n = ::read(fd, buf, want);
        while (n < 0 && errno == EINTR);
        if (n < 0) return os_error("lecture de", local, errno);
        if (n == 0) return resized();
        print.add(std::string_view(buf, static_cast<std::size_t>(n)));
        done += static_cast<std::uint64_t>(n);
        std::uint64_t percent = 0;
        if (total != 0) {
            const std::uint64_t scaled =
                done > std::numeric_limits<std::uint64_t>::max() / 100 ? std::numeric_limits<std::uint64_t>::max()
                                                                        : done * 100;
            percent = scaled / total;
        }
        if (n > 0 && percent != last_percent) {
            last_percent = percent;
            if (ctx.events) ctx.events->progress(SyncProgress{name, TransferDirection::Up, done, total});
        }
        return static_cast<std::size_t>(n);
    };
    // A kept connection the server dropped makes the client send the body again from the start.
    auto rewind = [&, fd]() -> bool {
        if (::lseek(fd, 0, SEEK_SET) != 0) return false;
        print.reset();
        done = 0;
        last_percent = std::numeric_limits<std::uint64_t>::max();
        return true;
    };
    HV_TRY(before_transfer(ctx, total));
    std::optional<std::string> put_tag;
    auto sent = webdav::webdav_put_if(ctx.client, key, total, read, rewind, pre, &put_tag);
    if (!sent) return std::move(sent).error();
    if (*sent == webdav::WriteOutcome::PreconditionFailed) return LocalOutcome::RemoteChanged;
    // Rewritten in place while it was read, the drive may hold a mix of two versions; replaced
    // by a file of the same stamp, the row could not tell the two apart. Either way the row keeps
    // no local side, so the next pass sends what is at the name.
    const std::optional<std::uint64_t> sent_print = done == total ? std::optional(print.value()) : std::nullopt;
    const ReadAs read_back = read_as(in.get(), st, at, sent_print);
    const bool rewritten = read_back == ReadAs::Rewritten;
    std::optional<LocalStamp> stamp;
    if (read_back == ReadAs::Whole) stamp = opened;
    auto recorded = record_after_write(ctx, tree, key, total, put_tag, stamp, sent_print);
    if (!recorded) return std::move(recorded).error();
    if (!*recorded) return LocalOutcome::NotRecorded;
    if (rewritten) return LocalOutcome::Changed;
    return LocalOutcome::Done;
}

Result<bool> record_after_write(const PassContext& ctx, const LocalTree& tree, const std::string& key,
                                std::optional<std::uint64_t> sent, const std::optional<std::string>& put_tag,
                                std::optional<LocalStamp> stamp, std::optional<std::uint64_t> fingerprint) {
    HV_TRY(sync_path_segments(tree.zone(), key));
    auto entry = webdav::webdav_stat(ctx.client, key);
    if (!entry) return std::move(entry).error();
    // Another client may have written in the gap: only our own bytes are recorded as agreed.
    const auto& e = *entry;
    bool ours = e && !e->is_dir && sent && e->size == sent;
    if (ours && put_tag && e->etag && webdav::strong_etag(*put_tag) != webdav::strong_etag(*e->etag)) ours = false;
    if (!ours) {
        log::logf(log::Level::Info, log::kSync, "{} : le drive ne montre pas ce qui vient d'être écrit — aucun état enregistré",
                  key);
        // Without a row the next pass compares the bytes of both sides.
        HV_TRY(forget_rows(ctx, key));
        return false;
    }
    state::StateRow row{key, false, as_signed(e->size), e->last_modified, {}, {}};
    if (stamp) {
        row.local_size = static_cast<std::int64_t>(stamp->size);
        row.local_mtime = static_cast<std::int64_t>(stamp->mtime);
        row.local_mtime_nsec = static_cast<std::int64_t>(stamp->mtime_nsec);
        if (fingerprint) row.local_fingerprint = static_cast<std::int64_t>(*fingerprint);
    }
    HV_TRY(record_file_row(ctx, row));
    return true;
}

std::string conflict_stamp_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::tzset();
    ::localtime_r(&t, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %Hh%M", &tm);
    return std::string(buf, n);
}

}  // namespace homvale::sync
