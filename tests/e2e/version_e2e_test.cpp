// One version number: the program installed from the .deb reports the CMake project's version
// to the page and sends it in its User-Agent, and the package carries the same version.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "support/vault_standin.hpp"
#include "support/webdav_server.hpp"
#include "support/webdriver.hpp"

namespace homvale {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The command's standard output; the command is made of test-owned paths only.
std::string output_of(const std::string& command) {
    std::string out;
    FILE* f = ::popen(command.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

TEST(VersionE2E, PageUserAgentAndPackageAgree) {
    testing::TempDir work("homvale-version");
    // The .deb as scripts/package builds it, unpacked.
    const fs::path deb_dir = work.path() / "deb";
    ASSERT_EQ(std::system(("cd '" HOMVALE_BINARY_DIR "' && cpack -G DEB -B '" + deb_dir.string() + "' >/dev/null").c_str()), 0);
    fs::path deb;
    for (const auto& e : fs::directory_iterator(deb_dir))
        if (e.path().extension() == ".deb") deb = e.path();
    ASSERT_FALSE(deb.empty());
    const std::string package_version = output_of("dpkg-deb -f '" + deb.string() + "' Version");
    const fs::path root = work.path() / "root";
    ASSERT_EQ(std::system(("dpkg -x '" + deb.string() + "' '" + root.string() + "'").c_str()), 0);

    testing::VaultStandin standin;
    const fs::path home = work.path() / "home";
    testing::write_file(home / ".config/com.homvale.desktop/settings.json",
                        json({{"webdavUrl", standin.url()}, {"appUrl", standin.url()}, {"deviceName", "poste-version"}}).dump());
    testing::DrivenProgram program(home, testing::DrivenProgram::Launch{root / "usr/bin/homvale-desktop", {}, true});

    auto version = program.invoke("plugin:app|version");
    ASSERT_TRUE(version.contains("ok") && version["ok"].is_string()) << version.dump();
    const std::string v = version["ok"];
    EXPECT_EQ(v, HOMVALE_VERSION) << "the program's version is the CMake project's";

    // Any request to the service shows the User-Agent; the reply does not matter here.
    program.invoke("connect_with_token", {{"username", testing::WebDavServer::kUser}, {"token", "jeton-de-test"}});
    auto seen = standin.requests();
    ASSERT_FALSE(seen.empty()) << program.output();
    for (const auto& r : seen) EXPECT_EQ(r.header("user-agent"), "HomvaleDesktop/" + v) << r.method << " " << r.target;

    // The package's version is the program's, with the package's own revision after the last "-".
    ASSERT_NE(package_version.rfind('-'), std::string::npos) << package_version;
    EXPECT_EQ(package_version.substr(0, package_version.rfind('-')), v) << package_version;
}

}  // namespace
}  // namespace homvale
