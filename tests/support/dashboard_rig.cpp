/*
 * Sets up a paired dashboard for a test. The constructor fills the drive's Documents zone with a
 * welcome file and an invoice folder. It points the vault service at the drive and writes settings
 * under a private HOME. It also makes a curl-based entry the default handler for http and https
 * links. pair() then drives the program's page: it waits for the pairing screen, clicks connect,
 * waits for a session zone, chooses the folder, and finally waits for the up-to-date badge and a
 * mirrored file.
 */
#include "support/dashboard_rig.hpp"

#include <nlohmann/json.hpp>

#include "support/eventually.hpp"

namespace homvale::testing {

namespace fs = std::filesystem;
using nlohmann::json;

// Members initialise in declaration order, so tmp_ exists before home_ and folder_ are derived
// from it, and both paths exist before the drive and service start.
DashboardRig::DashboardRig(const std::string& prefix)
    : tmp_(prefix), home_(tmp_.path() / "home"), folder_(home_ / "Coffre") {
    fs::create_directories(zone() / "Factures");
    write_file(zone() / "bienvenue.txt", "Bienvenue.\n");
    write_file(zone() / "Factures" / "eau-2026.pdf", "%PDF-1.4 eau\n");
    drive_.fix_ownership();
    service_.set_drive_upstream(drive_.url());
    fs::create_directories(folder_);
    // Both URLs name the vault service, so the program reaches the drive only through it.
    json settings = {{"webdavUrl", service_.url()}, {"appUrl", service_.url()}, {"deviceName", "poste-banc"}};
    write_file(home_ / ".config" / "com.homvale.desktop" / "settings.json", settings.dump(2));
    // The pairing's "browser": fetches the device page, which sends it back to the program.
    write_file(home_ / ".local/share/applications/homvale-test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Navigateur de test\n"
               "Exec=curl -s -L -o /dev/null %u\n"
               "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
    // This list makes the curl entry the default for http and https. A URL the program opens is
    // then fetched with redirects followed and the body thrown away, which completes the pairing.
    write_file(home_ / ".config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/http=homvale-test-browser.desktop\n"
               "x-scheme-handler/https=homvale-test-browser.desktop\n");
}

std::string DashboardRig::pair(DrivenProgram& program) {
    // Gives the element's text only when it is rendered, since a null offsetParent means it is
    // hidden. Hidden or missing elements read as "", so a wait never matches text left on a screen
    // that is gone.
    auto text_of = [&](const std::string& css) {
        auto r = program.execute(
            "const e = document.querySelector(arguments[0]); return e && e.offsetParent !== null ? e.textContent : null;",
            {css});
        return r.is_string() ? r.get<std::string>() : std::string();
    };
    if (!eventually([&] { return text_of("h1") == "Homvale"; }, 30000)) return "no pairing screen\n" + program.output();
    program.click_button("Connecter cet ordinateur");
    // A string at ok.syncZone in the session is the sign that pairing has finished.
    if (!eventually([&] { return program.invoke("get_session")["ok"]["syncZone"].is_string(); }, 30000))
        return "no zone after pairing\n" + program.output();
    auto chosen = program.invoke("set_sync_root", {{"path", folder_.string()}, {"adopt", false}});
    if (!chosen.contains("ok")) return "set_sync_root: " + chosen.dump();
    // The page asks for the session again when it reloads.
    program.command("POST", "/refresh");
    // Both must hold together: the badge text and the welcome file copied from the zone into the
    // folder.
    if (!eventually([&] { return text_of(".badge") == "À jour" && fs::exists(folder_ / "bienvenue.txt"); }, 60000))
        return "no dashboard\n" + program.output();
    return "";
}

}  // namespace homvale::testing
