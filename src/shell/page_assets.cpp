/*
 * Looks up the page's embedded files by request path and turns them into served bodies and content
 * types. embedded_page_assets builds the table from the build's constant arrays and sorts it by
 * path, which find's binary search needs. resolve falls back to the page document, and decompress
 * inflates a file's Brotli stream only when asked.
 */
#include "shell/page_assets.hpp"

#include <algorithm>

#include <brotli/decode.h>
#include <fmt/format.h>

#include "shell/embedded.hpp"

namespace homvale::shell {

const PageAsset* PageAssets::find(std::string_view path) const {
    auto it = std::lower_bound(files.begin(), files.end(), path,
                               [](const PageAsset& a, std::string_view p) { return a.path < p; });
    // lower_bound lands on the first path not less than the one asked for, so an absent path must
    // be caught by this equality test.
    if (it == files.end() || it->path != path) return nullptr;
    return &*it;
}

const PageAsset* PageAssets::resolve(std::string_view request_path) const {
    auto cut = request_path.find_first_of("?#");
    if (cut != std::string_view::npos) request_path = request_path.substr(0, cut);
    // Query and fragment are already cut off here, so "/?x=1" also becomes "/" and gets the
    // document.
    if (request_path.empty() || request_path == "/") return find(kPageDocument);
    if (auto* a = find(request_path)) return a;
    // Any other unknown path, such as "/app/settings", is answered with the page document. Null
    // comes back only if the document itself is missing from the table.
    return find(kPageDocument);
}

PageAssets embedded_page_assets() {
    PageAssets assets;
    for (std::size_t i = 0; i < embedded::kPageFileCount; ++i) {
        const auto& f = embedded::kPageFiles[i];
        assets.files.push_back(PageAsset{std::string(f.path), f.data, f.size, f.raw_size});
    }
    std::sort(assets.files.begin(), assets.files.end(),
              [](const PageAsset& a, const PageAsset& b) { return a.path < b.path; });
    assets.script_hash = std::string(embedded::kPageScriptHash);
    for (std::size_t i = 0; i < embedded::kHtmlScriptHashCount; ++i) {
        const auto& h = embedded::kHtmlScriptHashes[i];
        auto& list = assets.html_script_hashes[std::string(h.path)];
        for (std::size_t j = 0; j < h.count; ++j) list.emplace_back(h.hashes[j]);
    }
    return assets;
}

Result<std::string> decompress(const PageAsset& asset) {
    // The output is sized to the recorded raw size up front. A stream that inflates to more or
    // less than that is refused below.
    std::string out(asset.raw_size, '\0');
    std::size_t size = out.size();
    auto rc = BrotliDecoderDecompress(asset.size, asset.data, &size, reinterpret_cast<std::uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != asset.raw_size)
        return AppError::other(fmt::format("fichier de page illisible : {}", asset.path));
    return out;
}

std::string_view content_type_for(std::string_view path) {
    // Files from cameras and scanners often carry upper-case extensions ("SCAN.PDF").
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    // Only the last segment's last dot counts, so "a.tar.gz" is looked up as "gz". A name without
    // a dot gives an empty extension and so the octet-stream type.
    std::string ext(dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1));
    for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (ext == "html") return "text/html";
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "css") return "text/css";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "webp") return "image/webp";
    if (ext == "gif") return "image/gif";
    if (ext == "bmp") return "image/bmp";
    if (ext == "avif") return "image/avif";
    if (ext == "ico") return "image/x-icon";
    if (ext == "json") return "application/json";
    if (ext == "woff2") return "font/woff2";
    if (ext == "woff") return "font/woff";
    if (ext == "pdf") return "application/pdf";
    if (ext == "txt") return "text/plain";
    return "application/octet-stream";
}

}  // namespace homvale::shell
