/*
 * Derives sync keys from one another (child, parent, last name, depth, whether one key lies below
 * another) and maps a key to a local path below the sync root. It also builds names for device
 * labels and conflict copies. sync_path_segments first normalizes the zone and checks that the key
 * lies within it with key_within, then splits the rest into names and rejects ".", ".." and NUL.
 * map_sync_path appends those names to the root. conflict_copy_name shortens names through
 * utf8_prefix, so a cut never splits a UTF-8 character.
 */
#include "sync/paths.hpp"

#include <array>

#include <fmt/format.h>

namespace homvale::sync {

namespace {

// Folds only ASCII A–Z, so bytes of multi-byte UTF-8 characters are compared exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

bool is_ignored_name(std::string_view name) {
    if (name.starts_with(".homvale")) return true;
    if (name.ends_with(".homvale-part")) return true;
    // Compared without regard to ASCII case, so "thumbs.DB" is ignored as well.
    static constexpr std::array<std::string_view, 5> kSystemNames = {".DS_Store", ".localized", ".TemporaryItems",
                                                                     "Thumbs.db", "desktop.ini"};
    for (auto n : kSystemNames)
        if (iequals_ascii(name, n)) return true;
    // These prefixes are checked with their case as written, unlike the system names above.
    return name.starts_with("._") || name.starts_with("~$") || name.starts_with(".~lock.");
}

bool is_plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::size_t path_depth(std::string_view key) {
    std::size_t n = 0;
    for (char c : key) n += c == '/';
    return n;
}

std::string child_key(std::string_view parent, std::string_view name) {
    std::string k;
    k.reserve(parent.size() + 1 + name.size());
    k.append(parent);
    // Parent "/" with name "a" gives "/a", not "//a", and "/Z" gives "/Z/a". An empty parent also
    // gets the slash, giving "/a".
    if (k.empty() || k.back() != '/') k.push_back('/');
    k.append(name);
    return k;
}

std::string_view parent_key(std::string_view key) {
    auto slash = key.rfind('/');
    if (slash == std::string_view::npos) return {};
    // For "/a" the slash is at 0, so the parent is "/" rather than empty.
    if (slash == 0) return key.substr(0, 1);
    return key.substr(0, slash);
}

std::string_view key_name(std::string_view key) {
    auto slash = key.rfind('/');
    return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

bool key_within(std::string_view key, std::string_view folder) {
    if (!key.starts_with(folder)) return false;
    if (key.size() == folder.size()) return true;
    // Folder "/Z" with key "/Z2/x" passes the prefix test, but the character after the prefix is
    // '2', so the result is false. Folder "/" holds every key that starts with "/".
    return folder.ends_with('/') || key[folder.size()] == '/';
}

std::string normalize_zone(std::string_view zone) {
    while (!zone.empty() && zone.back() == '/') zone.remove_suffix(1);
    return zone.empty() ? std::string("/") : std::string(zone);
}

Result<std::vector<std::string>> sync_path_segments(std::string_view zone, std::string_view key) {
    const std::string z = normalize_zone(zone);
    if (!key_within(key, z)) return AppError::protocol(fmt::format("chemin hors de « {} » : {}", zone, key));
    std::vector<std::string> segments;
    // key_within ensures the key starts with z. The rest is empty for the zone itself, yielding no
    // segments.
    std::string_view rest = key.substr(z.size());
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        // Empty segments, from a leading slash or a doubled one, are skipped instead of rejected.
        if (seg.empty()) continue;
        if (seg == "." || seg == ".." || seg.find('\0') != std::string_view::npos)
            return AppError::protocol(fmt::format("chemin distant invalide : {}", key));
        segments.emplace_back(seg);
    }
    return segments;
}

Result<std::filesystem::path> map_sync_path(const std::filesystem::path& root, std::string_view zone,
                                            std::string_view key) {
    auto segments = sync_path_segments(zone, key);
    if (!segments) return std::move(segments).error();
    std::filesystem::path p = root;
    for (const auto& s : *segments) p /= s;
    return p;
}

}  // namespace homvale::sync

namespace homvale::sync {

std::string device_label(std::string_view device_name) {
    std::string s(device_name);
    for (char& c : s)
        if (std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) c = '-';
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t b = 0, e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    s = s.substr(b, e - b);
    return s.empty() ? std::string("poste") : s;
}

namespace {

// The longest start of `s` of at most `bytes` bytes that ends between two UTF-8 characters.
std::string_view utf8_prefix(std::string_view s, std::size_t bytes) {
    if (s.size() <= bytes) return s;
    while (bytes > 0 && (static_cast<unsigned char>(s[bytes]) & 0xC0) == 0x80) --bytes;
    return s.substr(0, bytes);
}

}  // namespace

std::string conflict_copy_name(std::string_view name, std::string_view stamp, std::string_view label, unsigned n,
                               std::size_t name_max) {
    // Label "PC" with n = 3 gives "PC 3", and with n = 1 just "PC".
    const std::string tag = n > 1 ? fmt::format("{} {}", label, n) : std::string(label);
    auto dot = name.rfind('.');
    // A dot at position 0, as in ".bashrc", gives no extension.
    const bool has_ext = dot != std::string_view::npos && dot != 0;
    const std::string_view stem = has_ext ? name.substr(0, dot) : name;
    const std::string_view ext = has_ext ? name.substr(dot) : std::string_view();
    const std::string middle = fmt::format(" (conflit {} {})", stamp, tag);
    const std::size_t fixed = middle.size() + ext.size();
    // An "extension" too long to keep whole (a dot early in a long name) is no extension: the
    // whole name is then the stem, and it is cut instead.
    if (fixed > name_max)
        return fmt::format("{}{}", utf8_prefix(name, name_max > middle.size() ? name_max - middle.size() : 0), middle);
    // This cannot wrap around, because fixed ≤ name_max once the branch above is passed.
    const std::string_view kept = utf8_prefix(stem, name_max - fixed);
    return fmt::format("{}{}{}", kept, middle, ext);
}

}  // namespace homvale::sync
