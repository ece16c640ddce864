#pragma once
// The files the page may load through the asset protocol: only those granted at run time, one
// file at a time, compared by canonical path so that no "..", link or second spelling escapes.

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "error/result.hpp"

namespace homvale::shell {

class AssetScope {
public:
    // Grants an existing regular file. Fails for anything else.
    Status allow_file(const std::filesystem::path& path);
    // The granted file a request names, or none. `url_path` is the path of an asset: address,
    // still percent-encoded ("/%2Fhome%2Fa%2Fb.pdf" or "/home/a/b.pdf").
    std::optional<std::filesystem::path> resolve(std::string_view url_path) const;

private:
    mutable std::mutex mutex_;
    std::set<std::filesystem::path> granted_;
};

// Percent-decoding; none when an escape is malformed or decodes to a NUL byte.
std::optional<std::string> percent_decode(std::string_view s);

}  // namespace homvale::shell
