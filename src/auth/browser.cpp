#include "auth/browser.hpp"

#include <future>
#include <memory>

#include "auth/connect.hpp"
#include "cloud/address.hpp"
#include "shell/plugins/log.hpp"

namespace homvale::auth {

Result<app::SessionView> connect_with_browser(shell::AppHandle& app, app::AppState& state,
                                                   BrowserPairingOptions options) {
    // 1. The addresses and device name serve the whole call, also after the wait.
    config::Settings copy = app::settings_snapshot(state);
    // The device page and the later connection must go to plain http(s) addresses.
    HV_TRY(cloud::check_service_address(copy.app_url, cloud::AddressRole::App));
    HV_TRY(cloud::check_service_address(copy.webdav_url, cloud::AddressRole::Drive));

    // 2, 3.
    auto server = PairingServer::bind_loopback();
    if (!server) return std::move(server).error();
    auto port = server->local_port();
    if (!port) return std::move(port).error();

    // 4, 5.
    auto pairing_state = draw_pairing_state();
    if (!pairing_state) return std::move(pairing_state).error();
    std::string url = device_page_url(copy.app_url, *port, *pairing_state, copy.device_name);

    // 6. The server closes with it when opening fails. The log names the page without its
    // query: the pairing state is what the browser must bring back, and nobody else.
    std::string page = copy.app_url;
    while (!page.empty() && page.back() == '/') page.pop_back();
    page += "/fr/device";
    if (auto opened = app.open(url); !opened) {
        log::logf(log::Level::Warn, log::kAuth, "appairage abandonné : ouverture du navigateur sur {} impossible : {}",
                  page, opened.error().message());
        return AppError::other("ouverture du navigateur : " + opened.error().message());
    }
    log::logf(log::Level::Info, log::kAuth,
              "appairage : navigateur ouvert sur {}, réponse attendue sur le port local {} pendant {}", page, *port,
              duration_text(options.limit));

    // 7. The listener blocks, so it runs on the blocking pool; nothing is locked meanwhile.
    auto promise = std::make_shared<std::promise<Result<PairingReply>>>();
    auto done = promise->get_future();
    auto shared_server = std::make_shared<PairingServer>(std::move(*server));
    app.spawn_blocking([promise, shared_server, expected = std::move(*pairing_state), limit = options.limit]() mutable {
        try {
            promise->set_value(pairing_listener(std::move(*shared_server), std::move(expected), limit));
        } catch (const std::exception& e) {
            log::logf(log::Level::Warn, log::kAuth, "appairage interrompu : {}", e.what());
            promise->set_value(AppError::other(std::string("appairage interrompu : ") + e.what()));
        }
    });
    Result<PairingReply> reply = AppError::other("appairage interrompu");
    try {
        reply = done.get();
    } catch (const std::exception& e) {
        log::logf(log::Level::Warn, log::kAuth, "appairage interrompu : {}", e.what());
        return AppError::other(std::string("appairage interrompu : ") + e.what());
    }
    // The listener logged its own endings (deadline, refused answer, listening stopped).
    if (!reply) return std::move(reply).error();

    // 8. Values exactly as the browser brought them.
    std::string username = reply->username;
    auto view = connect_space(app, state, std::move(copy.webdav_url), std::move(copy.app_url),
                              std::move(reply->username), std::move(reply->token), std::move(reply->org));
    if (view) {
        log::logf(log::Level::Info, log::kAuth, "appairage terminé : compte {} connecté, espace {}", username,
                  view->space_id.value_or("?"));
    } else {
        log::logf(log::Level::Warn, log::kAuth, "appairage : la connexion du compte {} a échoué : {}", username,
                  view.error().message());
    }
    return view;
}

}  // namespace homvale::auth
