/*
 * Parses ustar archives one 512-byte block at a time. Each header is checksummed, its octal fields
 * are decoded and its path is checked before the member is accepted, and an all-zero block ends
 * the archive. scan_archive walks an open file with pread and records where each member's content
 * starts, while read_archive copies each member's content out of an in-memory buffer. Both share
 * parse_header, and both reject an archive that is cut short.
 */
#include "shell/plugins/update_archive.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "shell/plugins/update_files.hpp"

namespace homvale::shell::update {

namespace {

constexpr std::size_t kBlock = 512;

// Reads an octal field padded with NULs or spaces: leading padding is skipped, the first padding
// after a digit ends the field, and any other character or an all-padding field gives none. For
// example, "0000644\0" gives 420.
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

// One member header: none at the end-of-archive block.
Result<std::optional<Header>> parse_header(std::string_view h) {
    // A block of only zero bytes marks the end of the archive and is reported as no header rather
    // than as an error.
    if (h.find_first_not_of('\0') == std::string_view::npos) return std::optional<Header>();
    unsigned sum = 0;
    // The checksum is the byte sum of the header, with the 8 checksum bytes at 148..155 counted as
    // spaces.
    for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    auto stored = octal(h.substr(148, 8));
    if (!stored || *stored != sum) return bad_archive("somme de contrôle d'en-tête fausse");
    if (h.substr(257, 5) != "ustar") return bad_archive("format inconnu");
    auto size = octal(h.substr(124, 12));
    auto mode = octal(h.substr(100, 8));
    if (!size || !mode) return bad_archive("en-tête illisible");
    std::string name(cstr(h.substr(0, 100)));
    std::string prefix(cstr(h.substr(345, 155)));
    // ustar splits long paths, so prefix "share/icons" and name "a.png" join as
    // "share/icons/a.png".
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

// Rounds up to whole blocks: a 1-byte member takes 512 bytes, a 512-byte one takes 512, and 513
// takes 1024.
std::uint64_t padded(std::uint64_t size) { return (size + kBlock - 1) / kBlock * kBlock; }

}  // namespace

AppError bad_archive(std::string_view why) {
    return AppError::other(fmt::format("archive de mise à jour illisible : {}", why));
}

// Control characters are refused too: a path is one line of the journal.
bool safe_relative(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    if (std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        return false;
    while (!path.empty()) {
        auto slash = path.find('/');
        auto seg = path.substr(0, slash);
        // Splitting on each slash means an empty segment catches "a//b" as well as dotted
        // segments.
        if (seg.empty() || seg == "." || seg == "..") return false;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return true;
}

bool installer_name(std::string_view path) {
    while (!path.empty()) {
        auto slash = path.find('/');
        auto seg = path.substr(0, slash);
        // Every segment is checked, not only the last, so a folder named like an installer file is
        // refused too.
        if (ends_with(seg, kNewSuffix) || ends_with(seg, kOldSuffix) || ends_with(seg, kJournalName) ||
            seg.rfind(kDownloadPrefix, 0) == 0)
            return true;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return false;
}

Status read_exact(int fd, std::uint64_t offset, char* out, std::size_t len) {
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = ::pread(fd, out + done, len - done, static_cast<off_t>(offset + done));
        // An interrupted read is retried, and a zero-byte read means the file ended before len
        // bytes.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AppError::other(fmt::format("lecture de la mise à jour : {}", std::strerror(errno)));
        if (n == 0) return bad_archive("fin inattendue");
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::vector<Member>> scan_archive(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return AppError::other(fmt::format("lecture de la mise à jour : {}", std::strerror(errno)));
    const auto total = static_cast<std::uint64_t>(st.st_size);
    std::vector<Member> out;
    std::uint64_t pos = 0;
    std::string block(kBlock, '\0');
    for (;;) {
        // Each header needs a whole block, so a file cut mid-header or missing its end block
        // fails.
        if (pos + kBlock > total) return bad_archive("fin inattendue");
        HV_TRY(read_exact(fd, pos, block.data(), kBlock));
        auto h = parse_header(block);
        if (!h) return std::move(h).error();
        if (!*h) break;
        pos += kBlock;
        // Compared as total minus pos, which cannot underflow here, so a huge size field cannot
        // overflow a sum.
        if ((*h)->size > total - pos) return bad_archive("fin inattendue");
        out.push_back({std::move(**h), pos});
        pos += padded(out.back().header.size);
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
            // The size is compared with what remains after the header before it is cast to size_t
            // and the content is copied.
            if ((*h)->size > bytes.size() - pos) return bad_archive("fin inattendue");
            e.content = std::string(bytes.substr(pos, static_cast<std::size_t>((*h)->size)));
            pos += static_cast<std::size_t>(padded((*h)->size));
        }
        out.push_back(std::move(e));
    }
    return out;
}

bool under_install_folders(const std::string& p, bool folder) {
    // A folder member may be "bin" or "share" itself, but a file must lie beneath one of them.
    if (folder && (p == "bin" || p == "share")) return true;
    return p.rfind("bin/", 0) == 0 || p.rfind("share/", 0) == 0;
}

}  // namespace homvale::shell::update
