/*
 * Builds a client for the service's JSON endpoint and makes one POST per call. cloud_client_new
 * checks the address, creates the HTTP client and joins the trimmed address to the endpoint path.
 * cloud_client_from_state takes the address from a settings snapshot and the token from the
 * keychain under the space id. cloud_post_raw sends the body with the bearer token and judges the
 * status from the response head. cloud_post decodes the returned text into the record asked for,
 * and is instantiated here once per record type.
 */
#include "cloud/client.hpp"

#include <fmt/format.h>

#include "cloud/actions.hpp"
#include "cloud/address.hpp"
#include "app/app_state.hpp"
#include "keychain/keychain.hpp"
#include "shell/plugins/log.hpp"

namespace homvale::cloud {

namespace {

AppError unreadable(const std::string& label, std::string_view reason) {
    return AppError::protocol(fmt::format("réponse de « {} » illisible : {}", label, reason));
}

}  // namespace

Result<CloudClient> cloud_client_new(std::string app_url, std::string token) {
    HV_TRY(check_service_address(app_url, AddressRole::App));
    auto http = http::HttpClient::create();
    if (!http) return std::move(http).error();
    while (!app_url.empty() && app_url.back() == '/') app_url.pop_back();
    CloudClient c;
    c.endpoint = app_url + std::string(kEndpointPath);
    c.token = std::move(token);
    c.http = std::move(*http);
    return c;
}

Result<CloudClient> cloud_client_from_state(app::AppState& state) {
    config::Settings settings = app::settings_snapshot(state);
    if (!settings.space_id) return AppError::not_connected();
    auto token = keychain::keychain_read(*settings.space_id);
    if (!token) return std::move(token).error();
    // The keychain read worked but held no token for this space; this gives the same NotConnected
    // as having no space at all.
    if (!token->has_value()) return AppError::not_connected();
    return cloud_client_new(std::move(settings.app_url), std::move(**token));
}

Result<std::string> cloud_post_raw(const CloudClient& client, const nlohmann::json& body) {
    const std::string label = action_label(body);
    http::Request req("POST", client.endpoint);
    req.bearer_auth(client.token);
    req.header("Content-Type", "application/json");
    req.body = http::Body::bytes(body_text(body));
    std::optional<AppError> refused;
    // Runs when the status arrives. If status_to_error maps the status to an error, that error is
    // kept and Stop ends the transfer before the body. Any other status lets the body be read.
    req.on_head = [&](const http::ResponseHead& head) {
        log::logf(log::Level::Info, log::kCloud, "POST {} [{}] → {}", client.endpoint, label,
                  http::status_line(head.status));
        refused = error::status_to_error(head.status);
        return refused ? http::HeadAction::Stop : http::HeadAction::Continue;
    };
    http::Outcome out = client.http->send(std::move(req));
    // Checked before out.ok(), so a refused status is reported as its own kind whatever the
    // transport outcome after Stop.
    if (refused) return *refused;
    if (!out.ok()) {
        const auto& f = out.failure();
        // Before any response (including a request that could not be formed): the transport's text.
        if (f.stage == http::Failure::Stage::Build || f.stage == http::Failure::Stage::Send) {
            return AppError::network(f.text);
        }
        // A failure after the head, such as while reading the body, becomes Protocol with the
        // transport's text.
        return unreadable(label, f.text);
    }
    return std::move(out.response().body);
}

template <class T>
Result<T> cloud_post(const CloudClient& client, const nlohmann::json& body) {
    auto text = cloud_post_raw(client, body);
    if (!text) return std::move(text).error();
    auto value = decode_body<T>(*text);
    // The label is taken again from the body and the reason is the decoder's text, so the error
    // names both the action and the cause.
    if (!value) return unreadable(action_label(body), value.error().text());
    return value;
}

// cloud_post is defined only in this file, so every record type that callers decode needs its own
// line among these instantiations.
template Result<ProcessingList> cloud_post<ProcessingList>(const CloudClient&, const nlohmann::json&);
template Result<Devices> cloud_post<Devices>(const CloudClient&, const nlohmann::json&);
template Result<Guides> cloud_post<Guides>(const CloudClient&, const nlohmann::json&);
template Result<Guide> cloud_post<Guide>(const CloudClient&, const nlohmann::json&);
template Result<Links> cloud_post<Links>(const CloudClient&, const nlohmann::json&);
template Result<NewShare> cloud_post<NewShare>(const CloudClient&, const nlohmann::json&);
template Result<Storage> cloud_post<Storage>(const CloudClient&, const nlohmann::json&);
template Result<SpaceInfo> cloud_post<SpaceInfo>(const CloudClient&, const nlohmann::json&);
template Result<AnyJson> cloud_post<AnyJson>(const CloudClient&, const nlohmann::json&);

}  // namespace homvale::cloud
