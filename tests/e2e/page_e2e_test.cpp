// The page in the real window, against the stand-in vault in front of the Apache drive: pairing
// through "the browser" (a default http handler that fetches the address, reached through GIO),
// the zone chosen without a click, the folder, the dashboard and its feed, disconnection.
// Screenshots of each screen go to the build folder.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/vault_standin.hpp"
#include "support/webdav_server.hpp"
#include "support/webdriver.hpp"

// Last: Xlib's macros would clash with the headers above.
#include "support/x_windows.hpp"

namespace homvale {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DrivenProgram;
using testing::VaultStandin;
using testing::WebDavServer;
using testing::XWindowOf;
using Clock = std::chrono::system_clock;

template <class F>
bool eventually(F f, int ms = 20000) {
    return testing::eventually(f, ms);
}

// When each top-level window of the display was mapped, as seen from here.
class MapWatch {
public:
    MapWatch() {
        if (!dpy_) return;
        XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
        XSync(dpy_, False);
        thread_ = std::thread([this] {
            pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
            while (!stop_) {
                while (XPending(dpy_)) {
                    XEvent ev;
                    XNextEvent(dpy_, &ev);
                    if (ev.type != MapNotify) continue;
                    std::lock_guard lock(mutex_);
                    maps_.emplace(ev.xmap.window, Clock::now());
                }
                ::poll(&p, 1, 20);
            }
        });
    }
    ~MapWatch() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (dpy_) XCloseDisplay(dpy_);
    }
    std::optional<Clock::time_point> mapped(Window w) {
        std::lock_guard lock(mutex_);
        auto it = maps_.find(w);
        if (it == maps_.end()) return std::nullopt;
        return it->second;
    }

private:
    Display* dpy_ = XOpenDisplay(nullptr);
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::map<Window, Clock::time_point> maps_;
    std::thread thread_;
};

constexpr const char* kFolderLede =
    "Choisissez le dossier de cet ordinateur qui sera le miroir du coffre. Ce qui entre dans ce dossier monte dans "
    "le coffre ; ce qui arrive dans le coffre descend ici.";

struct PageE2E : ::testing::Test {
    testing::TempDir tmp{"homvale-page-e2e"};
    fs::path home = tmp.path() / "home";
    fs::path folder = home / "Coffre";
    fs::path shots = fs::path(HOMVALE_BINARY_DIR) / "screenshots";
    WebDavServer drive;
    VaultStandin service;
    std::unique_ptr<DrivenProgram> program;

    void SetUp() override {
        fs::create_directories(drive.root() / "Documents");
        testing::write_file(drive.root() / "Documents" / "bienvenue.txt", "Bienvenue.\n");
        drive.fix_ownership();
        service.set_drive_upstream(drive.url());
        fs::create_directories(folder);
        fs::create_directories(shots);

        json settings = {{"webdavUrl", service.url()}, {"appUrl", service.url()}, {"deviceName", "poste-e2e"}};
        testing::write_file(home / ".config" / "com.homvale.desktop" / "settings.json", settings.dump(2));
        // "The browser" of this session: fetches the address it is given and follows redirects,
        // as a browser would on the device page.
        testing::write_file(home / ".local/share/applications/homvale-test-browser.desktop",
                            "[Desktop Entry]\nType=Application\nName=Navigateur de test\n"
                            "Exec=curl -s -L -o /dev/null %u\n"
                            "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
        testing::write_file(home / ".config/mimeapps.list",
                            "[Default Applications]\nx-scheme-handler/http=homvale-test-browser.desktop\n"
                            "x-scheme-handler/https=homvale-test-browser.desktop\n");
    }

    json run(const std::string& script) { return program->execute(script); }
    // The text of the first element matching, when it is shown; empty otherwise.
    std::string text_of(const std::string& css) {
        auto r = program->execute(
            "const e = document.querySelector(arguments[0]); return e && e.offsetParent !== null ? e.textContent : null;",
            {css});
        return r.is_string() ? r.get<std::string>() : std::string();
    }
    bool button_enabled(const std::string& label) {
        return program->execute("return [...document.querySelectorAll('button')].some(b => b.textContent === "
                                "arguments[0] && !b.disabled && b.offsetParent !== null);",
                                {label}) == json(true);
    }

    // The window at both sizes the user meets: the default and the minimum.
    void screenshots(const std::string& name) {
        for (auto [w, h] : {std::pair{1180, 760}, std::pair{940, 600}}) {
            program->command("POST", "/window/rect", {{"width", w}, {"height", h}});
            eventually([&] { return run("return window.innerWidth") == json(w); }, 5000);
            // Frames drawn after the resize (the first snapshot of a screen can miss its layers).
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            program->execute_async("const done = arguments[0];"
                                   "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
            std::ofstream(shots / (name + "-" + std::to_string(w) + "x" + std::to_string(h) + ".png"), std::ios::binary)
                << program->screenshot_png();
        }
        program->command("POST", "/window/rect", {{"width", 1180}, {"height", 760}});
    }
};

TEST_F(PageE2E, PairChooseSyncAndDisconnectInTheRealWindow) {
    MapWatch maps;
    program = std::make_unique<DrivenProgram>(home, /*keychain=*/true);

    // First paint of the page after the window mapped (reported, not asserted: the machine may
    // be busy with other tests).
    {
        XWindowOf x;
        Window w = 0;
        ASSERT_TRUE(eventually([&] { return (w = x.find(program->program_pid())) != 0; }));
        auto mapped = maps.mapped(w);
        // The web process is started for the page when the window is built, so the page's own
        // clock starts after the map; both figures are reported.
        auto paint = run(
            "const p = performance.getEntriesByName('first-contentful-paint')[0] ||"
            " performance.getEntriesByName('first-paint')[0];"
            "return p ? [performance.timeOrigin, p.startTime] : null;");
        if (mapped && paint.is_array()) {
            double map_ms = std::chrono::duration<double, std::milli>(mapped->time_since_epoch()).count();
            double start = paint[0].get<double>() - map_ms;
            double after = start + paint[1].get<double>();
            RecordProperty("first_paint_after_map_ms", std::to_string(after));
            RecordProperty("first_paint_after_navigation_ms", std::to_string(paint[1].get<double>()));
            std::printf("first paint of the page %.0f ms after the window mapped (navigation began %.0f ms after "
                        "the map, first paint %.0f ms after that)\n",
                        after, start, paint[1].get<double>());
        } else {
            std::printf("first paint not measured (map seen: %d, paint entry: %s)\n", mapped.has_value(),
                        paint.dump().c_str());
        }
    }

    // Pairing. The card's glass is painted with the page: the web view draws without a
    // compositor, which would have no backdrop to blur.
    ASSERT_TRUE(eventually([&] { return text_of("h1") == "Homvale"; })) << program->output();
    EXPECT_EQ(run("const c = getComputedStyle(document.querySelector('.card'));"
                  "const under = getComputedStyle(document.querySelector('.card'), '::before');"
                  "return [c.backdropFilter ?? c.webkitBackdropFilter ?? 'none', under.filter];"),
              json({"none", "blur(8px)"}));
    screenshots("pairing");
    program->click_button("Connecter cet ordinateur");
    // The device page was fetched by the default browser, which came back to the listener; the
    // only writable zone is then chosen without a click.
    ASSERT_TRUE(eventually([&] { return text_of("h1") == "Mettons le coffre en place"; }, 30000)) << program->output();
    EXPECT_FALSE(service.requests_to(VaultStandin::kDevicePath).empty());
    ASSERT_TRUE(eventually([&] { return button_enabled("Choisir le dossier…"); })) << program->output();
    EXPECT_EQ(text_of(".lede"), kFolderLede);
    EXPECT_EQ(text_of(".kicker"), "Foyer Famille Martin");
    EXPECT_EQ(program->invoke("get_session")["ok"]["syncZone"], "/Documents");
    screenshots("setup");

    // The folder dialog opens with its title over the window; closing it changes nothing.
    program->click_button("Choisir le dossier…");
    {
        XWindowOf x;
        Window dialog = 0;
        ASSERT_TRUE(eventually([&] {
            return (dialog = x.find(program->program_pid(), "Choisissez le dossier du coffre")) != 0;
        })) << "page error: " << text_of(".error") << "\n" << program->output();
        x.request_close(dialog);
    }
    ASSERT_TRUE(eventually([&] { return button_enabled("Choisir le dossier…"); }));
    EXPECT_EQ(text_of(".error"), "");
    EXPECT_EQ(program->invoke("get_session")["ok"]["syncRoot"], nullptr);

    // The folder through the page's channel (the dialog's own widgets are not driven here); the
    // page asks for the session again when it reloads.
    auto chosen = program->invoke("set_sync_root", {{"path", folder.string()}, {"adopt", false}});
    ASSERT_TRUE(chosen.contains("ok")) << chosen;
    program->command("POST", "/refresh");

    // The dashboard after the first pass.
    ASSERT_TRUE(eventually([&] { return text_of(".badge") == "À jour"; }, 30000)) << program->output();
    EXPECT_TRUE(fs::exists(folder / "bienvenue.txt"));
    auto rows = run(
        "return [...document.querySelectorAll('.row')].filter(r => r.offsetParent !== null)"
        ".map(r => [r.querySelector('.label').textContent, r.querySelector('.value').textContent]);");
    ASSERT_GE(rows.size(), 3u) << rows;
    EXPECT_EQ(rows[0], json({"Dossier sur cet ordinateur", folder.string()}));
    EXPECT_EQ(rows[1], json({"Partie du coffre miroitée", "/Documents"}));
    EXPECT_EQ(rows[2][0], "Dernière synchronisation");
    EXPECT_NE(rows[2][1], "jamais");
    // The panel's glass is painted with the page in the web view too: no backdrop filter for
    // the compositor to run again on every frame.
    EXPECT_EQ(run("const p = getComputedStyle(document.querySelector('.panel'));"
                  "const under = getComputedStyle(document.querySelector('.panel'), '::before');"
                  "return [p.backdropFilter ?? p.webkitBackdropFilter ?? 'none', under.filter];"),
              json({"none", "blur(8px)"}));
    screenshots("dashboard");

    // A file put on the drive arrives with the sync button, and its line enters the feed.
    testing::write_file(drive.root() / "Documents" / "releve-de-compte.pdf", "%PDF-1.4 relevé\n");
    drive.fix_ownership();
    auto line = [&] {
        return run("const l = [...document.querySelectorAll('.feed li')].find(l => "
                   "l.querySelector('.name').textContent === 'releve-de-compte.pdf');"
                   "return l ? l.querySelector('.tag').textContent : null;");
    };
    ASSERT_TRUE(eventually([&] {
        // A pass already under way answers at once without this file: ask again once it ends.
        if (button_enabled("Synchroniser maintenant")) program->click_button("Synchroniser maintenant");
        return eventually([&] { return line().is_string(); }, 5000);
    }, 60000)) << program->output();
    EXPECT_EQ(line(), "reçu");
    EXPECT_TRUE(fs::exists(folder / "releve-de-compte.pdf"));
    ASSERT_TRUE(eventually([&] { return text_of(".badge") == "À jour"; }));
    screenshots("dashboard-activity");

    // Disconnection brings pairing back.
    program->click_button("Déconnecter");
    ASSERT_TRUE(eventually([&] { return text_of("h1") == "Homvale"; })) << program->output();
    EXPECT_EQ(program->invoke("get_session")["ok"]["connected"], false);
}

}  // namespace
}  // namespace homvale
