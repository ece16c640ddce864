#pragma once
// Constant data that the build packs into the program (see cmake/rooms.cmake): the page's files,
// Brotli-compressed, and the shell's configuration data from config/.

#include <cstddef>
#include <string_view>

namespace homvale::shell::embedded {

struct File {
    std::string_view path;         // "/index.html", "/assets/..."
    const unsigned char* data;     // Brotli stream
    std::size_t size;              // stored bytes
    std::size_t raw_size;          // bytes once decompressed
};

struct HtmlHashes {
    std::string_view path;
    const std::string_view* hashes;  // 'sha256-...' of the page's inline scripts
    std::size_t count;
};

struct GrantedKey {
    std::string_view key;  // "plugin:<plugin>|<command>"
    int records;           // permissions of the grant that allow it
};

extern const File kPageFiles[];
extern const std::size_t kPageFileCount;
extern const HtmlHashes kHtmlScriptHashes[];
extern const std::size_t kHtmlScriptHashCount;
extern const std::string_view kPageScriptHash;

extern const std::string_view kCatalogueJson;
extern const GrantedKey kGrantedKeys[];
extern const std::size_t kGrantedKeyCount;
extern const std::string_view kPluginScopesJson;
extern const std::string_view kGrantWindowsJson;

extern const std::string_view kCsp;
extern const std::string_view kUpdaterJson;

extern const unsigned char kDefaultIconRgba[];
extern const int kDefaultIconWidth;
extern const int kDefaultIconHeight;

}  // namespace homvale::shell::embedded
