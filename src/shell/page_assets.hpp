#pragma once
// The page's files as the program carries them: Brotli streams keyed by path, decompressed only
// when served.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace homvale::shell {

struct PageAsset {
    std::string path;
    const unsigned char* data = nullptr;  // in the program's constant data, not copied
    std::size_t size = 0;
    std::size_t raw_size = 0;
};

struct PageAssets {
    std::vector<PageAsset> files;  // in path order
    std::string script_hash;       // 'sha256-...' of the page's script
    std::map<std::string, std::vector<std::string>> html_script_hashes;  // per HTML page

    const PageAsset* find(std::string_view path) const;
    // The asset a request path is served from: the file itself, else the page document.
    const PageAsset* resolve(std::string_view request_path) const;
};

inline constexpr std::string_view kPageDocument = "/index.html";

// The table made from the build's constant tables.
PageAssets embedded_page_assets();

Result<std::string> decompress(const PageAsset& asset);

// The content type served for a path, by its extension.
std::string_view content_type_for(std::string_view path);

}  // namespace homvale::shell
