/*
 * Decides which local files the page may read through the asset scheme. allow_file stores a file's
 * canonical path in a set guarded by a mutex. resolve cuts the query and fragment from a request
 * path, percent-decodes it, canonicalises it, and answers only when that exact path was granted.
 */
#include "shell/asset_scope.hpp"

#include <fmt/format.h>

namespace homvale::shell {

namespace fs = std::filesystem;

// Each "%XY" becomes one byte and every other byte passes through unchanged, so "a%2Fb" gives
// "a/b" and "+" stays "+".
std::optional<std::string> percent_decode(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // Two characters must follow the '%': in "ab%4" (size 4, i 2), i+2 is 4, so the escape
            // is malformed.
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        // A NUL byte, written literally or decoded from "%00", makes the whole input refused.
        if (c == '\0') return std::nullopt;
        out += c;
    }
    return out;
}

Status AssetScope::allow_file(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return AppError::other(fmt::format("fichier introuvable : {}", path.string()));
    if (!fs::is_regular_file(canonical, ec)) return AppError::other(fmt::format("pas un fichier : {}", path.string()));
    std::lock_guard lock(mutex_);
    granted_.insert(canonical);
    return {};
}

std::optional<fs::path> AssetScope::resolve(std::string_view url_path) const {
    auto cut = url_path.find_first_of("?#");
    if (cut != std::string_view::npos) url_path = url_path.substr(0, cut);
    auto decoded = percent_decode(url_path);
    if (!decoded || decoded->empty()) return std::nullopt;
    std::string p = *decoded;
    // "/%2Fhome/..." decodes to "//home/..."; a bare "/home/..." is already absolute.
    while (p.size() > 1 && p[0] == '/' && p[1] == '/') p.erase(0, 1);
    if (p[0] != '/') return std::nullopt;
    std::error_code ec;
    // The request is canonicalised too, so "/home/a/../a/b.pdf" or a link to a granted file
    // matches the same set entry.
    fs::path canonical = fs::canonical(fs::path(p), ec);
    if (ec) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (!granted_.count(canonical)) return std::nullopt;
    return canonical;
}

}  // namespace homvale::shell
