#include "shell/plugins/update_install.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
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
    if (!safe_relative(name)) return bad_archive(fmt::format("chemin refusé {}", name));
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

void sync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool exists_nofollow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Unlinks a file that may be absent; false on any other failure.
bool remove_file(const fs::path& p) { return ::unlink(p.c_str()) == 0 || errno == ENOENT; }

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
    fs::path out = p;
    out += std::string(suffix);
    return out;
}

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

// Copies `size` bytes at `offset` of the archive into a new file, synced, with the mode asked
// for whatever the umask.
Status write_member(int archive_fd, const Member& m, const fs::path& out) {
    if (!remove_file(out)) return os_error("écriture", out);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return os_error("écriture", out);
    std::string buf(256 * 1024, '\0');
    std::uint64_t left = m.header.size, at = m.offset;
    Status st;
    while (st && left > 0) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        st = read_exact(archive_fd, at, buf.data(), n);
        if (st) st = write_all(fd, buf.data(), n, out);
        left -= n;
        at += n;
    }
    if (st && (::fchmod(fd, m.header.mode & 0755) != 0 || ::fsync(fd) != 0)) st = os_error("écriture", out);
    ::close(fd);
    return st;
}

// No folder on the way from the prefix to the target may be a link that leads elsewhere.
Status plain_folders(const fs::path& prefix, const fs::path& rel) {
    fs::path at = prefix;
    for (auto it = rel.begin(); it != rel.end(); ++it) {
        at /= *it;
        std::error_code ec;
        auto st = fs::symlink_status(at, ec);
        if (ec || !fs::exists(st)) break;  // absent from here on
        if (fs::is_symlink(st)) return AppError::other(fmt::format("mise à jour refusée : {} est un lien", at.string()));
    }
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
    std::vector<JournalEntry> entries;
    bool ready = false;
    bool undoing = false;  // an undo began: it is carried on, whatever it already removed
};

fs::path journal_path(const fs::path& prefix) { return prefix / std::string(kJournalName); }

std::string journal_text(const std::vector<JournalEntry>& entries) {
    std::string out = std::string(kJournalHeader) + "\n";
    for (const auto& e : entries) out += fmt::format("{} {}\n", static_cast<char>(e.kind), e.path);
    return out;
}

Status append_synced(const fs::path& file, std::string_view text, bool create) {
    int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (create ? (O_CREAT | O_TRUNC) : O_APPEND);
    int fd = ::open(file.c_str(), flags, 0600);
    if (fd < 0) return os_error("écriture", file);
    Status st = write_all(fd, text.data(), text.size(), file);
    if (st && ::fsync(fd) != 0) st = os_error("écriture", file);
    ::close(fd);
    return st;
}

// Only whole lines count: a line cut by a crash names nothing that was written yet, since the
// journal is complete before the first file is.
std::optional<Journal> read_journal(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Journal j;
    std::size_t pos = 0;
    bool first = true;
    while (pos < all.size()) {
        auto nl = all.find('\n', pos);
        if (nl == std::string::npos) break;
        std::string_view line(all.data() + pos, nl - pos);
        pos = nl + 1;
        if (first) {
            if (line != kJournalHeader) return Journal{};
            first = false;
            continue;
        }
        if (line == kJournalReady) {
            j.ready = true;
            continue;
        }
        if (line == kJournalUndo) {
            j.undoing = true;
            continue;
        }
        if (line.size() < 3 || line[1] != ' ' || (line[0] != 'r' && line[0] != 'n' && line[0] != 'd')) continue;
        std::string path(line.substr(2));
        if (!safe_relative(path)) continue;
        j.entries.push_back({static_cast<Kind>(line[0]), std::move(path)});
    }
    return j;
}

int do_rename(const InstallSteps& steps, const fs::path& from, const fs::path& to) {
    return steps.rename ? steps.rename(from.c_str(), to.c_str()) : ::rename(from.c_str(), to.c_str());
}

// Undoes an install from its journal: old files back, added files, new files and created
// folders removed. The journal goes last, so that an undo cut short is taken up again.
Status undo(const fs::path& prefix, const Journal& j, const InstallSteps& steps) {
    // Noted first: the program's new file goes early in an undo, and its absence alone would
    // read as a finished install.
    if (!j.undoing) HV_TRY(append_synced(journal_path(prefix), std::string(kJournalUndo) + "\n", false));
    std::optional<AppError> failed;
    for (auto it = j.entries.rbegin(); it != j.entries.rend(); ++it) {
        const fs::path target = prefix / it->path;
        switch (it->kind) {
            case Kind::Replaced: {
                const fs::path old = with_suffix(target, kOldSuffix);
                // While the target is still the old file, both names are one file and the
                // rename does nothing: the backup is dropped below.
                if (exists_nofollow(old) && do_rename(steps, old, target) != 0) {
                    // The backup is all that is left of the old file: kept for the next try.
                    if (!failed) failed = os_error("restauration", target);
                    continue;
                }
                if (!remove_file(old) && !failed) failed = os_error("restauration", target);
                if (!remove_file(with_suffix(target, kNewSuffix)) && !failed) failed = os_error("nettoyage", target);
                sync_dir(target.parent_path());
                break;
            }
            case Kind::Added:
                // Before "ready" nothing was renamed: a file there now is not the installer's.
                if (j.ready && !remove_file(target) && !failed) failed = os_error("restauration", target);
                if (!remove_file(with_suffix(target, kNewSuffix)) && !failed) failed = os_error("nettoyage", target);
                break;
            case Kind::Folder:
                ::rmdir(target.c_str());  // only when left empty
                break;
        }
    }
    if (failed) return *failed;
    if (!remove_file(journal_path(prefix))) return os_error("nettoyage", journal_path(prefix));
    sync_dir(prefix);
    return {};
}

// Ends an install whose program was renamed: the backups go, then the journal.
Status finish(const fs::path& prefix, const Journal& j) {
    std::optional<AppError> failed;
    for (const auto& e : j.entries) {
        if (e.kind == Kind::Folder) continue;
        const fs::path target = prefix / e.path;
        for (auto suffix : {kOldSuffix, kNewSuffix})
            if (!remove_file(with_suffix(target, suffix)) && !failed) failed = os_error("nettoyage", target);
    }
    if (failed) return *failed;
    if (!remove_file(journal_path(prefix))) return os_error("nettoyage", journal_path(prefix));
    sync_dir(prefix);
    return {};
}

bool program_renamed(const fs::path& prefix) {
    return !exists_nofollow(with_suffix(prefix / std::string(kProgramPath), kNewSuffix));
}

bool has_suffix(const std::string& name, std::string_view suffix) {
    return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Strays that a stopped install of an earlier version, which kept no journal, left beside the
// program's own files.
void remove_strays_in(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (has_suffix(name, kNewSuffix) || has_suffix(name, kOldSuffix)) {
            if (::unlink(it->path().c_str()) == 0)
                log::info(log::kShell, fmt::format("reste de mise à jour supprimé : {}", it->path().string()));
        }
    }
}

}  // namespace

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

Status tidy_prefix(const fs::path& prefix, const InstallSteps& steps) {
    const fs::path jp = journal_path(prefix);
    if (exists_nofollow(jp)) {
        auto j = read_journal(jp);
        if (!j) return os_error("lecture", jp);
        if (j->ready && !j->undoing && program_renamed(prefix)) {
            log::info(log::kShell, "mise à jour interrompue après le remplacement du programme : elle est achevée");
            HV_TRY(finish(prefix, *j));
        } else {
            log::info(log::kShell, "mise à jour interrompue : l'installation précédente est remise en place");
            HV_TRY(undo(prefix, *j, steps));
        }
    }
    std::error_code ec;
    for (fs::directory_iterator it(prefix, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.rfind(kDownloadPrefix, 0) == 0 && ::unlink(it->path().c_str()) == 0)
            log::info(log::kShell, fmt::format("téléchargement interrompu supprimé : {}", it->path().string()));
    }
    remove_strays_in(prefix / "bin");
    remove_strays_in(prefix / "share/applications");
    for (fs::directory_iterator it(prefix / "share/icons/hicolor", ec), end; !ec && it != end; it.increment(ec))
        remove_strays_in(it->path() / "apps");
    return {};
}

Status install_archive(const fs::path& prefix, int archive_fd, const InstallSteps& steps) {
    auto members = scan_archive(archive_fd);
    if (!members) return std::move(members).error();
    const std::string program(kProgramPath);
    bool has_program = false;
    std::set<std::string> seen;
    for (const auto& m : *members) {
        const auto& p = m.header.path;
        if (p != "bin" && p != "share" && p.rfind("bin/", 0) != 0 && p.rfind("share/", 0) != 0)
            return bad_archive(fmt::format("chemin refusé {}", p));
        if (!seen.insert(p).second) return bad_archive(fmt::format("membre en double {}", p));
        if (!m.header.directory && p == program) has_program = true;
    }
    if (!has_program) return bad_archive("le programme n'y est pas");
    if (exists_nofollow(journal_path(prefix))) return AppError::other("mise à jour : une installation inachevée est en attente");

    // The plan: folders to create (shallow first), then the files, the program last.
    std::vector<JournalEntry> entries;
    std::set<std::string> planned_dirs;
    auto plan_dir = [&](const fs::path& rel) -> Status {
        fs::path at;
        for (const auto& part : rel) {
            at /= part;
            if (planned_dirs.count(at.string())) continue;
            const fs::path full = prefix / at;
            struct stat st {};
            if (::lstat(full.c_str(), &st) == 0) {
                if (S_ISLNK(st.st_mode))
                    return AppError::other(fmt::format("mise à jour refusée : {} est un lien", full.string()));
                if (!S_ISDIR(st.st_mode))
                    return AppError::other(fmt::format("mise à jour refusée : {} n'est pas un dossier", full.string()));
                continue;
            }
            planned_dirs.insert(at.string());
            entries.push_back({Kind::Folder, at.string()});
        }
        return {};
    };
    std::vector<const Member*> files;
    for (const auto& m : *members) {
        fs::path rel(m.header.path);
        HV_TRY(plain_folders(prefix, rel));
        if (m.header.directory) {
            HV_TRY(plan_dir(rel));
            continue;
        }
        HV_TRY(plan_dir(rel.parent_path()));
        files.push_back(&m);
    }
    std::stable_partition(files.begin(), files.end(), [&](const Member* m) { return m->header.path != program; });
    std::vector<std::size_t> file_entries;  // indexes into entries, in rename order
    for (const Member* m : files) {
        const fs::path target = prefix / m->header.path;
        struct stat st {};
        bool present = ::lstat(target.c_str(), &st) == 0;
        if (present && S_ISDIR(st.st_mode))
            return AppError::other(fmt::format("mise à jour refusée : {} est un dossier", target.string()));
        file_entries.push_back(entries.size());
        entries.push_back({present ? Kind::Replaced : Kind::Added, m->header.path});
    }

    auto stepped = [&] {
        if (steps.after_step) steps.after_step();
    };
    const fs::path jp = journal_path(prefix);
    if (auto st = append_synced(jp, journal_text(entries), true); !st) {
        ::unlink(jp.c_str());  // nothing was written yet
        return st;
    }
    sync_dir(prefix);
    stepped();
    Journal journal{entries, false};
    auto fail = [&](AppError e) -> Status {
        if (auto st = undo(prefix, journal, steps); !st)
            log::error(log::kShell, fmt::format("mise à jour : remise en place incomplète : {}", st.error().message()));
        return e;
    };

    for (const auto& e : entries) {
        if (e.kind != Kind::Folder) continue;
        const fs::path dir = prefix / e.path;
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail(os_error("création", dir));
        stepped();
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        const fs::path target = prefix / files[i]->header.path;
        if (auto st = write_member(archive_fd, *files[i], with_suffix(target, kNewSuffix)); !st)
            return fail(std::move(st).error());
        stepped();
    }
    // The old files stay reachable under a second name until the new set is complete.
    for (std::size_t idx : file_entries) {
        if (entries[idx].kind != Kind::Replaced) continue;
        const fs::path target = prefix / entries[idx].path;
        const fs::path old = with_suffix(target, kOldSuffix);
        if (!remove_file(old) || ::link(target.c_str(), old.c_str()) != 0) return fail(os_error("sauvegarde", target));
        stepped();
    }
    for (std::size_t idx : file_entries) sync_dir((prefix / entries[idx].path).parent_path());
    if (auto st = append_synced(jp, std::string(kJournalReady) + "\n", false); !st) return fail(std::move(st).error());
    journal.ready = true;
    stepped();

    for (std::size_t idx : file_entries) {
        const fs::path target = prefix / entries[idx].path;
        if (do_rename(steps, with_suffix(target, kNewSuffix), target) != 0) return fail(os_error("remplacement", target));
        sync_dir(target.parent_path());
        stepped();
    }
    // The program is in place: the new version is installed, whatever happens from here on.
    if (auto st = finish(prefix, journal); !st)
        log::warn(log::kShell, fmt::format("mise à jour : nettoyage reporté au prochain démarrage : {}", st.error().message()));
    stepped();
    return {};
}

}  // namespace homvale::shell::update
