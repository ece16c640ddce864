#include "shell/plugins/update_journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "shell/plugins/log.hpp"
#include "shell/plugins/update_archive.hpp"
#include "shell/plugins/update_record.hpp"

namespace homvale::shell::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJournalHeader = "homvale-install 1";
constexpr std::string_view kJournalReady = "ready";
constexpr std::string_view kJournalUndo = "undo";
constexpr std::size_t kMaxJournal = 1024 * 1024;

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

bool plain_digest(std::string_view d) {
    return d.size() == 64 && d.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The target of a file entry is the file the install wrote there, by its content. A journal of
// an earlier build records no content: every target counts as the install's, as it did then.
Result<bool> written_by_install(const Journal& j, int dir, const std::string& rel, const fs::path& shown) {
    auto recorded = j.file_digests.find(rel);
    if (rel == kProgramPath ? j.program_digest.empty() : recorded == j.file_digests.end()) return true;
    auto now = file_digest(dir, base_of(rel), shown);
    if (!now) return std::move(now).error();
    return *now == (rel == kProgramPath ? j.program_digest : recorded->second);
}

void left_as_it_is(const fs::path& shown) {
    log::info(log::kShell, fmt::format("{} a été remplacé depuis l'installation interrompue : il est laissé tel quel",
                                       shown.string()));
}

}  // namespace

std::string journal_text(const std::string& version, const std::vector<JournalEntry>& entries) {
    std::string out = fmt::format("{}\nv {}\n", kJournalHeader, version);
    for (const auto& e : entries) out += fmt::format("{} {}\n", static_cast<char>(e.kind), e.path);
    return out;
}

std::string journal_ready_text(const std::map<std::string, std::string>& file_digests,
                               const std::string& old_program_digest, const std::string& program_digest) {
    std::string out;
    for (const auto& [path, digest] : file_digests) out += fmt::format("f {} {}\n", digest, path);
    if (!old_program_digest.empty()) out += fmt::format("o {}\n", old_program_digest);
    return out + fmt::format("p {}\n{}\n", program_digest, kJournalReady);
}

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
        } else if (line.size() > 2 && line[0] == 'p' && line[1] == ' ' && j.program_digest.empty()) {
            j.program_digest = std::string(line.substr(2));
            if (!plain_digest(j.program_digest)) bad = "l'empreinte du programme est illisible";
        } else if (!j.program_digest.empty()) {
            bad = "une ligne suit l'empreinte du programme";
        } else if (line.size() > 2 && line[0] == 'o' && line[1] == ' ' && j.old_program_digest.empty()) {
            j.old_program_digest = std::string(line.substr(2));
            if (!plain_digest(j.old_program_digest)) bad = "l'empreinte de l'ancien programme est illisible";
        } else if (!j.old_program_digest.empty()) {
            bad = "une ligne suit l'empreinte de l'ancien programme";
        } else if (line.size() > 67 && line[0] == 'f' && line[1] == ' ' && line[66] == ' ') {
            std::string digest(line.substr(2, 64)), path(line.substr(67));
            const bool named = std::any_of(j.entries.begin(), j.entries.end(), [&](const JournalEntry& e) {
                return e.kind != Kind::Folder && e.path == path && e.path != kProgramPath;
            });
            if (!plain_digest(digest)) bad = fmt::format("l'empreinte de {} est illisible", path);
            else if (!named) bad = fmt::format("l'empreinte de {} ne suit aucune entrée", path);
            else if (!j.file_digests.emplace(std::move(path), std::move(digest)).second)
                bad = "une empreinte y est deux fois";
        } else if (!j.file_digests.empty()) {
            bad = "une entrée suit les empreintes";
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
                // rename does nothing: the backup is dropped below. Another file there is the
                // new one, renamed, unless it was replaced since.
                auto backup = stat_at(dir, old);
                auto target = stat_at(dir, name);
                bool put_back = backup.has_value();
                if (backup && target && (target->st_dev != backup->st_dev || target->st_ino != backup->st_ino)) {
                    auto own = written_by_install(j, dir, it->path, shown);
                    if (!own) {
                        if (!failed) failed = std::move(own).error();
                        continue;  // the backup is kept for the next try
                    }
                    put_back = *own;
                }
                if (backup && !put_back) {
                    left_as_it_is(shown);
                } else if (put_back && do_rename(steps, dir, old, dir, name) != 0) {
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
                if (j.ready && stat_at(dir, name)) {
                    auto own = written_by_install(j, dir, it->path, shown);
                    if (!own) {
                        if (!failed) failed = std::move(own).error();
                        continue;
                    }
                    if (!*own) left_as_it_is(shown);
                    else if (!remove_at(dir, name) && !failed) failed = os_error("restauration", shown);
                }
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

Status finish(Folders& folders, const Journal& j) {
    const int prefix_fd = folders.prefix_fd();
    if (!j.version.empty()) {
        // A reinstall by hand after a kill puts another program in place, which the version
        // would then hold back from every update up to it.
        std::optional<std::string> unnamed;
        if (j.program_digest.empty()) unnamed = "le journal ne nomme pas le programme écrit";
        else if (auto in_place = program_digest(folders); !in_place) unnamed = in_place.error().message();
        else if (*in_place != j.program_digest) unnamed = "le programme en place n'est pas celui que l'installation a écrit";
        if (unnamed) {
            log::info(log::kShell, fmt::format("mise à jour {} : la version installée n'est pas notée : {}", j.version, *unnamed));
        } else if (auto st = record_version(folders, j.version, j.program_digest); !st) {
            log::warn(log::kShell,
                      fmt::format("mise à jour {} : la version installée n'est pas notée : {}", j.version, st.error().message()));
        }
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

bool program_put_by_hand(Folders& folders, const Journal& j) {
    // Told by the old program's content: an update that keeps the program's bytes leaves the new
    // content in place without any copy by hand.
    if (j.old_program_digest.empty() || j.program_digest.empty() || j.old_program_digest == j.program_digest)
        return false;
    auto now = program_digest(folders);
    return now && *now == j.program_digest;
}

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
            auto aside = set_aside(prefix_fd->get(), journal_name);
            if (!aside) return os_error("mise de côté", prefix / journal_name);
            log::warn(log::kShell, fmt::format("journal de mise à jour refusé ({}) : mis de côté sous {}, rien n'est "
                                               "remis en place",
                                               *foreign, (prefix / *aside).string()));
        } else if (!read.journal) {
            // Killed while writing its first line: nothing else was written.
            if (!remove_at(prefix_fd->get(), journal_name)) return os_error("nettoyage", prefix / journal_name);
        } else if (read.journal->ready && !read.journal->undoing && program_renamed(folders)) {
            log::info(log::kShell, "mise à jour interrompue après le remplacement du programme : elle est achevée");
            HV_TRY(finish(folders, *read.journal));
        } else if (read.journal->ready && !read.journal->undoing && program_put_by_hand(folders, *read.journal)) {
            log::info(log::kShell, "mise à jour interrompue, son programme copié à la main depuis : elle est achevée");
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

}  // namespace homvale::shell::update
