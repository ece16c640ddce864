#pragma once
// Installing a verified update archive over a user-writable install: the archive is a plain
// ustar file of the install prefix's tree (update_archive.hpp).
//
// The set of files changes all at once or not at all: the journal (update_journal.hpp) lists
// every target before anything is written, and the program's rename is the one step that makes
// the new version. A failure puts every old file back; after a kill, the next install or start
// of the program reads the journal and either puts the old files back or finishes. Finishing
// records the installed version in the prefix (update_record.hpp), so that no later install
// goes back below it.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "shell/plugins/update_archive.hpp"
#include "shell/plugins/update_files.hpp"
#include "shell/plugins/update_journal.hpp"
#include "shell/plugins/update_record.hpp"

namespace homvale::shell::update {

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

// The file list of the system package, as the package manager keeps it.
inline constexpr std::string_view kPackageFileList = "/var/lib/dpkg/info/homvale-desktop.list";

// The install prefix of the running program when it can be replaced by its user: the program
// is "<prefix>/bin/homvale-desktop", the user owns it and can write it and its folder, and the
// system package's file list does not name it. Otherwise an error naming the reason
// (kSystemInstall, kNotAnInstall or kNotWritable).
Result<std::filesystem::path> user_install_prefix(const std::filesystem::path& program,
                                                  const std::filesystem::path& package_list = kPackageFileList);

// Who brings the updates of a copy that user_install_prefix refuses, from its error: "package"
// (the system's package manager), "build" (a program that is no install, such as a build run from
// its tree) or "owner" (an install its user may not replace); none for any other error.
std::optional<std::string_view> updated_by(const AppError& refused);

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
