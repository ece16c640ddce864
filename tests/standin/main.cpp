// Runs the stand-in vault service together with a real WebDAV drive (Apache) so that the whole
// program can be tried on one machine without an account: pairing through the device page,
// zones, and two-way sync against the drive's folder.
//
//   homvale-standin [--port N] [--configure]
//
// --configure points the settings of the current user's program at the stand-in (the service
// addresses only); stop with Ctrl-C.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "config/settings.hpp"
#include "support/test_app.hpp"
#include "support/vault_standin.hpp"
#include "support/webdav_server.hpp"

namespace fs = std::filesystem;
using homvale::testing::VaultStandin;
using homvale::testing::WebDavServer;

int main(int argc, char** argv) {
    int port = 0;
    bool configure = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (a == "--configure") {
            configure = true;
        } else {
            std::fprintf(stderr, "usage: %s [--port N] [--configure]\n", argv[0]);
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
        std::printf(configure ? "  settings.json now points at it; start the program (scripts/run).\n"
                              : "  run with --configure to point the program's settings at it.\n");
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
