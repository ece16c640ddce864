#pragma once
// The client of the service's JSON endpoint: one POST of one action per call, the reply read
// whole and decoded as the caller's record. Built anew for every call; keeps nothing.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud/records.hpp"
#include "error/result.hpp"
#include "http/http_client.hpp"

namespace homvale::app {
class AppState;
}

namespace homvale::cloud {

inline constexpr std::string_view kEndpointPath = "/api/drive/desktop";

struct CloudClient {
    std::string endpoint;  // appUrl without trailing "/", then "/api/drive/desktop"
    std::string token;     // bearer token; never logged
    std::shared_ptr<http::HttpClient> http;
};

// Fails with Other "client HTTP : {}", or Other when `app_url` is not a plain http(s) address.
Result<CloudClient> cloud_client_new(std::string app_url, std::string token);
// For the active space: NotConnected without a space or a stored token; Keychain errors as is.
Result<CloudClient> cloud_client_from_state(app::AppState& state);

// The raw exchange: the body text of a 2xx reply, or the error (Network before any response,
// the status's kind, Protocol when the body cannot be read). Logs one line per response.
Result<std::string> cloud_post_raw(const CloudClient& client, const nlohmann::json& body);

// cloud_post_raw, then the reply decoded as T; a decoding failure is Protocol
// "réponse de « {action} » illisible : {reason}".
template <class T>
Result<T> cloud_post(const CloudClient& client, const nlohmann::json& body);

}  // namespace homvale::cloud
