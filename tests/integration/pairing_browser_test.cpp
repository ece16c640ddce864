// Browser pairing end to end: the test is the browser. It takes the address the program opened,
// asks the stand-in's device page, and follows it back to the program's listener.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <future>
#include <sstream>
#include <regex>
#include <thread>

#include "auth/browser.hpp"
#include "auth/connect.hpp"
#include "http/http_client.hpp"
#include "keychain/keychain.hpp"
#include "shell/plugins/log.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/vault_standin.hpp"
#include "support/webdav_server.hpp"

using namespace homvale;
using homvale::testing::VaultStandin;
using homvale::testing::WebDavServer;
using namespace std::chrono_literals;

namespace {

class pairing_browser : public ::testing::Test {
protected:
    void SetUp() override {
        log::LogSettings ls;
        ls.to_stdout = false;
        ls.directory = home.home() / "logs";
        ASSERT_TRUE(log::init(ls).ok());
        config::Settings s = config::settings_default();
        s.app_url = standin.url() + "/";
        s.webdav_url = drive.url();
        s.device_name = "Poste de Zoé";
        state = std::make_shared<app::AppState>(s, nullptr);
        app.state().manage(state);
    }
    void TearDown() override {
        app.wait_idle();
        (void)keychain::keychain_delete(auth::space_id_for(standin.url() + "/", "marie", "org-martin"));
        log::shutdown();
    }
    std::string log_text() const { return homvale::testing::read_file(home.home() / "logs" / "homvale.log"); }
    // The pairing's own lines, in order; and never the token or the pairing state.
    std::vector<std::string> pairing_lines(const std::string& state = {}) const {
        std::vector<std::string> out;
        std::string text = log_text();
        EXPECT_EQ(text.find("jeton-de-test"), std::string::npos) << text;
        if (!state.empty()) {
            EXPECT_EQ(text.find(state), std::string::npos) << text;
        }
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            auto at = line.find("[homvale_desktop_lib::auth]");
            if (at != std::string::npos && line.find("appairage") != std::string::npos) out.push_back(line.substr(at));
        }
        return out;
    }

    std::future<Result<app::SessionView>> pair(std::chrono::milliseconds limit = 20s) {
        return std::async(std::launch::async, [this, limit] {
            return auth::connect_with_browser(app, *state, auth::BrowserPairingOptions{limit});
        });
    }
    // The address the program handed to the default browser.
    std::string opened_url() {
        for (int i = 0; i < 3000 && app.opened().empty(); ++i) std::this_thread::sleep_for(10ms);
        return app.opened().empty() ? std::string() : app.opened().front();
    }
    // A browser's GET, following one redirect as a browser does.
    http::Response browse(const std::string& url) {
        auto client = *http::HttpClient::create();
        auto first = client->send(http::Request("GET", url));
        EXPECT_TRUE(first.ok());
        auto location = first.response().header("Location");
        if (!location) return first.response();
        auto second = client->send(http::Request("GET", std::string(*location)));
        EXPECT_TRUE(second.ok());
        return second.response();
    }

    homvale::testing::ScopedHome home;
    WebDavServer drive;
    VaultStandin standin;
    homvale::testing::TestApp app;
    std::shared_ptr<app::AppState> state;
};

int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

}  // namespace

TEST_F(pairing_browser, DevicePageBringsTheTokenBackAndConnects) {
    auto done = pair();
    std::string url = opened_url();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(url, m,
                                 std::regex(R"((.*)/fr/device\?port=(\d+)&state=([0-9a-f]{64})&name=(.*))")))
        << url;
    EXPECT_EQ(m[1].str(), standin.url());
    EXPECT_EQ(m[4].str(), "Poste%20de%20Zo%C3%A9");
    int port = std::stoi(m[2].str());

    // A spare connection held open and a stray request do not disturb the wait.
    int idle = connect_to(port);
    EXPECT_EQ(browse("http://127.0.0.1:" + std::to_string(port) + "/favicon.ico").status, 404);
    EXPECT_EQ(done.wait_for(0ms), std::future_status::timeout);

    auto page = browse(url);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Appareil autorisé."), std::string::npos);
    auto view = done.get();
    ::close(idle);
    ASSERT_TRUE(view.ok()) << view.error().debug();
    EXPECT_TRUE(view->connected);
    EXPECT_EQ(view->username, "marie");
    EXPECT_EQ(view->org, "Famille Martin");
    EXPECT_EQ(**keychain::keychain_read(*view->space_id), "jeton-de-test");
    EXPECT_NE(drive.settled_access_log().find("PROPFIND / 207"), std::string::npos);
    EXPECT_EQ(pairing_lines(m[3].str()),
              (std::vector<std::string>{
                  fmt::format("[homvale_desktop_lib::auth][INFO] appairage : navigateur ouvert sur {}/fr/device, "
                              "réponse attendue sur le port local {} pendant 20 s",
                              standin.url(), port),
                  "[homvale_desktop_lib::auth][INFO] appairage : le navigateur a rapporté le jeton du compte marie",
                  "[homvale_desktop_lib::auth][INFO] appairage terminé : compte marie connecté, espace " +
                      *view->space_id}));
}

TEST_F(pairing_browser, WrongStateOrMissingUserEndsThePairing) {
    struct Case {
        VaultStandin::Pairing pairing;
        int page_status;
        AppError error;
        std::string logged;
    };
    VaultStandin::Pairing wrong;
    wrong.state = std::string(64, 'a');
    VaultStandin::Pairing no_user;
    no_user.send_username = false;
    const Case cases[] = {
        {wrong, 400, AppError::other("La réponse du navigateur ne correspond pas à la demande (état invalide)."),
         "[homvale_desktop_lib::auth][WARN] appairage refusé : la réponse du navigateur porte un état invalide"},
        {no_user, 400, AppError::protocol("callback sans username"),
         "[homvale_desktop_lib::auth][WARN] appairage refusé : la réponse du navigateur ne donne pas de nom "
         "d'utilisateur"},
    };
    for (const auto& c : cases) {
        app.clear();
        standin.set_pairing(c.pairing);
        auto done = pair();
        EXPECT_EQ(browse(opened_url()).status, c.page_status);
        auto r = done.get();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_FALSE(app::settings_snapshot(*state).space_id.has_value());
        auto lines = pairing_lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.logged);
    }
    EXPECT_EQ(drive.settled_access_log(), "");
}

TEST_F(pairing_browser, NoBrowserAnswerWithinTheLimit) {
    auto begun = std::chrono::steady_clock::now();
    auto r = pair(500ms).get();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);  // the limit ended it, not the 5 minutes
    EXPECT_EQ(r.error(), AppError::other("Délai dépassé : aucune réponse du navigateur."));
    std::smatch m;
    std::string url = app.opened().at(0);
    ASSERT_TRUE(std::regex_search(url, m, std::regex(R"(port=(\d+))")));
    EXPECT_EQ(pairing_lines(),
              (std::vector<std::string>{
                  fmt::format("[homvale_desktop_lib::auth][INFO] appairage : navigateur ouvert sur {}/fr/device, "
                              "réponse attendue sur le port local {} pendant 500 ms",
                              standin.url(), m[1].str()),
                  "[homvale_desktop_lib::auth][WARN] appairage abandonné : aucune réponse du navigateur en 500 ms"}));
    // Nothing listens any more.
    auto late = (*http::HttpClient::create())->send(http::Request("GET", "http://127.0.0.1:" + m[1].str() + "/"));
    EXPECT_FALSE(late.ok());
}

TEST_F(pairing_browser, BrowserOrAddressFailuresComeAtOnce) {
    app.open_failure = AppError::other("aucun navigateur");
    auto r = pair().get();
    EXPECT_EQ(r.error(), AppError::other("ouverture du navigateur : aucun navigateur"));
    EXPECT_EQ(pairing_lines(), std::vector<std::string>{fmt::format(
                                   "[homvale_desktop_lib::auth][WARN] appairage abandonné : ouverture du navigateur "
                                   "sur {}/fr/device impossible : aucun navigateur",
                                   standin.url())});
    app.open_failure.reset();

    for (const char* bad : {"https://marie:secret@app.example", "file:///tmp/x", "127.0.0.1:80"}) {
        app::expect_state_lock(state->settings)->app_url = bad;
        auto e = pair().get();
        ASSERT_FALSE(e.ok()) << bad;
        EXPECT_EQ(e.error().kind(), ErrorKind::Other);
        EXPECT_EQ(e.error().text().find("secret"), std::string::npos);
    }
    EXPECT_TRUE(app.opened().empty());
}
