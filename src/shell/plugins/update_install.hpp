#pragma once
// Installing a verified update archive over a user-writable install: the archive is a plain
// ustar file of the install prefix's tree (bin/homvale-desktop, share/...).
//
// The set of files changes all at once or not at all. Before anything is written, a journal
// (".homvale-install" in the prefix) lists every target; each new file is written and synced
// as "<target>.homvale-new", each old one is kept as a hard link "<target>.homvale-old", and a
// "ready" line closes the journal. Then the files are renamed over their targets, the program
// last: its rename is the one step that makes the new version. A failure puts every old file
// back; after a kill, the next install or start of the program reads the journal and either
// puts the old files back (the program was not renamed yet) or finishes (it was). Finishing
// records the installed version in the prefix with the program's size and time, so that no later
// install goes back below it while that program is the one in place.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error/result.hpp"

namespace homvale::shell::update {

inline constexpr std::string_view kProgramName = "homvale-desktop";
inline constexpr std::string_view kProgramPath = "bin/homvale-desktop";

// The French answer when the program cannot replace itself.
inline constexpr std::string_view kSystemInstall =
    "Cette copie de Homvale a été installée par le gestionnaire de paquets du système : la mise à jour "
    "doit venir de celui-ci.";
inline constexpr std::string_view kNotAnInstall =
    "Ce programme n'est pas une installation de Homvale (il n'est pas « bin/homvale-desktop » d'un dossier "
    "d'installation) : il ne se met pas à jour lui-même.";
inline constexpr std::string_view kNotWritable =
    "Cette installation de Homvale n'appartient pas à l'utilisateur ou ne lui est pas modifiable : elle ne se "
    "met pas à jour elle-même.";
inline constexpr std::string_view kInstallBusy = "une mise à jour est déjà en cours d'installation";

// Names in the prefix that only the installer writes.
inline constexpr std::string_view kJournalName = ".homvale-install";
inline constexpr std::string_view kDownloadPrefix = ".homvale-update-";
inline constexpr std::string_view kNewSuffix = ".homvale-new";
inline constexpr std::string_view kOldSuffix = ".homvale-old";

struct ArchiveEntry {
    std::string path;  // relative, checked: no "..", no "." and no empty segment
    bool directory = false;
    unsigned mode = 0644;
    std::string content;
};

// Reads a ustar archive; any other member kind (links, devices, long-name extensions), a bad
// header checksum, a path that leaves the prefix or is named like the installer's own files
// (kNewSuffix, kOldSuffix, kJournalName, kDownloadPrefix) or a short archive is an error.
Result<std::vector<ArchiveEntry>> read_archive(std::string_view bytes);

// The file list of the system package, as the package manager keeps it.
inline constexpr std::string_view kPackageFileList = "/var/lib/dpkg/info/homvale-desktop.list";

// The install prefix of the running program when it can be replaced by its user: the program
// is "<prefix>/bin/homvale-desktop", the user owns it and can write it and its folder, and the
// system package's file list does not name it. Otherwise an error naming the reason
// (kSystemInstall, kNotAnInstall or kNotWritable).
Result<std::filesystem::path> user_install_prefix(const std::filesystem::path& program,
                                                  const std::filesystem::path& package_list = kPackageFileList);

// Refuses, as an install would, a link among the installed files that an update replaces (the
// program, its menu entry and icons) or among the folders on the way to them: a moved data
// folder or a dotfile manager's link, which no install can go through.
Status installed_files_without_links(const std::filesystem::path& prefix);

// Holds the prefix for one installer at a time (an advisory lock on the prefix folder, so that
// it also keeps out another process of the program); released when the object goes.
class PrefixLock {
public:
    // kInstallBusy when another installer holds it.
    static Result<PrefixLock> take(const std::filesystem::path& prefix);
    PrefixLock(PrefixLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    PrefixLock& operator=(PrefixLock&&) = delete;
    ~PrefixLock();

private:
    explicit PrefixLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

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

// Where an install's commit records the version it installed, in the prefix, with the program's
// size and time ("<version>\nprogram <size> <seconds>.<nanoseconds>\n"); a folder found at this
// name or at its temporary one is set aside under "<name>.rejected".
inline constexpr std::string_view kVersionName = ".homvale-version";
// Where the start puts a journal that the installer cannot have written.
inline constexpr std::string_view kSetAsideName = ".homvale-install.rejected";

// The version that the last install into `prefix` recorded; none when there is no record, when
// it is not a regular file holding a plain version text, or when the program in place is not the
// one it was written for (another size or time; for a record without them, a program changed
// after it). All but the absent record are logged.
std::optional<std::string> installed_version(const std::filesystem::path& prefix);

// Finishes or undoes an install that a kill interrupted (its journal) and removes what the
// installer leaves only when it is stopped: downloads ".homvale-update-*" at the top of the
// prefix and "*.homvale-new" / "*.homvale-old" files beside the program's own files. A journal
// that names anything the installer does not write (outside "bin/" and "share/", a link on the
// way, a file that is not a regular one, a backup it did not make) is set aside under
// kSetAsideName and logged, and nothing else is touched. The caller holds the prefix lock.
// Returns what it could not undo.
Status tidy_prefix(const std::filesystem::path& prefix, const InstallSteps& steps = {});

// Writes the archive read from `archive_fd` (from its start) under `prefix`, all or nothing, and
// records `version` as the installed one when the program is in place. The archive must hold
// "bin/homvale-desktop"; only "bin/" and "share/" are written to, through folders opened once
// without following links. The caller holds the prefix lock.
Status install_archive(const std::filesystem::path& prefix, int archive_fd, std::string_view version,
                       const InstallSteps& steps = {});

// The folder where downloads wait to be installed, shared by every running copy of the program.
// A copy that keeps a download there holds the folder (a shared lock) for as long as it runs,
// so that the start of another copy, which tidies only a folder nobody holds, removes nothing
// it keeps.
class CacheHold {
public:
    CacheHold() = default;
    CacheHold(const CacheHold&) = delete;
    CacheHold& operator=(const CacheHold&) = delete;
    // Creates `folder` when absent and holds it; a folder that is a link is refused (nothing is
    // kept through it).
    Status hold(const std::filesystem::path& folder);

private:
    std::mutex mu_;
    OwnedFd fd_;
};

// At start: removes the regular files of `folder` when no running copy holds it. A folder that
// is a link is neither followed nor removed.
void tidy_cache(const std::filesystem::path& folder);

}  // namespace homvale::shell::update
