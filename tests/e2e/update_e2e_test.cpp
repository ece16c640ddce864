// The real program updating itself: a user install of this build checks a local HTTPS endpoint
// (test CA and test key given to the tests' build of the program), installs the signed
// archive of the next version's build and restarts into it; its start has removed what an
// interrupted update left.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/https_server.hpp"
#include "support/temp_dir.hpp"
#include "support/update_kit.hpp"
#include "support/webdriver.hpp"

namespace homvale {
namespace {

namespace fs = std::filesystem;
using testing::DrivenProgram;

// Walks state_home recursively and returns the path of the first regular file whose whole text
// contains needle. It returns an empty string when none does, or when the folder does not exist
// yet, since the error_code ends the iteration instead of throwing.
std::string find_in_logs(const fs::path& state_home, const std::string& needle) {
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(state_home, ec)) {
        if (!e.is_regular_file()) continue;
        std::string text = testing::read_file(e.path());
        if (text.find(needle) != std::string::npos) return e.path().string();
    }
    return "";
}

TEST(UpdateEndToEnd, CheckInstallAndRestartIntoTheNewVersion) {
    testing::TempDir home("homvale-update-home");
    testing::TempDir prefix("homvale-update-prefix");
    // The build is copied into a fresh prefix so that the update overwrites this copy and never
    // the build tree.
    fs::path program = prefix.path() / "bin/homvale-desktop";
    fs::create_directories(program.parent_path());
    fs::copy_file(fs::path(HOMVALE_BINARY_DIR) / "tests/homvale-desktop-testing", program);
    fs::permissions(program, fs::perms(0755));

    std::string next = testing::read_file(fs::path(HOMVALE_BINARY_DIR) / "tests/homvale-desktop-next");
    // A ustar archive with a directory entry (type '5') and a regular file (type '0') laid out as
    // the prefix expects, so the install replaces bin/homvale-desktop.
    std::string archive = testing::make_ustar({{"bin", "", 0755, '5'}, {"bin/homvale-desktop", next, 0755, '0'}});
    testing::HttpsServer server;
    testing::TestSigner signer;
    server.route("/homvale-desktop-0.3.1-linux-x86_64.tar", {200, {}, archive, {}, false});
    // The signature covers the archive bytes together with a text naming the version and the file.
    // The platform entry points at the route above.
    nlohmann::json manifest = {
        {"version", "0.3.1"},
        {"notes", "Corrections"},
        {"pub_date", "2026-12-01T12:00:00Z"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", server.url() + "/homvale-desktop-0.3.1-linux-x86_64.tar"},
            {"signature",
             testing::base64(signer.sign(archive, true, "version:0.3.1 file:homvale-desktop-0.3.1-linux-x86_64.tar"))}}}}}};
    // The manifest the program fetches through HOMVALE_TEST_UPDATER_ENDPOINT.
    server.route("/latest.json", {200, {{"Content-Type", "application/json"}}, manifest.dump(), {}, false});

    // What a killed install and a killed download of an earlier run left: gone once it starts.
    const std::vector<fs::path> strays = {prefix.path() / ".homvale-update-Xy12Ab", program.string() + ".homvale-new",
                                          home.path() / ".cache/com.homvale.desktop/mise-a-jour/" /
                                              "homvale-desktop-0.3.1-linux-x86_64.tar"};
    // Written before the first start. The test checks that all three are gone once the program has
    // answered its first call.
    for (const auto& p : strays) testing::write_file(p, "stray");

    // The test build reads the endpoint, the verification key and the server's CA from these
    // variables.
    DrivenProgram::Launch launch{program,
                                 {"HOMVALE_TEST_UPDATER_ENDPOINT=" + server.url() + "/latest.json",
                                  "HOMVALE_TEST_UPDATER_PUBKEY=" + signer.public_key_base64(),
                                  "HOMVALE_TEST_UPDATER_CA=" + server.ca_file().string()}};
    {
        // Scoped so that this driven program ends before the second launch below.
        DrivenProgram p(home.path(), launch);
        // The WebDriver script timeout is in milliseconds: 180000 ms, or 3 minutes, for the
        // asynchronous download script below.
        p.command("POST", "/timeouts", {{"script", 180000}});
        EXPECT_EQ(p.invoke("plugin:app|version"), (nlohmann::json{{"ok", "0.3.0"}}));
        // Checked after the version reply, by which time start-up has run its clean-up.
        for (const auto& s : strays) EXPECT_FALSE(fs::exists(s)) << s;
        // The offer's rid identifies it in the download and install calls.
        auto offer = p.invoke("plugin:updater|check");
        ASSERT_TRUE(offer.contains("ok") && offer["ok"].is_object()) << offer.dump();
        EXPECT_EQ(offer["ok"]["version"], "0.3.1");
        EXPECT_EQ(offer["ok"]["currentVersion"], "0.3.0");

        // Collects the events sent on channel 4242, posts download_and_install, and after the
        // reply keeps polling every 20 ms, for up to 5 s, until a Finished event arrives, since
        // events can come after the reply. It hands back the reply and the events, or the
        // rejection text.
        auto raw = p.execute_async(
            "const done = arguments[arguments.length - 1];"
            "const seen = [];"
            "window.__homvaleShellChannel = (id, m) => { if (id === 4242) seen.push(m); };"
            "window.webkit.messageHandlers.homvale.postMessage(JSON.stringify({cmd: 'plugin:updater|download_and_install',"
            "  args: {rid: arguments[0], onEvent: 4242}}))"
            ".then(r => { const t0 = Date.now(); const wait = () => {"
            "  if (seen.some(m => m.event === 'Finished') || Date.now() - t0 > 5000)"
            "    done(JSON.stringify({reply: JSON.parse(String(r)), seen})); else setTimeout(wait, 20); }; wait(); },"
            "  e => done(JSON.stringify({thrown: String(e)})));",
            nlohmann::json::array({offer["ok"]["rid"]}));
        auto got = nlohmann::json::parse(raw.get<std::string>());
        ASSERT_TRUE(got.contains("reply")) << got.dump();
        ASSERT_EQ(got["reply"], (nlohmann::json{{"ok", nullptr}})) << got.dump();
        const auto& seen = got["seen"];
        // At least Started, one Progress and Finished.
        ASSERT_GE(seen.size(), 3u);
        EXPECT_EQ(seen.front()["event"], "Started");
        EXPECT_EQ(seen.front()["data"]["contentLength"], archive.size());
        std::uint64_t sum = 0;
        for (const auto& m : seen)
            if (m["event"] == "Progress") sum += m["data"]["chunkLength"].get<std::uint64_t>();
        // The chunk lengths must add up to the archive size, so every byte is reported exactly
        // once.
        EXPECT_EQ(sum, archive.size());
        EXPECT_EQ(seen.back()["event"], "Finished");
        ASSERT_EQ(testing::read_file(program), next) << "the installed program is the new build";

        // Taken before the restart so it can be compared with the process running afterwards.
        pid_t pid = p.program_pid();
        ASSERT_GT(pid, 0);
        try {
            p.execute(
                "window.webkit.messageHandlers.homvale.postMessage(JSON.stringify({cmd: 'plugin:process|restart', args: {}}));"
                "return 1;");
        } catch (const std::exception&) {
            // The driver may lose the program while the call is under way: it is starting over.
        }
        // The same process now runs the new file, and the new version has started.
        std::string log;
        // Up to 600 × 50 ms = 30 s, waiting for the new version's start line in the logs.
        for (int i = 0; i < 600 && log.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            log = find_in_logs(home.path() / ".local/state", "Homvale 0.3.1 démarré");
        }
        EXPECT_FALSE(log.empty()) << "no start line of the new version\n" << p.output();
        std::error_code ec;
        // The same pid now runs the installed file. canonical resolves any symlink in the
        // temporary prefix, as the kernel's exe link does.
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec), fs::canonical(program));
    }
    // Started afresh, the installed program answers with the new version.
    DrivenProgram again(home.path(), launch);
    // A fresh start of the replaced file reports the new version.
    EXPECT_EQ(again.invoke("plugin:app|version"), (nlohmann::json{{"ok", "0.3.1"}}));
}

TEST(UpdateEndToEnd, DownloadThenInstallChangesTheProgramOnlyAtInstall) {
    testing::TempDir home("homvale-update-home");
    testing::TempDir prefix("homvale-update-prefix");
    fs::path program = prefix.path() / "bin/homvale-desktop";
    fs::create_directories(program.parent_path());
    fs::copy_file(fs::path(HOMVALE_BINARY_DIR) / "tests/homvale-desktop-testing", program);
    fs::permissions(program, fs::perms(0755));
    // Kept to show that the download alone leaves the program untouched.
    const std::string before = testing::read_file(program);

    std::string next = testing::read_file(fs::path(HOMVALE_BINARY_DIR) / "tests/homvale-desktop-next");
    std::string archive = testing::make_ustar({{"bin", "", 0755, '5'}, {"bin/homvale-desktop", next, 0755, '0'}});
    const std::string name = "homvale-desktop-0.3.1-linux-x86_64.tar";
    testing::HttpsServer server;
    testing::TestSigner signer;
    server.route("/" + name, {200, {}, archive, {}, false});
    // Only the version and the platform entry; no notes or date.
    nlohmann::json manifest = {
        {"version", "0.3.1"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", server.url() + "/" + name},
            {"signature", testing::base64(signer.sign(archive, true, "version:0.3.1 file:" + name))}}}}}};
    server.route("/latest.json", {200, {{"Content-Type", "application/json"}}, manifest.dump(), {}, false});

    DrivenProgram p(home.path(), DrivenProgram::Launch{program,
                                                       {"HOMVALE_TEST_UPDATER_ENDPOINT=" + server.url() + "/latest.json",
                                                        "HOMVALE_TEST_UPDATER_PUBKEY=" + signer.public_key_base64(),
                                                        "HOMVALE_TEST_UPDATER_CA=" + server.ca_file().string()}});
    p.command("POST", "/timeouts", {{"script", 180000}});
    auto offer = p.invoke("plugin:updater|check");
    ASSERT_TRUE(offer.contains("ok") && offer["ok"].is_object()) << offer.dump();
    const auto rid = offer["ok"]["rid"];

    // Install before any download must fail with an error asking for the download first.
    auto early = p.invoke("plugin:updater|install", {{"rid", rid}});
    ASSERT_TRUE(early.contains("err")) << early.dump();
    EXPECT_NE(early.dump().find("téléchargez-la d'abord"), std::string::npos) << early.dump();

    // The same event-collecting script as the first test, on channel 4343 and with the
    // download-only command.
    auto raw = p.execute_async(
        "const done = arguments[arguments.length - 1];"
        "const seen = [];"
        "window.__homvaleShellChannel = (id, m) => { if (id === 4343) seen.push(m); };"
        "window.webkit.messageHandlers.homvale.postMessage(JSON.stringify({cmd: 'plugin:updater|download',"
        "  args: {rid: arguments[0], onEvent: 4343}}))"
        ".then(r => { const t0 = Date.now(); const wait = () => {"
        "  if (seen.some(m => m.event === 'Finished') || Date.now() - t0 > 5000)"
        "    done(JSON.stringify({reply: JSON.parse(String(r)), seen})); else setTimeout(wait, 20); }; wait(); },"
        "  e => done(JSON.stringify({thrown: String(e)})));",
        nlohmann::json::array({rid}));
    auto got = nlohmann::json::parse(raw.get<std::string>());
    ASSERT_EQ(got["reply"], (nlohmann::json{{"ok", nullptr}})) << got.dump();
    ASSERT_GE(got["seen"].size(), 3u);
    EXPECT_EQ(got["seen"].front()["event"], "Started");
    EXPECT_EQ(got["seen"].back()["event"], "Finished");
    // The archive is kept in the user's cache folder until it is installed.
    const fs::path kept = home.path() / ".cache/com.homvale.desktop/mise-a-jour" / name;
    EXPECT_EQ(testing::read_file(kept), archive);
    EXPECT_EQ(testing::read_file(program), before) << "a download replaces nothing";

    // Install now succeeds from the kept archive, replaces the program and removes the cached
    // copy.
    EXPECT_EQ(p.invoke("plugin:updater|install", {{"rid", rid}}), (nlohmann::json{{"ok", nullptr}}));
    EXPECT_EQ(testing::read_file(program), next);
    EXPECT_FALSE(fs::exists(kept)) << "removed once installed";
}

}  // namespace
}  // namespace homvale
