/*
 * Walks root recursively into a map keyed by path relative to root, which sorts and compares the
 * whole tree as one value. Folders gain a trailing "/", files carry their bytes, and links are
 * recorded without being entered.
 */
#include "support/file_tree.hpp"

#include "support/temp_dir.hpp"

namespace homvale::testing {

namespace fs = std::filesystem;

std::map<std::string, std::string> tree_of(const fs::path& root, bool skip_marker) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root).string();
        // The whole relative path is compared, so only a marker directly under root is skipped.
        if (skip_marker && rel == ".homvale-owner") continue;
        // Tested before is_directory, which follows links, so a link to a folder is recorded as a
        // link and not descended.
        if (it->is_symlink()) {
            out[rel] = "-> link";
            it.disable_recursion_pending();
        } else if (it->is_directory()) {
            out[rel + "/"] = "";
        } else {
            out[rel] = read_file(it->path());
        }
    }
    return out;
}

}  // namespace homvale::testing
