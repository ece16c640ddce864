#pragma once
// A fresh folder under the test's temporary area, removed with everything in it at the end.

#include <filesystem>
#include <string>

namespace homvale::testing {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "homvale-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Writes `content` to `path`, creating its parents.
void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

// Points HOME and the XDG folders at a fresh temporary tree for the life of the object.
class ScopedHome {
public:
    ScopedHome();
    ~ScopedHome();
    const std::filesystem::path& home() const { return dir_.path(); }

private:
    TempDir dir_;
    std::string saved_[5];
    bool had_[5]{};
};

}  // namespace homvale::testing
