#pragma once
// The version record: what the last install into a prefix installed, so that no later install
// goes back below it while the program it installed is the one in place, even before the
// program is restarted.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "shell/plugins/update_files.hpp"

namespace homvale::shell::update {

// Where an install's commit records the version it installed, in the prefix, with the program's
// size and time ("<version>\nprogram <size> <seconds>.<nanoseconds>\n"); a folder found at this
// name or at its temporary one is set aside under "<name>.rejected".
inline constexpr std::string_view kVersionName = ".homvale-version";

// A version text as the installer writes it in its journal and record: at most 64 letters,
// digits, '.', '-' and '+'.
bool plain_version(std::string_view v);

// The version that the last install into `prefix` recorded; none when there is no record, when
// it is not a regular file holding a plain version text, or when the program in place is not the
// one it was written for (another size or time; for a record without them, a program changed
// after it). All but the absent record are logged.
std::optional<std::string> installed_version(const std::filesystem::path& prefix);

// Writes the installed version and the program's identity in the prefix, whole or not at all.
// A folder at the record's name or at its temporary one is set aside; a file, a link or a FIFO
// there is replaced.
Status record_version(Folders& folders, const std::string& version);

}  // namespace homvale::shell::update
