/*
 * Checks the shell's embedded page table against the page build on disk, the fallback of unknown
 * paths to the document, and content types by extension. It also checks the fixed shell
 * configuration, its content security policy, the updater settings it carries, version and URL
 * parsing, and the asset scope that serves only granted local files. The page tests decompress
 * each embedded asset and compare it with the file it came from, so a table out of step with the
 * build fails here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "shell/asset_scope.hpp"
#include "shell/config.hpp"
#include "shell/page_assets.hpp"
#include "shell/plugins/updater.hpp"
#include "support/temp_dir.hpp"

namespace homvale::shell {
namespace {

namespace fs = std::filesystem;

// Binary read, so lengths compare exactly with raw_size.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(PageTable, ServedBytesEqualThePageBuild) {
    PageAssets assets = embedded_page_assets();
    fs::path dist = HOMVALE_UI_DIST;
    std::size_t files = 0;
    // Walks every regular file of the build; each key is '/' plus the path relative to the build
    // folder with forward slashes, the form find is given.
    for (auto& e : fs::recursive_directory_iterator(dist)) {
        if (!e.is_regular_file()) continue;
        ++files;
        std::string key = "/" + fs::relative(e.path(), dist).generic_string();
        const PageAsset* a = assets.find(key);
        ASSERT_NE(a, nullptr) << key;
        std::string source = slurp(e.path());
        // raw_size is the uncompressed length and is checked before decompressing.
        EXPECT_EQ(a->raw_size, source.size()) << key;
        auto served = decompress(*a);
        ASSERT_TRUE(served.ok()) << key;
        EXPECT_EQ(*served, source) << key;
    }
    // Every build file was found above, so equal counts mean the table holds no extra entry.
    EXPECT_EQ(assets.files.size(), files);
    ASSERT_NE(assets.find("/index.html"), nullptr);
    // index.html must have an entry in html_script_hashes (at throws otherwise), and that entry
    // must be empty.
    EXPECT_TRUE(assets.html_script_hashes.at("/index.html").empty());
    // 53 = 8 for the opening quote and sha256-, 44 base64 characters for a 32-byte digest, and 1
    // for the closing quote.
    EXPECT_EQ(assets.script_hash.size(), 53u);
    EXPECT_EQ(assets.script_hash.rfind("'sha256-", 0), 0u);
}

TEST(PageTable, UnknownPathsFallBackToTheDocument) {
    PageAssets assets = embedded_page_assets();
    const PageAsset* doc = assets.find("/index.html");
    std::string script;
    // Picks a path ending in .js; when there are several, the last one in the table is used.
    for (auto& f : assets.files)
        if (f.path.size() > 3 && f.path.substr(f.path.size() - 3) == ".js") script = f.path;
    ASSERT_FALSE(script.empty());
    // The root, an app route, a folder-like path and a missing asset all resolve to index.html,
    // while a real asset followed by a query string still resolves to itself.
    EXPECT_EQ(assets.resolve("/"), doc);
    EXPECT_EQ(assets.resolve("/settings/zones"), doc);
    EXPECT_EQ(assets.resolve("/assets/"), doc);
    EXPECT_EQ(assets.resolve("/assets/missing.js"), doc);
    EXPECT_EQ(assets.resolve(script + "?v=2")->path, script);
    EXPECT_EQ(content_type_for(script), "text/javascript");
    EXPECT_EQ(content_type_for("/index.html"), "text/html");
}

TEST(PageTable, ContentTypeFollowsTheExtensionWhateverItsCase) {
    // Only the last segment's extension counts, compared without regard to case. A dot in a folder
    // name, a trailing dot or no dot at all gives application/octet-stream.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/home/u/Coffre/SCAN.PDF", "application/pdf"},
        {"/home/u/Coffre/IMG_0001.JPG", "image/jpeg"},
        {"/a/photo.Jpeg", "image/jpeg"},
        {"/a/plan.bmp", "image/bmp"},
        {"/a/PLAN.BMP", "image/bmp"},
        {"/a/photo.avif", "image/avif"},
        {"/a/photo.AVIF", "image/avif"},
        {"/a/Logo.PNG", "image/png"},
        {"/a/dessin.SVG", "image/svg+xml"},
        {"/a/anim.GIF", "image/gif"},
        {"/a/photo.WebP", "image/webp"},
        {"/a/NOTES.TXT", "text/plain"},
        {"/a/sans-extension", "application/octet-stream"},
        {"/a/finit-par-un-point.", "application/octet-stream"},
        {"/dossier.pdf/fichier", "application/octet-stream"},
    };
    for (auto [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(PageTable, CorruptStreamIsAnErrorNotGarbage) {
    static const unsigned char junk[] = {1, 2, 3, 4, 5};
    // Five bytes said to inflate to 10 are no valid compressed stream, so decompress must fail
    // rather than return bytes.
    PageAsset bad{"/x.js", junk, sizeof junk, 10};
    EXPECT_FALSE(decompress(bad).ok());
}

TEST(ShellConfig, HoldsItsFixedValues) {
    ShellConfig c = build_shell_config(embedded_page_assets());
    EXPECT_EQ(c.product_name, "Homvale");
    EXPECT_EQ(c.version, "0.3.0");
    EXPECT_EQ(c.identifier, "com.homvale.desktop");
    // The package version is the parsed form of the version text, with empty pre-release and build
    // parts.
    EXPECT_EQ(c.package.version, (SemVer{0, 3, 0, "", ""}));
    EXPECT_EQ(c.package.description, "Homvale \xE2\x80\x94 your household's document vault, on your desktop");
    ASSERT_EQ(c.windows.size(), 1u);
    const auto& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Homvale");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(std::pair(w.width, w.height), std::pair(1180, 760));
    // Minimum sizes are set and dereferenced here; no maximum width is set.
    EXPECT_EQ(std::pair(*w.min_width, *w.min_height), std::pair(940, 600));
    EXPECT_FALSE(w.max_width.has_value());
    EXPECT_TRUE(w.center && w.resizable && w.maximizable && w.closable && w.decorations);
    EXPECT_EQ(c.build.dev_url.port, 1420);
    EXPECT_TRUE(c.security.asset_scope.empty());
    EXPECT_FALSE(c.security.freeze_prototype);

    // The updater settings keep their key order; only endpoints and pubkey are read.
    const auto& up = c.plugins.at("updater");
    // items() yields the keys in stored order, which the expected list pins; only the lengths of
    // the comment and key texts are fixed below.
    std::vector<std::string> keys;
    for (auto& [k, v] : up.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"_comment", "endpoints", "pubkey"}));
    EXPECT_EQ(up.at("_comment").get<std::string>().size(), 589u);
    EXPECT_EQ(up.at("pubkey").get<std::string>().size(), 152u);
    auto s = plugins::read_updater_settings(up);
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_EQ(s->endpoints.size(), 1u);
    // "/latest.json" is 12 characters, so the last 12 characters of the single endpoint must be
    // exactly that.
    EXPECT_EQ(s->endpoints[0].substr(s->endpoints[0].size() - 12), "/latest.json");

    ASSERT_TRUE(c.default_window_icon.has_value());
    EXPECT_EQ(c.default_window_icon->width, 32);
    EXPECT_EQ(c.default_window_icon->height, 32);
    // rgba[3] is the alpha byte of the first pixel.
    EXPECT_EQ(c.default_window_icon->rgba[3], 0) << "the background is transparent";
}

TEST(ShellConfig, PolicyIsTheConfiguredTextWithoutNonce) {
    ShellConfig c = build_shell_config(embedded_page_assets());
    std::string file = slurp(fs::path(HOMVALE_SOURCE_DIR) / "config/csp.txt");
    while (!file.empty() && file.back() == '\n') file.pop_back();
    EXPECT_EQ(c.security.csp, file);
    std::vector<std::string> names;
    std::size_t start = 0;
    // Splits the policy at each "; " and keeps the first word of each directive, so "img-src ..."
    // gives img-src. The last directive has no separator after it, which the npos branch handles.
    while (start < c.security.csp.size()) {
        auto end = c.security.csp.find("; ", start);
        std::string d = c.security.csp.substr(start, end == std::string::npos ? std::string::npos : end - start);
        names.push_back(d.substr(0, d.find(' ')));
        if (end == std::string::npos) break;
        start = end + 2;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"default-src", "img-src", "media-src", "style-src", "font-src",
                                               "connect-src", "frame-src", "object-src"}));
    EXPECT_NE(c.security.csp.find("style-src 'self' 'unsafe-inline';"), std::string::npos);
    EXPECT_EQ(c.security.csp.find("nonce"), std::string::npos);
    // The policy ends without ';', so the last directive closes the text with no empty directive
    // after it.
    EXPECT_NE(c.security.csp.back(), ';');
}

TEST(ShellConfig, VersionAndAddressParsingRejectJunk) {
    // A version with pre-release and build parts fills all five fields. A leading zero, missing or
    // extra parts, an empty pre-release or a 'v' prefix throws invalid_argument.
    EXPECT_EQ(parse_semver("1.2.3-rc.1+b5"), (SemVer{1, 2, 3, "rc.1", "b5"}));
    for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.x.3", "1.2.3-", "v1.2.3"})
        EXPECT_THROW(parse_semver(bad), std::invalid_argument) << bad;
    EXPECT_EQ(parse_url("http://localhost:1420/").host, "localhost");
    // Without a scheme the text is no URL.
    EXPECT_THROW(parse_url("localhost:1420"), std::invalid_argument);
}

TEST(UpdaterSettings, RefusesAKeyThatIsNotMinisign) {
    // Three refusals: a base64 key text that is not a minisign key, a key text that is not base64
    // at all, and an http endpoint with an empty key.
    nlohmann::ordered_json s = {{"endpoints", {"https://x/latest.json"}}, {"pubkey", "bm90IGEga2V5"}};
    EXPECT_FALSE(plugins::read_updater_settings(s).ok());
    s["pubkey"] = "!!";
    EXPECT_FALSE(plugins::read_updater_settings(s).ok());
    nlohmann::ordered_json plain = {{"endpoints", {"http://x/latest.json"}}, {"pubkey", ""}};
    EXPECT_FALSE(plugins::read_updater_settings(plain).ok());
}

TEST(AssetScope, ServesOnlyGrantedFilesByCanonicalPath) {
    testing::TempDir dir;
    fs::path granted = dir.path() / "shown file.pdf";
    fs::path other = dir.path() / "other.pdf";
    testing::write_file(granted, "%PDF");
    testing::write_file(other, "secret");
    fs::create_directory(dir.path() / "sub");
    // link.pdf points at the ungranted file and to-granted.pdf at the granted one. Resolution
    // follows links and compares canonical paths.
    fs::create_symlink(other, dir.path() / "link.pdf");
    fs::create_symlink(granted, dir.path() / "to-granted.pdf");

    AssetScope scope;
    EXPECT_FALSE(scope.resolve(granted.string()).has_value()) << "nothing is granted at start";
    ASSERT_TRUE(scope.allow_file(granted).ok());
    EXPECT_FALSE(scope.allow_file(dir.path()).ok()) << "a folder is not a file";
    EXPECT_FALSE(scope.allow_file(dir.path() / "missing").ok());

    // Percent-encodes every byte except letters, digits, '.', '-' and '_', slashes included, then
    // prefixes '/'. The cast to unsigned char keeps isalnum defined for bytes above 127.
    auto enc = [](const fs::path& p) {
        std::string out;
        for (unsigned char c : p.string()) {
            if (isalnum(c) || c == '.' || c == '-' || c == '_') out += static_cast<char>(c);
            else out += fmt::format("%{:02X}", c);
        }
        return "/" + out;
    };
    struct Case {
        std::string path;
        bool served;
    };
    // A ".." through sub that lands on the granted file is served, and one that lands on other.pdf
    // is not. A cut escape, an encoded NUL and a path without a leading '/' are refused.
    const Case cases[] = {
        {enc(granted), true},
        {enc(other), false},
        {enc(dir.path() / "sub" / ".." / "shown file.pdf"), true},
        {enc(dir.path() / "sub" / ".." / "other.pdf"), false},
        {enc(dir.path() / "link.pdf"), false},
        {enc(dir.path() / "to-granted.pdf"), true},
        {"/%2", false},
        {"/%00etc%2Fpasswd", false},
        {"relative.pdf", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scope.resolve(c.path).has_value(), c.served) << c.path;
    }
    // A query is ignored, and the result is the granted file's canonical path.
    EXPECT_EQ(*scope.resolve(enc(granted) + "?x=1"), fs::canonical(granted));
}

}  // namespace
}  // namespace homvale::shell
