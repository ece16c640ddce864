#pragma once
// A folder's whole tree as one comparable value, for asserting what a pass left on either side.

#include <filesystem>
#include <map>
#include <string>

namespace homvale::testing {

// Every file and folder below `root` → its content: folders end with "/" and map to "", links map
// to "-> link" and are not followed. The owner marker is left out unless `skip_marker` is false.
// A missing root gives an empty tree.
std::map<std::string, std::string> tree_of(const std::filesystem::path& root, bool skip_marker = true);

}  // namespace homvale::testing
