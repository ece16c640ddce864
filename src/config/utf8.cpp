// UTF-8 checks shared by the settings reader and writer and the session view.
#include <cstdint>
#include <string>
#include <string_view>

#include "config/settings.hpp"

namespace homvale::config {

namespace {

// Length of the well-formed sequence at s[0], or 0 with `prefix` set to the length of its
// longest valid beginning (at least 1): the unit that one U+FFFD replaces.
std::size_t sequence_length(std::string_view s, std::size_t& prefix) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = byte(0);
    prefix = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) need = 2;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else return 0;
    for (std::size_t i = 1; i <= need; ++i) {
        unsigned char min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
        if (i >= s.size() || byte(i) < min || byte(i) > max) {
            prefix = i;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0, prefix = 0;
    while (i < bytes.size()) {
        std::size_t n = sequence_length(bytes.substr(i), prefix);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0, prefix = 0;
    while (i < bytes.size()) {
        std::string_view rest = bytes.substr(i);
        std::size_t n = sequence_length(rest, prefix);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += prefix;
        } else {
            out.append(rest.substr(0, n));
            i += n;
        }
    }
    return out;
}

std::string path_display(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace homvale::config
