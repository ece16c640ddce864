/*
 * String checks and small helpers for the file commands' path arguments, plus the closing step of
 * UniqueFd. check_item_path adds a rule on top of check_path_arg. remote_file_name and
 * is_local_name are used together to get a file name that a local folder can hold.
 */
#include "commands/file_paths.hpp"

#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

namespace homvale::commands {

AppError invalid_path(std::string_view arg) { return AppError::other(fmt::format("Chemin de fichier invalide : {}", arg)); }

// Splits on every "/", empty segments included. Because the loop runs while start <= size, the
// last segment is seen even when it is empty. Example: "a/../b" yields the segments a, .. and b
// and is refused; ".hidden" passes.
Status check_path_arg(std::string_view arg) {
    if (arg.find('\0') != std::string_view::npos) return invalid_path(arg);
    std::size_t start = 0;
    while (start <= arg.size()) {
        std::size_t end = arg.find('/', start);
        if (end == std::string_view::npos) end = arg.size();
        const std::string_view segment = arg.substr(start, end - start);
        if (segment == "." || segment == "..") return invalid_path(arg);
        start = end + 1;
    }
    return {};
}

Status check_item_path(std::string_view arg) {
    HV_TRY(check_path_arg(arg));
    // An empty path, or one made only of "/", names the root.
    if (arg.find_first_not_of('/') == std::string_view::npos) return invalid_path(arg);
    return {};
}

std::string_view remote_file_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_local_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::string file_uri(const std::filesystem::path& absolute) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    // Each byte of the native path is judged on its own, so a multibyte UTF-8 character becomes
    // several %XX. Example: a space gives %20.
    for (unsigned char c : absolute.native()) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// After closing, fd_ is set to -1, so a second reset or the destructor does not close the same
// descriptor again.
void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace homvale::commands
