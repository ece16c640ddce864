#include "auth/browser.hpp"

#include <future>
#include <memory>

#include "auth/connect.hpp"
#include "cloud/address.hpp"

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

    // 6. The server closes with it when opening fails.
    if (auto opened = app.open(url); !opened) {
        return AppError::other("ouverture du navigateur : " + opened.error().message());
    }

    // 7. The listener blocks, so it runs on the blocking pool; nothing is locked meanwhile.
    auto promise = std::make_shared<std::promise<Result<PairingReply>>>();
    auto done = promise->get_future();
    auto shared_server = std::make_shared<PairingServer>(std::move(*server));
    app.spawn_blocking([promise, shared_server, expected = std::move(*pairing_state), limit = options.limit]() mutable {
        try {
            promise->set_value(pairing_listener(std::move(*shared_server), std::move(expected), limit));
        } catch (const std::exception& e) {
            promise->set_value(AppError::other(std::string("appairage interrompu : ") + e.what()));
        }
    });
    Result<PairingReply> reply = AppError::other("appairage interrompu");
    try {
        reply = done.get();
    } catch (const std::exception& e) {
        return AppError::other(std::string("appairage interrompu : ") + e.what());
    }
    if (!reply) return std::move(reply).error();

    // 8. Values exactly as the browser brought them.
    return connect_space(app, state, std::move(copy.webdav_url), std::move(copy.app_url),
                         std::move(reply->username), std::move(reply->token), std::move(reply->org));
}

}  // namespace homvale::auth
