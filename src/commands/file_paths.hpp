#pragma once
// Checks of the paths that the file commands receive from the page, made before anything is
// sent to the drive or written on disk, and the small path helpers they share.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace homvale::commands {

// Other "Chemin de fichier invalide : {}" with the argument as given.
AppError invalid_path(std::string_view arg);

// A path argument (remote or local) holding a NUL byte or a "." / ".." segment is refused.
Status check_path_arg(std::string_view arg);

// The same, and the path must name an item: not the drive's root ("", "/", "//"...). Trailing
// "/" are allowed ("/Docs/" names Docs).
Status check_item_path(std::string_view arg);

// The file name of a remote path: the text after its last "/" (the whole text without one).
std::string_view remote_file_name(std::string_view path);

// A file name that may become one entry of a local folder: not "", ".", "..", no "/" or NUL.
bool is_local_name(std::string_view name);

// "file://" and the absolute path, each byte outside the unreserved set and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& absolute);

// The system's text for an errno value.
std::string errno_text(int err);

// An open file descriptor, closed when it goes.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

private:
    int fd_;
};

}  // namespace homvale::commands
