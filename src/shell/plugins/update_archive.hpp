#pragma once
// The update archive: a plain ustar file of the install prefix's tree (bin/homvale-desktop,
// share/...), read member by member; its contents stay in the file until they are written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace homvale::shell::update {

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

// One member's header.
struct Header {
    std::string path;
    bool directory = false;
    unsigned mode = 0644;
    std::uint64_t size = 0;
};

// A member of an archive file: where its content starts.
struct Member {
    Header header;
    std::uint64_t offset = 0;
};

// Reads the headers of the archive file `fd` only, checked as read_archive checks them.
Result<std::vector<Member>> scan_archive(int fd);

AppError bad_archive(std::string_view why);

// Reads exactly `len` bytes at `offset`; a file that ends before is a bad archive.
Status read_exact(int fd, std::uint64_t offset, char* out, std::size_t len);

// A relative path with no empty, "." or ".." segment and no control character.
bool safe_relative(std::string_view path);
// A segment named like a file the installer writes beside its targets or at the top of the
// prefix: an archive member with that name would be taken for one of them.
bool installer_name(std::string_view path);
// Under "bin/" or "share/" (or one of them, for a folder): all that an install writes.
bool under_install_folders(const std::string& p, bool folder);

}  // namespace homvale::shell::update
