#pragma once
// Installing a verified update archive over a user-writable install: the archive is a plain
// ustar file of the install prefix's tree (bin/homvale-desktop, share/...). Every file is
// written beside its target and synced first; only when all are written are they renamed over
// the old ones, so a failure leaves the installed program as it was.

#include <filesystem>
#include <string>
#include <vector>

#include "error/result.hpp"

namespace homvale::shell::update {

inline constexpr std::string_view kProgramName = "homvale-desktop";

// The French answer when the program cannot replace itself.
inline constexpr std::string_view kSystemInstall =
    "Cette copie de Homvale a été installée par le gestionnaire de paquets du système : la mise à jour "
    "doit venir de celui-ci.";

struct ArchiveEntry {
    std::string path;  // relative, checked: no "..", no "." and no empty segment
    bool directory = false;
    unsigned mode = 0644;
    std::string content;
};

// Reads a ustar archive; any other member kind (links, devices, long-name extensions), a bad
// header checksum, a path that leaves the prefix or a short archive is an error.
Result<std::vector<ArchiveEntry>> read_archive(std::string_view bytes);

// The install prefix of the running program when it can be replaced by its user: the program
// lives in "<prefix>/bin/", the user owns it and can write it and its folder, and no system
// package lists it. Otherwise the kSystemInstall error.
Result<std::filesystem::path> user_install_prefix(const std::filesystem::path& program);

// Writes the archive's files under `prefix` (beside, sync, then rename). The archive must hold
// "bin/homvale-desktop"; only "bin/" and "share/" are written to.
Status install_archive(const std::filesystem::path& prefix, std::string_view archive);

}  // namespace homvale::shell::update
