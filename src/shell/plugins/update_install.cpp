/*
 * Finds the prefix of a user's own install, guards it with an exclusive lock, and replaces its
 * files from an update archive in journaled steps. install_archive first validates the members and
 * plans the folders to create and the files to add or replace, with the program last. It then
 * writes the journal, creates the folders, writes each file beside its target with the
 * .homvale-new suffix, hard-links each replaced file to a .homvale-old name, records digests and
 * marks the journal ready. Only after that are the new copies renamed over their targets, and any
 * failure after the journal is written runs undo. CacheHold and tidy_cache share a download folder
 * through shared and exclusive flocks.
 */
#include "shell/plugins/update_install.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "shell/plugins/log.hpp"

namespace homvale::shell::update {

namespace fs = std::filesystem;

namespace {

// Copies `size` bytes at `offset` of the archive into a new file of `dir`, synced, with the mode
// asked for whatever the umask; what it writes is fed to `digest` when given.
Status write_member(int archive_fd, const Member& m, int dir, const std::string& name, const fs::path& shown,
                    Digest* digest = nullptr) {
    // Clears any leftover at the name first, so that O_EXCL can create the file and never writes
    // into an existing file or through a link.
    if (!remove_at(dir, name)) return os_error("écriture", shown);
    OwnedFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return os_error("écriture", shown);
    std::string buf(256 * 1024, '\0');
    std::uint64_t left = m.header.size, at = m.offset;
    while (left > 0) {
        // Copies in 256 KiB slices, so a 600 KiB member takes two full slices and one of 88 KiB.
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        HV_TRY(read_exact(archive_fd, at, buf.data(), n));
        HV_TRY(write_all(fd.get(), buf.data(), n, shown));
        if (digest) digest->update(buf.data(), n);
        left -= n;
        at += n;
    }
    // The file is created 0600 so no one reads it half-written. fchmod then sets the archive's
    // mode whatever the umask, masked to 0755 so that no group or other write bit survives.
    if (::fchmod(fd.get(), m.header.mode & 0755) != 0 || ::fsync(fd.get()) != 0) return os_error("écriture", shown);
    return {};
}

// No folder on the way from the prefix to `rel`, nor `rel` itself, is a link (what is absent
// from some point on is not looked at further).
Status plain_folders(const fs::path& prefix, const fs::path& rel) {
    fs::path at = prefix;
    for (const auto& part : rel) {
        at /= part;
        std::error_code ec;
        auto st = fs::symlink_status(at, ec);
        // Stops at the first absent part, since nothing below it exists to be a link.
        if (ec || !fs::exists(st)) break;
        if (fs::is_symlink(st)) return refused(fmt::format("{} est un lien", at.string()));
    }
    return {};
}

}  // namespace

Result<fs::path> user_install_prefix(const fs::path& program, const fs::path& package_list) {
    std::error_code ec;
    // canonical resolves links, so the checks below apply to the real file, and a missing program
    // fails as not an install.
    fs::path exe = fs::canonical(program, ec);
    if (ec) return AppError::other(std::string(kNotAnInstall));
    fs::path bin = exe.parent_path();
    // Only a homvale-desktop directly inside a "bin" folder counts, so /opt/hv/bin/homvale-desktop
    // gives the prefix /opt/hv.
    if (bin.filename() != "bin" || exe.filename() != kProgramName) return AppError::other(std::string(kNotAnInstall));
    // A copy that a system package put there is the package manager's to replace.
    std::ifstream list(package_list);
    // Each line of the package list is compared whole with the resolved path; an unreadable list
    // matches nothing.
    for (std::string line; std::getline(list, line);)
        if (line == exe.string()) return AppError::other(std::string(kSystemInstall));
    struct stat st {};
    // The program must belong to the effective user, and both it and its folder must be writable.
    if (::stat(exe.c_str(), &st) != 0 || st.st_uid != ::geteuid() || ::access(exe.c_str(), W_OK) != 0 ||
        ::access(bin.c_str(), W_OK) != 0)
        return AppError::other(std::string(kNotWritable));
    return bin.parent_path();
}

// Maps each of the three refusal texts to a short tag naming who updates that copy; any other
// error gives none.
std::optional<std::string_view> updated_by(const AppError& refused) {
    if (refused.text() == kSystemInstall) return "package";
    if (refused.text() == kNotAnInstall) return "build";
    if (refused.text() == kNotWritable) return "owner";
    return std::nullopt;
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
    // LOCK_NB makes a second installer fail at once with kInstallBusy instead of waiting; the lock
    // lasts as long as the descriptor stays open.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is saved because close may change it.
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

Status install_archive(const fs::path& prefix, int archive_fd, std::string_view version, const InstallSteps& steps) {
    if (!plain_version(version)) return refused(fmt::format("version illisible {}", version));
    auto members = scan_archive(archive_fd);
    if (!members) return std::move(members).error();
    const std::string program(kProgramPath);
    bool has_program = false;
    std::set<std::string> seen;
    for (const auto& m : *members) {
        const auto& p = m.header.path;
        // Every member must lie under bin or share and appear only once, and the program must be a
        // file member, all checked before the prefix is touched.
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
    // Walks rel one segment at a time. A planned segment is skipped. A segment whose parent exists
    // is stat'ed, and if it is a real folder it is opened and held. Any other segment is planned.
    // For example, with only "share" present, "share/icons/a" opens "share" and then plans
    // "share/icons" and "share/icons/a" in that order.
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
        // A file's folders are planned too, whether or not the archive lists them as members.
        HV_TRY(plan_dir(parent_of(rel)));
        files.push_back(&m);
    }
    // stable_partition keeps the archive order but moves the program to the end, so it is written
    // and renamed last.
    std::stable_partition(files.begin(), files.end(), [&](const Member* m) { return m->header.path != program; });
    std::vector<std::size_t> file_entries;  // indexes into entries, in rename order
    for (const Member* m : files) {
        const std::string& rel = m->header.path;
        std::optional<struct stat> st;
        // A file under a folder still to be created cannot exist yet, so it is planned as added
        // without a stat.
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
    // The journal, holding the plan, is written before any change to the prefix, and the prefix is
    // synced so that the journal's name survives a crash.
    if (auto st = append_synced(top, journal_name, journal_text(std::string(version), entries), true, jp); !st) {
        ::unlinkat(top, journal_name.c_str(), 0);  // nothing was written yet
        return st;
    }
    sync_fd(top);
    stepped();
    Journal journal;
    journal.version = std::string(version);
    journal.entries = entries;
    // Each failure from here on runs undo with the journal as far as it is known; an incomplete
    // undo is logged, and the original error is returned.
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
        // EEXIST is accepted; the open that follows does not follow links, so it refuses a link
        // placed at the name.
        if (::mkdirat(parent, base_of(e.path).c_str(), 0755) != 0 && errno != EEXIST) return fail(os_error("création", dir));
        if (folders.open(e.path) < 0) return fail(os_error("création", dir));
        stepped();
    }
    // What each new file holds, so that recovery tells it from a file put there since.
    std::map<std::string, std::string> written;
    for (const Member* m : files) {
        const std::string& rel = m->header.path;
        int dir = folders.open(parent_of(rel));
        if (dir < 0) return fail(os_error("écriture", prefix / rel));
        Digest digest;
        // Each new file is written beside its target under the .homvale-new suffix, so the live
        // file is untouched until the renames.
        if (auto st = write_member(archive_fd, *m, dir, base_of(rel) + std::string(kNewSuffix),
                                   prefix / (rel + std::string(kNewSuffix)), &digest);
            !st)
            return fail(std::move(st).error());
        written[rel] = digest.hex();
        stepped();
    }
    // The old files stay reachable under a second name until the new set is complete.
    for (std::size_t idx : file_entries) {
        if (entries[idx].kind != Kind::Replaced) continue;
        const std::string& rel = entries[idx].path;
        int dir = folders.open(parent_of(rel));
        const std::string name = base_of(rel), old = name + std::string(kOldSuffix);
        // A hard link rather than a copy, so the old file keeps its content under the .homvale-old
        // name after the rename replaces the main name.
        if (dir < 0 || !remove_at(dir, old) || ::linkat(dir, name.c_str(), dir, old.c_str(), 0) != 0)
            return fail(os_error("sauvegarde", prefix / rel));
        stepped();
    }
    // Syncs each touched folder so the new and backup names last through a crash before the
    // journal is marked ready.
    for (std::size_t idx : file_entries) sync_fd(folders.open(parent_of(entries[idx].path)));
    journal.program_digest = written[program];
    written.erase(program);
    journal.file_digests = std::move(written);
    // The program it replaces, through its backup: a reinstall by hand after a kill writes into
    // the file that both names share.
    if (entries[file_entries.back()].kind == Kind::Replaced) {
        const fs::path shown = prefix / (program + std::string(kOldSuffix));
        auto old = file_digest(folders.open(parent_of(program)), base_of(program) + std::string(kOldSuffix), shown);
        if (!old) return fail(std::move(old).error());
        journal.old_program_digest = std::move(*old);
    }
    if (auto st = append_synced(top, journal_name,
                                journal_ready_text(journal.file_digests, journal.old_program_digest, journal.program_digest),
                                false, jp);
        !st)
        return fail(std::move(st).error());
    // Mirrors the ready record just synced, so a later fail hands undo the same state.
    journal.ready = true;
    stepped();

    // The files go where their folders were checked, or not at all.
    if (auto moved = folders.moved())
        return fail(refused(fmt::format("{} a été remplacé pendant l'installation", (prefix / *moved).string())));
    for (std::size_t idx : file_entries) {
        const std::string& rel = entries[idx].path;
        int dir = folders.open(parent_of(rel));
        const std::string name = base_of(rel);
        // Each rename replaces its target in a single step, and the folder is synced afterwards so
        // the change survives a crash.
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

// Under mu_, opens the folder without following a link and keeps it under a shared lock. A repeat
// call for the same folder returns at once. After the folder has been replaced, a call locks the
// new one, and the move closes the old descriptor.
Status CacheHold::hold(const fs::path& folder) {
    std::lock_guard<std::mutex> g(mu_);
    std::error_code ec;
    // Creation errors are ignored, since the open below reports a folder that is still missing.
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

// Removes files only when no other copy holds the folder: with LOCK_NB, any shared lock leaves the
// folder as it is. The exclusive lock is released when fd closes.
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
        // Subfolders, links and other kinds of entries are kept; only the count of removed files
        // decides whether a log line is written.
        if (st && S_ISREG(st->st_mode) && ::unlinkat(fd.get(), name.c_str(), 0) == 0) ++removed;
    }
    if (removed > 0) log::info(log::kShell, fmt::format("téléchargements de mise à jour supprimés : {}", folder.string()));
}

}  // namespace homvale::shell::update
