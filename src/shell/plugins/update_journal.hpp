#pragma once
// The install's journal (".homvale-install" in the prefix) and the recovery that reads it.
//
// Before anything is written, the journal lists every target; each new file is written and
// synced as "<target>.homvale-new", each old one is kept as a hard link "<target>.homvale-old",
// and the content of each new file, of the old program and of the new one and a "ready" line
// close the journal. Then the files are renamed over their targets, the program last: its
// rename is the one step that makes the new version. After a kill, the next
// install or start reads the journal and either puts the old files back (the program was not
// renamed yet) or finishes (it was).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "shell/plugins/update_files.hpp"

namespace homvale::shell::update {

// Where the start puts a journal that the installer cannot have written (the next free name,
// "….rejected.2" and so on, when something is there already).
inline constexpr std::string_view kSetAsideName = ".homvale-install.rejected";

enum class Kind : char { Replaced = 'r', Added = 'n', Folder = 'd' };

struct JournalEntry {
    Kind kind;
    std::string path;  // relative to the prefix
};

struct Journal {
    std::string version;  // what the install records once the program is in place
    std::vector<JournalEntry> entries;
    // The SHA-256 of the program it writes: the version is recorded only for that program. None
    // in the journal of an earlier build.
    std::string program_digest;
    // The SHA-256 of each other file it writes, by path, and of the program it replaces: none in
    // the journal of an earlier build.
    std::map<std::string, std::string> file_digests;
    std::string old_program_digest;
    bool ready = false;
    bool undoing = false;  // an undo began: it is carried on, whatever it already removed
};

// The journal's lines up to "ready": its header, the version, the entries.
std::string journal_text(const std::string& version, const std::vector<JournalEntry>& entries);
// Its last lines, once every new file is written: the content of the other new files, of the
// old program (none when the program is added) and of the new one, then "ready".
std::string journal_ready_text(const std::map<std::string, std::string>& file_digests,
                               const std::string& old_program_digest, const std::string& program_digest);

// What the start finds in the journal: none at all (the installer was killed while writing
// its first line, before anything else), a journal as the installer writes them, or one that
// it cannot have written.
struct ReadJournal {
    std::optional<Journal> journal;
    std::optional<std::string> foreign;  // why the installer cannot have written it
};
ReadJournal read_journal(int prefix_fd);

// Why recovery may not act on this journal: an entry that the installer cannot have written,
// or a file it would rename or remove that is not one the installer leaves. None when every
// entry is the installer's.
std::optional<std::string> foreign_entry(Folders& folders, const Journal& j);

// Undoes an install from its journal: old files back, added files, new files and created
// folders removed. A file put in place of one the install wrote (a reinstall by hand since the
// kill) is not the install's: it is left as it is, and only the installer's names beside it go.
// The journal goes last, so that an undo cut short is taken up again.
Status undo(Folders& folders, const Journal& j, const InstallSteps& steps);

// Ends an install whose program was renamed: its version is recorded, when the program in place
// is still the one the install wrote (not a copy put there by hand since), the backups go, then
// the journal. The program is in place already: a record that cannot be written is logged
// and holds up nothing else.
Status finish(Folders& folders, const Journal& j);

// The program's new file is gone: renamed over the program (or never written).
bool program_renamed(Folders& folders);

// The new program is in place though the install did not rename it: copied there by hand since
// the kill (its content is the new program's and no longer the old one's).
bool program_put_by_hand(Folders& folders, const Journal& j);

// Finishes or undoes an install that a kill interrupted (its journal) and removes what the
// installer leaves only when it is stopped: downloads ".homvale-update-*" at the top of the
// prefix and "*.homvale-new" / "*.homvale-old" files beside the program's own files. A journal
// that names anything the installer does not write (outside "bin/" and "share/", a link on the
// way, a file that is not a regular one, a backup it did not make) is set aside under
// kSetAsideName and logged, and nothing it names is moved: only the strays go, as after any
// stop. The caller holds the prefix lock.
// Returns what it could not undo.
Status tidy_prefix(const std::filesystem::path& prefix, const InstallSteps& steps = {});

}  // namespace homvale::shell::update
