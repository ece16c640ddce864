/*
 * Creates unique temporary folders that are removed with their contents, along with small
 * whole-file read and write helpers. ScopedHome points HOME and four XDG variables at folders
 * inside such a tree and restores the earlier values when it ends.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace homvale::testing {

namespace {
// The order matches the sub folders in ScopedHome: HOME is the tree root, followed by .config,
// .local/share, .cache and .local/state.
const char* const kHomeVars[5] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"};
}

TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp fills in the XXXXXX in place and creates the folder, so tmpl then holds the real
    // path.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overloads keep the destructor from throwing; an error stops the walk, but
    // removal is still tried.
    std::error_code ec;
    // Tests may leave read-only folders behind; give write access back before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Symlinks are skipped so that permissions are not added to a folder outside the tree
        // through a link.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    // Parents are created first; create_directories throws if that fails.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Checking the stream after the write catches both a failed open and a failed write.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

ScopedHome::ScopedHome() : dir_("homvale-home") {
    const std::filesystem::path sub[5] = {"", ".config", ".local/share", ".cache", ".local/state"};
    for (int i = 0; i < 5; ++i) {
        if (const char* v = std::getenv(kHomeVars[i])) {
            // had_ tells an unset variable apart from one set to empty, so the destructor can
            // unset or restore it exactly.
            had_[i] = true;
            saved_[i] = v;
        }
        auto p = dir_.path() / sub[i];
        std::filesystem::create_directories(p);
        ::setenv(kHomeVars[i], p.c_str(), 1);
    }
}

ScopedHome::~ScopedHome() {
    for (int i = 0; i < 5; ++i) {
        if (had_[i]) ::setenv(kHomeVars[i], saved_[i].c_str(), 1);
        else ::unsetenv(kHomeVars[i]);
    }
}

}  // namespace homvale::testing
