// Runs the stand-in vault service together with a real WebDAV drive (Apache) so that the whole
// program can be tried on one machine without an account: pairing through the device page,
// zones, two-way sync against the drive's folder, and a sample account behind the JSON API
// (files being analysed, two paired devices, guides, a storage figure, share links that can be
// made and revoked; revoking this computer's device refuses its token until it pairs again).
//
//   homvale-standin [--port N] [--configure] [--demo]
//
// --configure points the settings of the current user's program at the stand-in (the service
// addresses only); --demo (with --configure) is how scripts/run --demo starts it, and the banner
// then says that the demo starts the program. Stop with Ctrl-C.

#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "config/settings.hpp"
#include "support/test_app.hpp"
#include "support/vault_standin.hpp"
#include "support/webdav_server.hpp"

namespace fs = std::filesystem;
using homvale::testing::VaultStandin;
using homvale::testing::WebDavServer;

namespace {

void load_sample_account(VaultStandin& service) {
    const std::int64_t now = std::time(nullptr);
    const std::int64_t day = 86400;
    service.set_action_json(
        "processing",
        fmt::format(R"({{"processing":[)"
                    R"({{"id":"p-101","name":"facture-electricite-mars.pdf","bytes":182734,"stage":"analyse","since":{}}},)"
                    R"({{"id":"p-102","name":"scan-passeport.jpg","bytes":2483011,"stage":"reconnaissance","since":{}}},)"
                    R"({{"id":"p-103","name":"releve-banque.pdf","bytes":96120,"stage":"file d'attente","since":null}}]}})",
                    now - 240, now - 45));
    service.set_action_json("storage", R"({"usedBytes":1288490189,"quotaBytes":10737418240})");
    service.set_devices({
        {"d1", "Ce poste (démonstration)", now - 30 * day, now, std::nullopt, WebDavServer::kPassword},
        {"d2", "Téléphone de Marie", now - 90 * day, now - 2 * day, std::nullopt, "jeton-telephone"},
        {"d3", "Ancien portable", now - 400 * day, now - 200 * day, now - 180 * day, "jeton-ancien"},
    });
    service.set_guides({
        {"bien-demarrer", "Bien démarrer", "Les premiers pas avec votre coffre", "Essentiel",
         "<h1>Bien démarrer</h1><p>Choisissez une zone, puis un dossier de cet ordinateur : "
         "les deux restent identiques, dans les deux sens.</p>"},
        {"partager-un-document", "Partager un document", "Un lien, une durée, un mot de passe si besoin", "Partage",
         "<h1>Partager un document</h1><p>Un lien de partage peut expirer, demander un e-mail ou un mot de "
         "passe. Vous pouvez le révoquer à tout moment.</p>"},
        {"conflits", "Quand un fichier change des deux côtés", std::nullopt, std::nullopt,
         "<h1>Conflits</h1><p>Rien n'est perdu : votre version est gardée à côté, renommée « (conflit …) ».</p>"},
    });
    VaultStandin::LinkRow family;
    family.id = "l-famille";
    family.path = "/Documents/bienvenue.txt";
    family.url = service.url() + "/s/l-famille";
    family.created_at = now - 7 * day;
    family.last_access_at = now - day;
    family.access_count = 3;
    family.scope = "internal";
    family.level = "read";
    VaultStandin::LinkRow notary = family;
    notary.id = "l-notaire";
    notary.url = service.url() + "/s/l-notaire";
    notary.created_at = now - 2 * day;
    notary.expires_at = now + 28 * day;
    notary.last_access_at = std::nullopt;
    notary.access_count = 0;
    notary.scope = "external";
    notary.level = "download";
    notary.require_email = true;
    notary.has_password = true;
    service.set_links({family, notary});
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    bool configure = false;
    bool demo = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (a == "--configure") {
            configure = true;
        } else if (a == "--demo") {
            demo = true;
        } else {
            std::fprintf(stderr, "usage: %s [--port N] [--configure] [--demo]\n", argv[0]);
            return 2;
        }
    }

    // Ctrl-C and kill are taken by sigwait below, so the servers stop cleanly.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    try {
        WebDavServer drive;
        for (const char* zone : {"Documents", "Photos", "Factures"}) fs::create_directories(drive.root() / zone);
        homvale::testing::write_file(drive.root() / "Documents" / "bienvenue.txt",
                                     "Bienvenue dans votre espace de démonstration.\n");
        drive.fix_ownership();

        VaultStandin service(port);
        service.set_drive_upstream(drive.url());
        // Photos answers as a read-only zone, to show both kinds on the zone screen.
        service.set_options("/Photos", {200, std::string("OPTIONS, GET, HEAD, PROPFIND")});
        load_sample_account(service);

        if (configure) {
            homvale::testing::TestApp app;
            auto settings = homvale::config::load_settings(app);
            settings.app_url = service.url();
            settings.webdav_url = service.url();
            if (auto saved = homvale::config::save_settings(app, settings); !saved) {
                std::fprintf(stderr, "settings not written: %s\n", saved.error().message().c_str());
                return 1;
            }
        }

        std::printf("Stand-in vault service: %s\n", service.url().c_str());
        std::printf("  application address (appUrl) and drive address (webdavUrl): %s\n", service.url().c_str());
        std::printf("  account: %s, token: %s\n", WebDavServer::kUser, WebDavServer::kPassword);
        std::printf("  drive files (Apache WebDAV at %s): %s\n", drive.url().c_str(), drive.root().c_str());
        if (!configure) {
            std::printf("  run with --configure to point the program's settings at it.\n");
        } else if (demo) {
            std::printf("  the demo profile's settings.json points at it; the demo starts the program on it.\n");
        } else {
            std::printf("  settings.json now points at it; start the program (scripts/run).\n");
        }
        std::printf("Ctrl-C stops.\n");
        std::fflush(stdout);

        int sig = 0;
        sigwait(&stop, &sig);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stand-in failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
