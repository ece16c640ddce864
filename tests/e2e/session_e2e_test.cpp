// The real program driven through its page's command channel, as the page does it: pairing
// through the stand-in service (a test browser follows the device page), then a zone and a
// folder chosen by the commands, and the drive's file arrives in the folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "config/settings.hpp"
#include "support/temp_dir.hpp"
#include "support/vault_standin.hpp"
#include "support/webdav_server.hpp"
#include "support/webdriver.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using homvale::testing::DrivenProgram;
using homvale::testing::VaultStandin;
using homvale::testing::WebDavServer;
using homvale::testing::write_file;
using nlohmann::json;

namespace {

// The user's default browser for http addresses: it follows the device page's redirect back to
// the program's listener, as a browser would, and shows nothing.
void install_test_browser(const fs::path& home) {
    // Writes a desktop entry whose Exec runs curl with -s -L -o /dev/null on the %u address:
    // redirects are followed and the body is thrown away, so a page opened by the program is
    // visited with nothing shown, and NoDisplay keeps the entry out of menus.
    write_file(home / ".local/share/applications/homvale-test-browser.desktop",
               "[Desktop Entry]\n"
               "Type=Application\n"
               "Name=Navigateur de test\n"
               "Exec=/usr/bin/curl -s -L -o /dev/null %u\n"
               "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n"
               "NoDisplay=true\n");
    // Makes that entry the default for both http and https in the test home's mimeapps.list; both
    // schemes are listed because a redirect may move from one to the other. The test below writes
    // it before starting the program.
    write_file(home / ".config/mimeapps.list",
               "[Default Applications]\n"
               "x-scheme-handler/http=homvale-test-browser.desktop\n"
               "x-scheme-handler/https=homvale-test-browser.desktop\n");
}

// Polls every 200 ms until p is a regular file whose whole content equals content, and gives false
// once timeout has passed; with 60s that is about 300 checks. Comparing the full text makes a
// partly written file count as not yet arrived.
bool file_arrived(const fs::path& p, const std::string& content, std::chrono::seconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        std::error_code ec;
        // The error_code overload of is_regular_file reports an absent file as false instead of
        // throwing, so the loop goes on while the file does not exist.
        if (fs::is_regular_file(p, ec) && homvale::testing::read_file(p) == content) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

}  // namespace

// The drive starts with two top-level folders holding one file each; only the file under the
// chosen zone must reach the local folder.
TEST(session_e2e, PairThenChooseZoneAndFolderAndAFileArrives) {
    homvale::testing::TempDir tmp("homvale-e2e");
    WebDavServer drive;
    write_file(drive.root() / "Documents" / "bienvenue.txt", "Bienvenue dans le coffre");
    write_file(drive.root() / "Archives" / "vieux.txt", "ailleurs");
    drive.fix_ownership();
    VaultStandin standin;
    // The program is never given the drive's own address: webdavUrl and appUrl in the settings
    // both name the VaultStandin, which passes drive requests on to this upstream.
    standin.set_drive_upstream(drive.url());

    const fs::path home = tmp.path() / "home";
    const fs::path folder = tmp.path() / "Mon coffre";
    fs::create_directories(folder);
    // Only these three settings are written; everything else is left to the program's defaults.
    json settings = {{"webdavUrl", standin.url()}, {"appUrl", standin.url()}, {"deviceName", "poste-e2e"}};
    // The settings go under the test home's config before DrivenProgram starts, since that home is
    // the one the program is run with.
    write_file(home / ".config/com.homvale.desktop/settings.json", settings.dump(2));
    install_test_browser(home);

    DrivenProgram program(home, /*keychain=*/true);
    auto session = program.invoke("get_session");
    // ASSERT rather than EXPECT: if the settings alone already gave a session, the pairing steps
    // below would not test anything.
    ASSERT_EQ(session["ok"]["connected"], false) << session.dump();

    // The answer is checked right after invoke returns, so pairing through the browser, the
    // VaultStandin and the listener must have ended by then; a failed pairing gives an envelope
    // without "ok", and the program's output is printed with it.
    auto paired = program.invoke("connect_with_browser");
    ASSERT_TRUE(paired.contains("ok")) << paired.dump() << program.output();
    EXPECT_EQ(paired["ok"]["connected"], true);
    EXPECT_EQ(paired["ok"]["username"], "marie");
    // syncRoot is null after pairing: no local folder has been chosen yet.
    EXPECT_EQ(paired["ok"]["syncRoot"], nullptr);

    auto zones = program.invoke("list_zones");
    ASSERT_TRUE(zones.contains("ok")) << zones.dump();
    std::vector<std::string> paths;
    // Each zone in the answer is an object with a "path"; only those paths are compared.
    for (const auto& z : zones["ok"]) paths.push_back(z["path"].get<std::string>());
    // The drive lists its folders in its own order.
    std::sort(paths.begin(), paths.end());
    // After sorting, the zones are exactly the two folders written above, each with a leading
    // slash.
    EXPECT_EQ(paths, (std::vector<std::string>{"/Archives", "/Documents"}));

    // The zone is chosen before the folder; the answer of each command echoes the value it set.
    auto zone = program.invoke("set_sync_zone", {{"path", "/Documents"}});
    ASSERT_TRUE(zone.contains("ok")) << zone.dump();
    EXPECT_EQ(zone["ok"]["syncZone"], "/Documents");
    // The folder was created empty above; adopt is false.
    auto root = program.invoke("set_sync_root", {{"path", folder.string()}, {"adopt", false}});
    ASSERT_TRUE(root.contains("ok")) << root.dump();
    EXPECT_EQ(root["ok"]["syncRoot"], folder.string());

    // Up to 60s for the first copy from the drive into the folder; the program's output is printed
    // if it never arrives.
    EXPECT_TRUE(file_arrived(folder / "bienvenue.txt", "Bienvenue dans le coffre", 60s)) << program.output();
    // Checked only after bienvenue.txt arrived, so the first pass has run; vieux.txt sits under
    // /Archives, outside the zone.
    EXPECT_FALSE(fs::exists(folder / "vieux.txt"));
    json status;
    // Up to 100 checks 200 ms apart, about 20s, for the phase to reach "idle"; status keeps the
    // last answer for the check and its message.
    for (int i = 0; i < 100; ++i) {
        status = program.invoke("get_sync_status");
        if (status["ok"]["phase"] == "idle") break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(status["ok"]["phase"], "idle") << status.dump();

    // A local file goes up to the chosen zone.
    write_file(folder / "depuis-le-poste.txt", "écrit ici");
    // The reverse direction: a file written locally after the first pass must reach /Documents on
    // the drive within 30s.
    EXPECT_TRUE(file_arrived(drive.root() / "Documents" / "depuis-le-poste.txt", "écrit ici", 30s)) << program.output();

    // Disconnecting keeps the folder and the zone, and the space is gone from the list.
    auto gone = program.invoke("disconnect");
    ASSERT_TRUE(gone.contains("ok")) << gone.dump();
    EXPECT_EQ(gone["ok"]["connected"], false);
    EXPECT_EQ(gone["ok"]["syncRoot"], folder.string());
    EXPECT_EQ(gone["ok"]["syncZone"], "/Documents");
    // No space is left to list: the disconnected one is removed from the list, though its folder
    // and zone stay in the session view.
    EXPECT_EQ(program.invoke("list_spaces"), json({{"ok", json::array()}}));
}

// A dormant space whose database cannot be opened (a damaged file) or whose stored name is
// refused (a hand-edited file): the disconnection still ends, the space stays dormant, and a
// restart finds what the disconnection left.
TEST(session_e2e, DisconnectPastADormantSpaceThatCannotBeOpenedSurvivesARestart) {
    // One drive serves both cases; each case gets its own temporary home below.
    WebDavServer drive;
    // db is the dormant space's stored database name, damaged says whether junk is written at that
    // name, and refusal is the text expected after the log line's prefix.
    struct Case {
        const char* db;
        bool damaged;
        std::string refusal;
    };
    // The first name is a plain file in the data folder, made unreadable below; the second leads
    // out of the data folder with ../ and has no file written, so only the name is refused.
    const Case cases[] = {
        {"state-casse.db", true, "Base d'état locale : file is not a database"},
        {"../state-casse.db", false, "Base d'état locale : nom de fichier refusé : ../state-casse.db"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.db);
        homvale::testing::TempDir tmp("homvale-e2e");
        const fs::path home = tmp.path() / "home";
        const fs::path data = home / ".local/share/com.homvale.desktop";
        // The settings are built in code and serialized with settings_to_json, so the file has the
        // program's own format, dormant list included.
        homvale::config::Settings s = homvale::config::settings_default();
        s.webdav_url = drive.url();
        s.app_url = "http://127.0.0.1:9/app";  // nothing listens: the space's id comes from its token
        s.device_name = "poste-e2e";
        homvale::config::Space broken;
        broken.id = "sp-casse";
        broken.username = "paul";
        broken.webdav_url = drive.url();
        broken.app_url = s.app_url;
        broken.db = c.db;
        // The only dormant space is the broken one, so after connecting there are two spaces: the
        // new one and this one, as spaceCount 2 checks.
        s.dormant = {broken};
        write_file(home / ".config/com.homvale.desktop/settings.json", *homvale::config::settings_to_json(s));
        // 4096 bytes of 'x' carry no database header, which gives the "file is not a database"
        // refusal; the check at the end shows the disconnection and restart left the bytes
        // unchanged.
        const std::string damage(4096, 'x');
        if (c.damaged) write_file(data / c.db, damage);

        {
            // The program lives only inside this block, so the log read below holds everything it
            // wrote, and the restart starts from what it left on disk.
            DrivenProgram program(home, /*keychain=*/true);
            auto connected = program.invoke("connect_with_token", {{"username", "marie"}, {"token", "jeton-de-test"}});
            ASSERT_TRUE(connected.contains("ok")) << connected.dump() << program.output();
            EXPECT_EQ(connected["ok"]["username"], "marie");
            // The connection itself succeeds past the dormant space; the refusal appears only at
            // disconnect.
            EXPECT_EQ(connected["ok"]["spaceCount"], 2);

            auto gone = program.invoke("disconnect");
            ASSERT_TRUE(gone.contains("ok")) << gone.dump();
            auto session = program.invoke("get_session");
            // The disconnect answer is the session view itself, so get_session right after must
            // equal it.
            EXPECT_EQ(session, gone);
            EXPECT_EQ(session["ok"]["connected"], false);
            EXPECT_EQ(session["ok"]["username"], nullptr);
            // spaceCount 1: the space just left is gone and the dormant one stays.
            EXPECT_EQ(session["ok"]["spaceCount"], 1);
            auto spaces = program.invoke("list_spaces");
            ASSERT_EQ(spaces["ok"].size(), 1u) << spaces.dump();
            EXPECT_EQ(spaces["ok"][0]["id"], "sp-casse");
        }
        std::string log = homvale::testing::read_file(home / ".local/state/com.homvale.desktop/homvale.log");
        // The log line names the space id and the exact refusal, [WARN] level, for each case.
        EXPECT_NE(log.find("[WARN] espace sp-casse laissé en attente : " + c.refusal), std::string::npos) << log;

        // Same home, new process: what disconnect left must hold after a restart.
        DrivenProgram restarted(home, /*keychain=*/true);
        auto session = restarted.invoke("get_session");
        EXPECT_EQ(session["ok"]["connected"], false) << session.dump();
        EXPECT_EQ(session["ok"]["username"], nullptr);
        EXPECT_EQ(session["ok"]["spaceId"], nullptr);
        EXPECT_EQ(session["ok"]["spaceCount"], 1);
        // The stored database name is kept as written, including the leading ../ of the second
        // case.
        EXPECT_EQ(restarted.invoke("list_spaces")["ok"][0]["db"], c.db);
        if (c.damaged) {
            // Only the damaged case has a file to compare.
            EXPECT_EQ(homvale::testing::read_file(data / c.db), damage);
        }
    }
}

// A paired computer whose keychain, at start, is locked, has no collection, or is not running:
// the window says so with what to do, not the first-run card, and once the keychain answers its
// retry takes the space up again, without pairing anew.
TEST(session_e2e, APairedSpaceTheKeychainRefusesAtStartSaysWhyAndComesBackOnRetry) {
    using Start = DrivenProgram::KeychainStart;
    // start is the keychain's state when the second program starts; make_reachable is the
    // DrivenProgram member called to make the keychain answer before the retry.
    struct Case {
        const char* label;
        Start start;
        bool files_aside;  // the keychain's files out of its reach at start, back for the retry
        std::string refusal;
        bool (DrivenProgram::*make_reachable)();
    };
    // prefix and readme are joined around each case's own sentence to form the exact keychainError
    // expected.
    const std::string prefix = "Trousseau système inaccessible : ";
    const std::string readme = " ; sans écran, démarrez-en un déverrouillé comme l'explique le README.";
    // Three cases: locked, its files moved away so no default collection exists, and no keychain
    // service on the bus; the first is unlocked before the retry, the other two are started.
    const Case cases[] = {
        {"locked", Start::WithoutPassword, false,
         prefix + "le trousseau est verrouillé et n'a pas été déverrouillé (sa demande de mot de passe n'a pas pu "
                  "s'ouvrir ou a été refusée). Déverrouillez votre trousseau, puis réessayez" + readme,
         &DrivenProgram::unlock_keychain},
        {"without a collection", Start::WithoutPassword, true,
         prefix + "le trousseau n'a pas de collection par défaut et n'a pas pu en créer une (sa demande de mot de "
                  "passe n'a pas pu s'ouvrir). Ouvrez votre trousseau depuis votre session, puis réessayez" + readme,
         &DrivenProgram::start_keychain},
        {"gone", Start::NotStarted, false,
         prefix + "aucun service de trousseau ne répond sur le bus de la session. Démarrez votre trousseau, puis "
                  "réessayez" + readme,
         &DrivenProgram::start_keychain},
    };
    // One drive for all three cases; each pairs a new space against it with its fixed user and
    // password.
    WebDavServer drive;
    drive.fix_ownership();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        homvale::testing::TempDir tmp("homvale-e2e");
        const fs::path home = tmp.path() / "home";
        json settings = {{"webdavUrl", drive.url()}, {"appUrl", "http://127.0.0.1:9/app"}, {"deviceName", "poste-e2e"}};
        write_file(home / ".config/com.homvale.desktop/settings.json", settings.dump(2));
        std::string space_id;
        {
            // The first program pairs with the keychain running; ending it with the block leaves
            // the token stored for the second start.
            DrivenProgram paired(home, /*keychain=*/true);
            auto connected = paired.invoke("connect_with_token",
                                           {{"username", WebDavServer::kUser}, {"token", WebDavServer::kPassword}});
            ASSERT_TRUE(connected.contains("ok")) << connected.dump() << paired.output();
            space_id = connected["ok"]["spaceId"].get<std::string>();
        }
        const fs::path keyrings = home / ".local/share/keyrings";
        const fs::path aside = tmp.path() / "keyrings-aside";
        // The whole keyrings folder is moved aside before the second start and moved back just
        // before make_reachable.
        if (c.files_aside) fs::rename(keyrings, aside);

        // Launch carries c.start, so the keychain is locked or not started when this program comes
        // up.
        DrivenProgram program(home, DrivenProgram::Launch{{}, {}, true, c.start});
        auto session = program.invoke("get_session");
        EXPECT_EQ(session["ok"]["connected"], false) << session.dump();
        // The session exposes the keychain's refusal text word for word, not a bare disconnected
        // state.
        EXPECT_EQ(session["ok"]["keychainError"], c.refusal) << session.dump();
        // What the window shows: the keychain's text, a retry, no first pairing.
        const std::string shown_script =
            "const b = [...document.querySelectorAll('button')].filter(e => e.offsetParent !== null)"
            ".map(e => e.textContent.trim());"
            "const e = document.querySelector('.error');"
            "return {buttons: b, alert: e && e.offsetParent !== null ? e.textContent : null,"
            " title: (document.querySelector('h1') || {}).textContent || null};";
        // The script lists the text of visible buttons (offsetParent is null for hidden ones), the
        // .error element's text when shown, and the h1 text or null.
        json shown;
        // Up to 100 checks 100 ms apart, until the page has rendered the refusal.
        for (int i = 0; i < 100; ++i) {
            shown = program.execute(shown_script);
            if (shown["alert"] == c.refusal) break;
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(shown["alert"], c.refusal) << shown.dump();
        // Exactly one visible button, the retry: no first-pairing card is shown.
        EXPECT_EQ(shown["buttons"], json::array({"Réessayer"})) << shown.dump();
        const std::string log = homvale::testing::read_file(home / ".local/state/com.homvale.desktop/homvale.log");
        // The log names the paired space id with the same refusal.
        EXPECT_NE(log.find("espace " + space_id + " non connecté : " + c.refusal), std::string::npos) << log;

        if (c.files_aside) fs::rename(aside, keyrings);
        // The member-pointer call makes the keychain answer; it must succeed before the retry is
        // clicked.
        ASSERT_TRUE((program.*c.make_reachable)()) << program.output();
        program.click_button("Réessayer");
        for (int i = 0; i < 100; ++i) {
            shown = program.execute(shown_script);
            // The first-pairing setup title only appears once the retry has taken the space up
            // again.
            if (shown["title"] == "Mettons le coffre en place") break;
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(shown["title"], "Mettons le coffre en place") << shown.dump() << program.output();
        session = program.invoke("get_session");
        EXPECT_EQ(session["ok"]["connected"], true) << session.dump();
        // Same space id and a count of 1: the retry reused the stored space instead of pairing a
        // new one.
        EXPECT_EQ(session["ok"]["spaceId"], space_id);
        EXPECT_EQ(session["ok"]["spaceCount"], 1);
    }
}
