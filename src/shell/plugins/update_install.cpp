#include "shell/plugins/update_install.hpp"

#include <fcntl.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "shell/plugins/log.hpp"

namespace homvale::shell::update {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::string_view kJournalHeader = "homvale-install 1";
constexpr std::string_view kJournalReady = "ready";
constexpr std::string_view kJournalUndo = "undo";

AppError bad_archive(std::string_view why) {
    return AppError::other(fmt::format("archive de mise à jour illisible : {}", why));
}

std::optional<std::uint64_t> octal(std::string_view field) {
    std::uint64_t v = 0;
    bool any = false;
    for (char c : field) {
        if (c == '\0' || c == ' ') {
            if (any) break;
            continue;
        }
        if (c < '0' || c > '7') return std::nullopt;
        v = v * 8 + static_cast<std::uint64_t>(c - '0');
        any = true;
    }
    if (!any) return std::nullopt;
    return v;
}

std::string_view cstr(std::string_view field) { return field.substr(0, field.find('\0')); }

// Control characters are refused too: a path is one line of the journal.
bool safe_relative(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    if (std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        return false;
    while (!path.empty()) {
        auto slash = path.find('/');
        auto seg = path.substr(0, slash);
        if (seg.empty() || seg == "." || seg == "..") return false;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return true;
}

bool ends_with(std::string_view name, std::string_view suffix) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

// A segment named like a file the installer writes beside its targets or at the top of the
// prefix: an archive member with that name would be taken for one of them.
bool installer_name(std::string_view path) {
    while (!path.empty()) {
        auto slash = path.find('/');
        auto seg = path.substr(0, slash);
        if (ends_with(seg, kNewSuffix) || ends_with(seg, kOldSuffix) || ends_with(seg, kJournalName) ||
            seg.rfind(kDownloadPrefix, 0) == 0)
            return true;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return false;
}

// One member header: none at the end-of-archive block.
struct Header {
    std::string path;
    bool directory = false;
    unsigned mode = 0644;
    std::uint64_t size = 0;
};

Result<std::optional<Header>> parse_header(std::string_view h) {
    if (h.find_first_not_of('\0') == std::string_view::npos) return std::optional<Header>();
    unsigned sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    auto stored = octal(h.substr(148, 8));
    if (!stored || *stored != sum) return bad_archive("somme de contrôle d'en-tête fausse");
    if (h.substr(257, 5) != "ustar") return bad_archive("format inconnu");
    auto size = octal(h.substr(124, 12));
    auto mode = octal(h.substr(100, 8));
    if (!size || !mode) return bad_archive("en-tête illisible");
    std::string name(cstr(h.substr(0, 100)));
    std::string prefix(cstr(h.substr(345, 155)));
    if (!prefix.empty()) name = prefix + "/" + name;
    char type = h[156];
    if (type != '0' && type != '\0' && type != '5')
        return bad_archive(fmt::format("type de membre non pris en charge pour {}", name));
    while (!name.empty() && name.back() == '/') name.pop_back();
    if (name.rfind("./", 0) == 0) name.erase(0, 2);
    if (!safe_relative(name) || installer_name(name)) return bad_archive(fmt::format("chemin refusé {}", name));
    Header out;
    out.path = std::move(name);
    out.directory = type == '5';
    out.mode = static_cast<unsigned>(*mode) & 0777;
    out.size = out.directory ? 0 : *size;
    return std::optional<Header>(std::move(out));
}

std::uint64_t padded(std::uint64_t size) { return (size + kBlock - 1) / kBlock * kBlock; }

// A member of an archive file: where its content starts.
struct Member {
    Header header;
    std::uint64_t offset = 0;
};

Status read_exact(int fd, std::uint64_t offset, char* out, std::size_t len) {
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = ::pread(fd, out + done, len - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AppError::other(fmt::format("lecture de la mise à jour : {}", std::strerror(errno)));
        if (n == 0) return bad_archive("fin inattendue");
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Reads the headers only; the contents stay in the file.
Result<std::vector<Member>> scan_archive(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return AppError::other(fmt::format("lecture de la mise à jour : {}", std::strerror(errno)));
    const auto total = static_cast<std::uint64_t>(st.st_size);
    std::vector<Member> out;
    std::uint64_t pos = 0;
    std::string block(kBlock, '\0');
    for (;;) {
        if (pos + kBlock > total) return bad_archive("fin inattendue");
        HV_TRY(read_exact(fd, pos, block.data(), kBlock));
        auto h = parse_header(block);
        if (!h) return std::move(h).error();
        if (!*h) break;
        pos += kBlock;
        if ((*h)->size > total - pos) return bad_archive("fin inattendue");
        out.push_back({std::move(**h), pos});
        pos += padded(out.back().header.size);
    }
    return out;
}

AppError os_error(std::string_view what, const fs::path& p, int err = errno) {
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
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string base_of(const std::string& rel) {
    auto slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// What is at `name` in the folder `dir`, the name's own kind (a link is not followed); none when
// absent, and errno tells why.
std::optional<struct stat> stat_at(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return st;
}

// `name` in `dir` opened for reading when it is a regular file (its status in `st`), else a
// closed fd. The kind is checked before the open and again on the open file, which neither
// follows a link nor waits for a writer at a FIFO.
OwnedFd open_regular(int dir, const std::string& name, struct stat& st) {
    auto before = stat_at(dir, name);
    if (!before || !S_ISREG(before->st_mode)) return OwnedFd();
    OwnedFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return OwnedFd();
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return OwnedFd();
    return fd;
}

// Unlinks a file that may be absent; false on any other failure.
bool remove_at(int dir, const std::string& name) { return ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT; }

// The folders of the prefix, each opened once from its parent without following a link, and
// held: what is written later goes through them, so that a folder swapped for a link after its
// check is never followed.
class Folders {
public:
    Folders(int prefix_fd, fs::path prefix) : prefix_fd_(prefix_fd), prefix_(std::move(prefix)) {}

    // The folder `rel` ("" is the prefix), or -1 with errno: ENOENT when absent, ELOOP or ENOTDIR
    // when it or a folder on its way is a link or no folder.
    int open(const std::string& rel) {
        if (rel.empty()) return prefix_fd_;
        if (auto it = held_.find(rel); it != held_.end()) return it->second.get();
        int parent = open(parent_of(rel));
        if (parent < 0) return -1;
        int fd = ::openat(parent, base_of(rel).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return -1;
        held_.emplace(rel, OwnedFd(fd));
        return fd;
    }

    // A held folder that is no longer the one at its name (moved, or swapped for a link).
    std::optional<std::string> moved() const {
        for (const auto& [rel, fd] : held_) {
            auto it = held_.find(parent_of(rel));
            int parent = it == held_.end() ? prefix_fd_ : it->second.get();
            struct stat held {};
            auto now = stat_at(parent, base_of(rel));
            if (::fstat(fd.get(), &held) != 0 || !now || now->st_dev != held.st_dev || now->st_ino != held.st_ino)
                return rel;
        }
        return std::nullopt;
    }

    fs::path path(const std::string& rel) const { return rel.empty() ? prefix_ : prefix_ / rel; }
    int prefix_fd() const { return prefix_fd_; }

private:
    int prefix_fd_;
    fs::path prefix_;
    std::map<std::string, OwnedFd> held_;
};

void sync_fd(int fd) {
    if (fd >= 0) ::fsync(fd);
}

// Copies `size` bytes at `offset` of the archive into a new file of `dir`, synced, with the mode
// asked for whatever the umask.
Status write_member(int archive_fd, const Member& m, int dir, const std::string& name, const fs::path& shown) {
    if (!remove_at(dir, name)) return os_error("écriture", shown);
    OwnedFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return os_error("écriture", shown);
    std::string buf(256 * 1024, '\0');
    std::uint64_t left = m.header.size, at = m.offset;
    while (left > 0) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        HV_TRY(read_exact(archive_fd, at, buf.data(), n));
        HV_TRY(write_all(fd.get(), buf.data(), n, shown));
        left -= n;
        at += n;
    }
    if (::fchmod(fd.get(), m.header.mode & 0755) != 0 || ::fsync(fd.get()) != 0) return os_error("écriture", shown);
    return {};
}

// ---------------------------------------------------------------------------------------------
// The journal

enum class Kind : char { Replaced = 'r', Added = 'n', Folder = 'd' };

struct JournalEntry {
    Kind kind;
    std::string path;  // relative to the prefix
};

struct Journal {
    std::string version;  // what the install records once the program is in place
    std::vector<JournalEntry> entries;
    bool ready = false;
    bool undoing = false;  // an undo began: it is carried on, whatever it already removed
};

constexpr std::size_t kMaxVersion = 64;
constexpr std::size_t kMaxJournal = 1024 * 1024;

bool plain_version(std::string_view v) {
    return !v.empty() && v.size() <= kMaxVersion && std::all_of(v.begin(), v.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+';
    });
}

std::string journal_text(const std::string& version, const std::vector<JournalEntry>& entries) {
    std::string out = fmt::format("{}\nv {}\n", kJournalHeader, version);
    for (const auto& e : entries) out += fmt::format("{} {}\n", static_cast<char>(e.kind), e.path);
    return out;
}

Status append_synced(int dir, std::string_view name, std::string_view text, bool create, const fs::path& shown) {
    // Without O_NONBLOCK a FIFO at the name would hold the install until someone reads it.
    int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? (O_CREAT | O_TRUNC) : O_APPEND);
    OwnedFd fd(::openat(dir, std::string(name).c_str(), flags, 0600));
    struct stat st {};
    if (!fd) return os_error("écriture", shown);
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return os_error("écriture", shown, EINVAL);
    HV_TRY(write_all(fd.get(), text.data(), text.size(), shown));
    if (::fsync(fd.get()) != 0) return os_error("écriture", shown);
    return {};
}

// What the start finds in the journal: none at all (the installer was killed while writing
// its first line, before anything else), a journal as the installer writes them, or one that
// it cannot have written.
struct ReadJournal {
    std::optional<Journal> journal;
    std::optional<std::string> foreign;  // why the installer cannot have written it
};

// Only whole lines count: a line cut by a crash names nothing that was written yet, since the
// journal is complete before the first file is, and "ready" before the first rename.
ReadJournal read_journal(int prefix_fd) {
    ReadJournal out;
    struct stat st {};
    OwnedFd fd = open_regular(prefix_fd, std::string(kJournalName), st);
    if (!fd) {
        out.foreign = "ce n'est pas un fichier lisible";
        return out;
    }
    if (static_cast<std::uint64_t>(st.st_size) > kMaxJournal) {
        out.foreign = "il est trop grand";
        return out;
    }
    std::string all(static_cast<std::size_t>(st.st_size), '\0');
    if (!all.empty() && !read_exact(fd.get(), 0, all.data(), all.size())) {
        out.foreign = "il est illisible";
        return out;
    }
    auto header_end = all.find('\n');
    if (header_end == std::string::npos) {
        if (std::string_view(kJournalHeader).substr(0, all.size()) == all) return out;  // cut in its first line
        out.foreign = "son en-tête est inconnu";
        return out;
    }
    if (std::string_view(all).substr(0, header_end) != kJournalHeader) {
        out.foreign = "son en-tête est inconnu";
        return out;
    }
    Journal j;
    std::size_t pos = header_end + 1;
    std::optional<std::string> bad;
    while (!bad && pos < all.size()) {
        auto nl = all.find('\n', pos);
        if (nl == std::string::npos) break;
        std::string_view line(all.data() + pos, nl - pos);
        pos = nl + 1;
        if (j.undoing) bad = "une ligne suit « undo »";
        else if (line == kJournalUndo) j.undoing = true;
        else if (j.ready) bad = "une ligne suit « ready »";
        else if (line == kJournalReady) j.ready = true;
        else if (line.size() > 2 && line[0] == 'v' && line[1] == ' ' && j.version.empty() && j.entries.empty()) {
            j.version = std::string(line.substr(2));
            if (!plain_version(j.version)) bad = "sa version est illisible";
        } else if (line.size() > 2 && line[1] == ' ' && (line[0] == 'r' || line[0] == 'n' || line[0] == 'd')) {
            std::string path(line.substr(2));
            if (!safe_relative(path)) bad = fmt::format("le chemin {} est refusé", path);
            else j.entries.push_back({static_cast<Kind>(line[0]), std::move(path)});
        } else {
            bad = "une ligne est illisible";
        }
    }
    if (bad) out.foreign = std::move(bad);
    else out.journal = std::move(j);
    return out;
}

int do_rename(const InstallSteps& steps, int from_dir, const std::string& from, int to_dir, const std::string& to) {
    return steps.rename ? steps.rename(from_dir, from.c_str(), to_dir, to.c_str())
                        : ::renameat(from_dir, from.c_str(), to_dir, to.c_str());
}

// Undoes an install from its journal: old files back, added files, new files and created
// folders removed. The journal goes last, so that an undo cut short is taken up again.
Status undo(Folders& folders, const Journal& j, const InstallSteps& steps) {
    const int prefix_fd = folders.prefix_fd();
    const fs::path jp = folders.path(std::string(kJournalName));
    // Noted first: the program's new file goes early in an undo, and its absence alone would
    // read as a finished install.
    if (!j.undoing) HV_TRY(append_synced(prefix_fd, kJournalName, std::string(kJournalUndo) + "\n", false, jp));
    std::optional<AppError> failed;
    for (auto it = j.entries.rbegin(); it != j.entries.rend(); ++it) {
        const std::string name = base_of(it->path);
        const fs::path shown = folders.path(it->path);
        int dir = folders.open(parent_of(it->path));
        if (dir < 0) continue;  // its folder is gone: nothing of it is left to undo
        const std::string old = name + std::string(kOldSuffix), fresh = name + std::string(kNewSuffix);
        switch (it->kind) {
            case Kind::Replaced: {
                // While the target is still the old file, both names are one file and the
                // rename does nothing: the backup is dropped below.
                if (stat_at(dir, old) && do_rename(steps, dir, old, dir, name) != 0) {
                    // The backup is all that is left of the old file: kept for the next try.
                    if (!failed) failed = os_error("restauration", shown);
                    continue;
                }
                if (!remove_at(dir, old) && !failed) failed = os_error("restauration", shown);
                if (!remove_at(dir, fresh) && !failed) failed = os_error("nettoyage", shown);
                sync_fd(dir);
                break;
            }
            case Kind::Added:
                // Before "ready" nothing was renamed: a file there now is not the installer's.
                if (j.ready && !remove_at(dir, name) && !failed) failed = os_error("restauration", shown);
                if (!remove_at(dir, fresh) && !failed) failed = os_error("nettoyage", shown);
                break;
            case Kind::Folder:
                ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);  // only when left empty
                break;
        }
    }
    if (failed) return *failed;
    if (!remove_at(prefix_fd, std::string(kJournalName))) return os_error("nettoyage", jp);
    sync_fd(prefix_fd);
    return {};
}

// What the record says of the program it was written for: a copy put in place otherwise (by
// hand, by a script) has another size or time, and the record no longer speaks for it.
std::string program_identity(const struct stat& st) {
    return fmt::format("program {} {}.{:09}", static_cast<std::uint64_t>(st.st_size),
                       static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec));
}

// Moves an object that is not the installer's file out of one of its names, under
// "<name>.rejected" and never over what is there.
bool set_aside(int prefix_fd, const std::string& name, const fs::path& prefix) {
    const std::string aside = name + ".rejected";
    if (::renameat2(prefix_fd, name.c_str(), prefix_fd, aside.c_str(), RENAME_NOREPLACE) != 0) return false;
    log::warn(log::kShell, fmt::format("{} n'est pas un fichier ordinaire : mis de côté sous {}", (prefix / name).string(),
                                       (prefix / aside).string()));
    return true;
}

// Writes the installed version and the program's identity in the prefix, whole or not at all.
// A folder at the record's name or at its temporary one is set aside; a file, a link or a FIFO
// there is replaced.
Status record_version(Folders& folders, const std::string& version) {
    const int prefix_fd = folders.prefix_fd();
    const fs::path prefix = folders.path("");
    const std::string name(kVersionName), temp = name + std::string(kNewSuffix);
    int bin = folders.open(parent_of(std::string(kProgramPath)));
    auto program = bin < 0 ? std::nullopt : stat_at(bin, base_of(std::string(kProgramPath)));
    if (!program || !S_ISREG(program->st_mode)) return os_error("lecture", prefix / std::string(kProgramPath));
    if (!remove_at(prefix_fd, temp) && !(errno == EISDIR && set_aside(prefix_fd, temp, prefix)))
        return os_error("écriture", prefix / temp);
    HV_TRY(append_synced(prefix_fd, temp, version + "\n" + program_identity(*program) + "\n", true, prefix / temp));
    if (::renameat(prefix_fd, temp.c_str(), prefix_fd, name.c_str()) != 0) {
        const int err = errno;
        if (err != EISDIR || !set_aside(prefix_fd, name, prefix) ||
            ::renameat(prefix_fd, temp.c_str(), prefix_fd, name.c_str()) != 0) {
            ::unlinkat(prefix_fd, temp.c_str(), 0);
            return os_error("écriture", prefix / name, err);
        }
    }
    return {};
}

// Ends an install whose program was renamed: its version is recorded, the backups go, then
// the journal. The program is in place already: a record that cannot be written is logged
// and holds up nothing else.
Status finish(Folders& folders, const Journal& j) {
    const int prefix_fd = folders.prefix_fd();
    if (!j.version.empty()) {
        if (auto st = record_version(folders, j.version); !st)
            log::warn(log::kShell,
                      fmt::format("mise à jour {} : la version installée n'est pas notée : {}", j.version, st.error().message()));
    }
    std::optional<AppError> failed;
    for (const auto& e : j.entries) {
        if (e.kind == Kind::Folder) continue;
        int dir = folders.open(parent_of(e.path));
        if (dir < 0) continue;
        for (auto suffix : {kOldSuffix, kNewSuffix})
            if (!remove_at(dir, base_of(e.path) + std::string(suffix)) && !failed)
                failed = os_error("nettoyage", folders.path(e.path));
    }
    if (failed) return *failed;
    if (!remove_at(prefix_fd, std::string(kJournalName))) return os_error("nettoyage", folders.path(std::string(kJournalName)));
    sync_fd(prefix_fd);
    return {};
}

bool program_renamed(Folders& folders) {
    int bin = folders.open(parent_of(std::string(kProgramPath)));
    return bin < 0 || !stat_at(bin, base_of(std::string(kProgramPath)) + std::string(kNewSuffix));
}

bool under_install_folders(const std::string& p, bool folder) {
    if (folder && (p == "bin" || p == "share")) return true;
    return p.rfind("bin/", 0) == 0 || p.rfind("share/", 0) == 0;
}

// Why recovery may not act on this journal: an entry that the installer cannot have written,
// or a file it would rename or remove that is not one the installer leaves. None when every
// entry is the installer's.
std::optional<std::string> foreign_entry(Folders& folders, const Journal& j) {
    std::set<std::string> seen;
    const JournalEntry* last_file = nullptr;
    for (const auto& e : j.entries) {
        const bool folder = e.kind == Kind::Folder;
        if (!under_install_folders(e.path, folder)) return fmt::format("{} n'est pas sous bin/ ou share/", e.path);
        if (installer_name(e.path)) return fmt::format("{} porte un nom de l'installateur", e.path);
        if (!seen.insert(e.path).second) return fmt::format("{} y est deux fois", e.path);
        if (!folder) last_file = &e;
        int dir = folders.open(parent_of(e.path));
        if (dir < 0) {
            if (errno == ENOENT) continue;  // nothing of it is on the disk
            return fmt::format("le chemin de {} passe par un lien", e.path);
        }
        const std::string name = base_of(e.path);
        if (folder) {
            auto st = stat_at(dir, name);
            if (st && !S_ISDIR(st->st_mode)) return fmt::format("{} n'est pas un dossier", e.path);
            continue;
        }
        auto target = stat_at(dir, name);
        auto fresh = stat_at(dir, name + std::string(kNewSuffix));
        auto old = stat_at(dir, name + std::string(kOldSuffix));
        for (const auto& [st, suffix] : {std::pair{&target, std::string_view()}, {&fresh, kNewSuffix}, {&old, kOldSuffix}}) {
            if (*st && !S_ISREG((*st)->st_mode))
                return fmt::format("{}{} n'est pas un fichier ordinaire", e.path, suffix);
        }
        if (old && e.kind == Kind::Added) return fmt::format("{}{} n'est pas une sauvegarde de l'installateur", e.path, kOldSuffix);
        // The installer's backup is a second name of the old file until the new one is renamed
        // over it, which happens only after "ready" and takes the new file's name away.
        if (old && (fresh || !j.ready) &&
            (!target || target->st_dev != old->st_dev || target->st_ino != old->st_ino))
            return fmt::format("{}{} n'est pas une sauvegarde de l'installateur", e.path, kOldSuffix);
    }
    // Complete once "ready" is written (a kill may cut it before): the program comes last.
    if (j.ready && (!last_file || last_file->path != kProgramPath)) return "le programme n'en est pas la dernière entrée";
    return std::nullopt;
}

// Strays that a stopped install of an earlier version, which kept no journal, left beside the
// program's own files.
void remove_strays_in(Folders& folders, const std::string& rel) {
    int dir = folders.open(rel);
    if (dir < 0) return;
    int listing = ::dup(dir);
    if (listing < 0) return;
    DIR* d = ::fdopendir(listing);
    if (!d) {
        ::close(listing);
        return;
    }
    ::rewinddir(d);
    std::vector<std::string> strays;
    while (auto* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (!ends_with(name, kNewSuffix) && !ends_with(name, kOldSuffix)) continue;
        auto st = stat_at(dir, name);
        if (st && S_ISREG(st->st_mode)) strays.push_back(std::move(name));
    }
    ::closedir(d);
    for (const auto& name : strays)
        if (::unlinkat(dir, name.c_str(), 0) == 0)
            log::info(log::kShell, fmt::format("reste de mise à jour supprimé : {}", folders.path(rel + "/" + name).string()));
}

// The names of the folder `dir` holds (the folder itself stays open).
std::vector<std::string> names_in(int dir) {
    std::vector<std::string> out;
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

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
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
    OwnedFd out(::open(dir.c_str(), O_RDWR | O_TMPFILE | O_EXCL | O_CLOEXEC, 0600));
    if (!out && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without nameless files: a random private name, gone at once.
        std::string tmpl = (dir / (std::string(kDownloadPrefix) + "copie-XXXXXX")).string();
        out = OwnedFd(::mkostemp(tmpl.data(), O_CLOEXEC));
        if (out) ::unlink(tmpl.c_str());
    }
    if (!out) return os_error("copie privée de la mise à jour", dir);
    std::string buf(256 * 1024, '\0');
    std::uint64_t at = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AppError::other(fmt::format("lecture de la mise à jour : {}", std::strerror(errno)));
        if (n == 0) break;
        HV_TRY(write_all(out.get(), buf.data(), static_cast<std::size_t>(n), dir));
        at += static_cast<std::uint64_t>(n);
    }
    return out;
}

Result<std::vector<ArchiveEntry>> read_archive(std::string_view bytes) {
    std::vector<ArchiveEntry> out;
    std::size_t pos = 0;
    for (;;) {
        if (pos + kBlock > bytes.size()) return bad_archive("fin inattendue");
        auto h = parse_header(bytes.substr(pos, kBlock));
        if (!h) return std::move(h).error();
        if (!*h) break;
        pos += kBlock;
        ArchiveEntry e;
        e.path = (*h)->path;
        e.directory = (*h)->directory;
        e.mode = (*h)->mode;
        if (!e.directory) {
            if ((*h)->size > bytes.size() - pos) return bad_archive("fin inattendue");
            e.content = std::string(bytes.substr(pos, static_cast<std::size_t>((*h)->size)));
            pos += static_cast<std::size_t>(padded((*h)->size));
        }
        out.push_back(std::move(e));
    }
    return out;
}

Result<fs::path> user_install_prefix(const fs::path& program, const fs::path& package_list) {
    std::error_code ec;
    fs::path exe = fs::canonical(program, ec);
    if (ec) return AppError::other(std::string(kNotAnInstall));
    fs::path bin = exe.parent_path();
    if (bin.filename() != "bin" || exe.filename() != kProgramName) return AppError::other(std::string(kNotAnInstall));
    // A copy that a system package put there is the package manager's to replace.
    std::ifstream list(package_list);
    for (std::string line; std::getline(list, line);)
        if (line == exe.string()) return AppError::other(std::string(kSystemInstall));
    struct stat st {};
    if (::stat(exe.c_str(), &st) != 0 || st.st_uid != ::geteuid() || ::access(exe.c_str(), W_OK) != 0 ||
        ::access(bin.c_str(), W_OK) != 0)
        return AppError::other(std::string(kNotWritable));
    return bin.parent_path();
}

// No folder on the way from the prefix to `rel`, nor `rel` itself, is a link (what is absent
// from some point on is not looked at further).
static Status plain_folders(const fs::path& prefix, const fs::path& rel) {
    fs::path at = prefix;
    for (const auto& part : rel) {
        at /= part;
        std::error_code ec;
        auto st = fs::symlink_status(at, ec);
        if (ec || !fs::exists(st)) break;
        if (fs::is_symlink(st)) return refused(fmt::format("{} est un lien", at.string()));
    }
    return {};
}

Status installed_files_without_links(const fs::path& prefix) {
    // The files that scripts/package puts in the archive.
    static constexpr std::string_view kFiles[] = {
        kProgramPath,
        "share/applications/com.homvale.desktop.desktop",
        "share/icons/hicolor/32x32/apps/com.homvale.desktop.png",
        "share/icons/hicolor/128x128/apps/com.homvale.desktop.png",
        "share/icons/hicolor/256x256/apps/com.homvale.desktop.png",
    };
    for (std::string_view f : kFiles) HV_TRY(plain_folders(prefix, fs::path(f)));
    return {};
}

Result<PrefixLock> PrefixLock::take(const fs::path& prefix) {
    int fd = ::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_error("verrouillage", prefix);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return AppError::other(std::string(kInstallBusy));
        return os_error("verrouillage", prefix, err);
    }
    return PrefixLock(fd);
}

PrefixLock::~PrefixLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> installed_version(const fs::path& prefix) {
    const std::string name(kVersionName);
    const fs::path shown = prefix / name;
    auto prefix_fd = open_prefix(prefix);
    if (!prefix_fd) return std::nullopt;
    auto unreadable = [&](std::string_view why) {
        log::warn(log::kShell, fmt::format("version installée notée dans {} ignorée : {}", shown.string(), why));
        return std::nullopt;
    };
    struct stat record {};
    OwnedFd fd = open_regular(prefix_fd->get(), name, record);
    if (!fd) {
        if (!stat_at(prefix_fd->get(), name) && errno == ENOENT) return std::nullopt;
        return unreadable("ce n'est pas un fichier ordinaire lisible");
    }
    // The version, then the program's identity; a record of an earlier build has the version alone.
    constexpr std::size_t kMaxRecord = 256;
    std::string text(kMaxRecord + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unreadable(std::strerror(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    if (text.size() > kMaxRecord || text.empty() || text.back() != '\n') return unreadable("son contenu est illisible");
    text.pop_back();
    const auto nl = text.find('\n');
    const std::string version = text.substr(0, nl);
    const std::string identity = nl == std::string::npos ? std::string() : text.substr(nl + 1);
    if (!plain_version(version) || identity.find('\n') != std::string::npos) return unreadable("son contenu est illisible");
    struct stat program {};
    if (::fstatat(prefix_fd->get(), std::string(kProgramPath).c_str(), &program, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    // Only for the program it was written for: after a copy put in place by hand, the
    // program is not the one the updater installed, and the record would hold back its updates.
    bool same = false;
    if (nl != std::string::npos) {
        same = identity == program_identity(program);
    } else {
        // No identity: it still counts unless the program changed after it was written.
        const auto& c = program.st_ctim;
        const auto& m = record.st_mtim;
        same = c.tv_sec < m.tv_sec || (c.tv_sec == m.tv_sec && c.tv_nsec <= m.tv_nsec);
    }
    if (!same) {
        log::info(log::kShell, fmt::format("version installée notée {} ignorée : {} n'est plus le programme pour lequel "
                                           "elle a été notée",
                                           version, (prefix / std::string(kProgramPath)).string()));
        return std::nullopt;
    }
    return version;
}

Status tidy_prefix(const fs::path& prefix, const InstallSteps& steps) {
    auto prefix_fd = open_prefix(prefix);
    if (!prefix_fd) return std::move(prefix_fd).error();
    Folders folders(prefix_fd->get(), prefix);
    const std::string journal_name(kJournalName);
    if (stat_at(prefix_fd->get(), journal_name)) {
        auto read = read_journal(prefix_fd->get());
        std::optional<std::string> foreign = read.foreign;
        if (!foreign && read.journal) foreign = foreign_entry(folders, *read.journal);
        if (foreign) {
            // Not the installer's: acting on it could remove or replace anything it names.
            const std::string aside(kSetAsideName);
            if (::renameat(prefix_fd->get(), journal_name.c_str(), prefix_fd->get(), aside.c_str()) != 0)
                return os_error("mise de côté", prefix / journal_name);
            log::warn(log::kShell, fmt::format("journal de mise à jour refusé ({}) : mis de côté sous {}, rien n'est "
                                               "remis en place",
                                               *foreign, (prefix / aside).string()));
            return {};
        }
        if (!read.journal) {
            // Killed while writing its first line: nothing else was written.
            if (!remove_at(prefix_fd->get(), journal_name)) return os_error("nettoyage", prefix / journal_name);
        } else if (read.journal->ready && !read.journal->undoing && program_renamed(folders)) {
            log::info(log::kShell, "mise à jour interrompue après le remplacement du programme : elle est achevée");
            HV_TRY(finish(folders, *read.journal));
        } else {
            log::info(log::kShell, "mise à jour interrompue : l'installation précédente est remise en place");
            HV_TRY(undo(folders, *read.journal, steps));
        }
    }
    const std::string version_temp = std::string(kVersionName) + std::string(kNewSuffix);
    for (const auto& name : names_in(prefix_fd->get())) {
        if (name.rfind(kDownloadPrefix, 0) != 0 && name != version_temp) continue;
        auto st = stat_at(prefix_fd->get(), name);
        if (st && S_ISREG(st->st_mode) && ::unlinkat(prefix_fd->get(), name.c_str(), 0) == 0)
            log::info(log::kShell, fmt::format("téléchargement interrompu supprimé : {}", (prefix / name).string()));
    }
    remove_strays_in(folders, "bin");
    remove_strays_in(folders, "share/applications");
    if (int icons = folders.open("share/icons/hicolor"); icons >= 0)
        for (const auto& size : names_in(icons)) remove_strays_in(folders, "share/icons/hicolor/" + size + "/apps");
    return {};
}

Status install_archive(const fs::path& prefix, int archive_fd, std::string_view version, const InstallSteps& steps) {
    if (!plain_version(version)) return refused(fmt::format("version illisible {}", version));
    auto members = scan_archive(archive_fd);
    if (!members) return std::move(members).error();
    const std::string program(kProgramPath);
    bool has_program = false;
    std::set<std::string> seen;
    for (const auto& m : *members) {
        const auto& p = m.header.path;
        if (!under_install_folders(p, true)) return bad_archive(fmt::format("chemin refusé {}", p));
        if (!seen.insert(p).second) return bad_archive(fmt::format("membre en double {}", p));
        if (!m.header.directory && p == program) has_program = true;
    }
    if (!has_program) return bad_archive("le programme n'y est pas");
    auto prefix_fd = open_prefix(prefix);
    if (!prefix_fd) return std::move(prefix_fd).error();
    const std::string journal_name(kJournalName);
    if (stat_at(prefix_fd->get(), journal_name)) return AppError::other("mise à jour : une installation inachevée est en attente");

    // The plan: folders to create (shallow first), then the files, the program last. The
    // folders that exist are opened here, once: every later write goes through them.
    Folders folders(prefix_fd->get(), prefix);
    std::vector<JournalEntry> entries;
    std::set<std::string> planned_dirs;
    auto plan_dir = [&](const std::string& rel) -> Status {
        std::string at;
        std::size_t pos = 0;
        while (pos < rel.size()) {
            auto slash = rel.find('/', pos);
            if (slash == std::string::npos) slash = rel.size();
            const std::string parent = at;
            at = rel.substr(0, slash);
            pos = slash + 1;
            if (planned_dirs.count(at)) continue;
            if (!planned_dirs.count(parent)) {
                const fs::path full = prefix / at;
                auto st = stat_at(folders.open(parent), base_of(at));
                if (st) {
                    if (S_ISLNK(st->st_mode)) return refused(fmt::format("{} est un lien", full.string()));
                    if (!S_ISDIR(st->st_mode)) return refused(fmt::format("{} n'est pas un dossier", full.string()));
                    if (folders.open(at) < 0) return os_error("ouverture", full);
                    continue;
                }
            }
            planned_dirs.insert(at);
            entries.push_back({Kind::Folder, at});
        }
        return {};
    };
    std::vector<const Member*> files;
    for (const auto& m : *members) {
        const std::string& rel = m.header.path;
        if (m.header.directory) {
            HV_TRY(plan_dir(rel));
            continue;
        }
        HV_TRY(plan_dir(parent_of(rel)));
        files.push_back(&m);
    }
    std::stable_partition(files.begin(), files.end(), [&](const Member* m) { return m->header.path != program; });
    std::vector<std::size_t> file_entries;  // indexes into entries, in rename order
    for (const Member* m : files) {
        const std::string& rel = m->header.path;
        std::optional<struct stat> st;
        if (!planned_dirs.count(parent_of(rel))) st = stat_at(folders.open(parent_of(rel)), base_of(rel));
        const fs::path target = prefix / rel;
        if (st && S_ISLNK(st->st_mode)) return refused(fmt::format("{} est un lien", target.string()));
        if (st && S_ISDIR(st->st_mode)) return refused(fmt::format("{} est un dossier", target.string()));
        if (st && !S_ISREG(st->st_mode)) return refused(fmt::format("{} n'est pas un fichier", target.string()));
        file_entries.push_back(entries.size());
        entries.push_back({st ? Kind::Replaced : Kind::Added, rel});
    }

    auto stepped = [&] {
        if (steps.after_step) steps.after_step();
    };
    const int top = prefix_fd->get();
    const fs::path jp = prefix / journal_name;
    if (auto st = append_synced(top, journal_name, journal_text(std::string(version), entries), true, jp); !st) {
        ::unlinkat(top, journal_name.c_str(), 0);  // nothing was written yet
        return st;
    }
    sync_fd(top);
    stepped();
    Journal journal{std::string(version), entries, false, false};
    auto fail = [&](AppError e) -> Status {
        if (auto st = undo(folders, journal, steps); !st)
            log::error(log::kShell, fmt::format("mise à jour : remise en place incomplète : {}", st.error().message()));
        return e;
    };

    for (const auto& e : entries) {
        if (e.kind != Kind::Folder) continue;
        const fs::path dir = prefix / e.path;
        int parent = folders.open(parent_of(e.path));
        if (parent < 0) return fail(os_error("création", dir));
        if (::mkdirat(parent, base_of(e.path).c_str(), 0755) != 0 && errno != EEXIST) return fail(os_error("création", dir));
        if (folders.open(e.path) < 0) return fail(os_error("création", dir));
        stepped();
    }
    for (const Member* m : files) {
        const std::string& rel = m->header.path;
        int dir = folders.open(parent_of(rel));
        if (dir < 0) return fail(os_error("écriture", prefix / rel));
        if (auto st = write_member(archive_fd, *m, dir, base_of(rel) + std::string(kNewSuffix),
                                   prefix / (rel + std::string(kNewSuffix)));
            !st)
            return fail(std::move(st).error());
        stepped();
    }
    // The old files stay reachable under a second name until the new set is complete.
    for (std::size_t idx : file_entries) {
        if (entries[idx].kind != Kind::Replaced) continue;
        const std::string& rel = entries[idx].path;
        int dir = folders.open(parent_of(rel));
        const std::string name = base_of(rel), old = name + std::string(kOldSuffix);
        if (dir < 0 || !remove_at(dir, old) || ::linkat(dir, name.c_str(), dir, old.c_str(), 0) != 0)
            return fail(os_error("sauvegarde", prefix / rel));
        stepped();
    }
    for (std::size_t idx : file_entries) sync_fd(folders.open(parent_of(entries[idx].path)));
    if (auto st = append_synced(top, journal_name, std::string(kJournalReady) + "\n", false, jp); !st)
        return fail(std::move(st).error());
    journal.ready = true;
    stepped();

    // The files go where their folders were checked, or not at all.
    if (auto moved = folders.moved())
        return fail(refused(fmt::format("{} a été remplacé pendant l'installation", (prefix / *moved).string())));
    for (std::size_t idx : file_entries) {
        const std::string& rel = entries[idx].path;
        int dir = folders.open(parent_of(rel));
        const std::string name = base_of(rel);
        if (dir < 0 || do_rename(steps, dir, name + std::string(kNewSuffix), dir, name) != 0)
            return fail(os_error("remplacement", prefix / rel));
        sync_fd(dir);
        stepped();
    }
    // The program is in place: the new version is installed, whatever happens from here on.
    if (auto st = finish(folders, journal); !st)
        log::warn(log::kShell, fmt::format("mise à jour : nettoyage reporté au prochain démarrage : {}", st.error().message()));
    stepped();
    return {};
}

Status CacheHold::hold(const fs::path& folder) {
    std::lock_guard<std::mutex> g(mu_);
    std::error_code ec;
    fs::create_directories(folder, ec);
    OwnedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd && (errno == ELOOP || errno == ENOTDIR))
        return AppError::other(fmt::format(
            "mise à jour : le dossier de cache {} est un lien ou n'est pas un dossier : rien n'y est gardé", folder.string()));
    if (!fd) return os_error("ouverture", folder);
    struct stat held {}, now {};
    // Held already, and still the folder at that name.
    if (fd_ && ::fstat(fd_.get(), &held) == 0 && ::fstat(fd.get(), &now) == 0 && held.st_dev == now.st_dev &&
        held.st_ino == now.st_ino)
        return {};
    // Waits only while a starting copy tidies the folder.
    while (::flock(fd.get(), LOCK_SH) != 0)
        if (errno != EINTR) return os_error("verrouillage", folder);
    fd_ = std::move(fd);
    return {};
}

void tidy_cache(const fs::path& folder) {
    OwnedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP || errno == ENOTDIR)
            log::warn(log::kShell, fmt::format("le dossier de cache {} est un lien ou n'est pas un dossier : il n'est pas "
                                               "nettoyé",
                                               folder.string()));
        return;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        log::info(log::kShell,
                  fmt::format("téléchargements de mise à jour gardés par une autre copie du programme : {}", folder.string()));
        return;
    }
    std::size_t removed = 0;
    for (const auto& name : names_in(fd.get())) {
        auto st = stat_at(fd.get(), name);
        if (st && S_ISREG(st->st_mode) && ::unlinkat(fd.get(), name.c_str(), 0) == 0) ++removed;
    }
    if (removed > 0) log::info(log::kShell, fmt::format("téléchargements de mise à jour supprimés : {}", folder.string()));
}

}  // namespace homvale::shell::update
