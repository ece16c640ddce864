#pragma once
// The request bodies of the service's JSON actions. A body is a generic JSON object, so its keys
// come out in ascending byte order whatever order they were set in ("action" sorts first).

#include <string>

#include <nlohmann/json.hpp>

#include "cloud/records.hpp"

namespace homvale::cloud {

nlohmann::json body_processing();
nlohmann::json body_devices();
nlohmann::json body_revoke_device(std::string id);
nlohmann::json body_guides();
nlohmann::json body_guide(std::string slug);
nlohmann::json body_links(std::string path);
nlohmann::json body_revoke_link(std::string id);
nlohmann::json body_share(std::string path, const ShareOptions& options);
nlohmann::json body_storage();
nlohmann::json body_space();

// The compact text sent on the wire.
std::string body_text(const nlohmann::json& body);

// The body's "action" when it is a text, else "?"; for log lines and error texts.
std::string action_label(const nlohmann::json& body);

}  // namespace homvale::cloud
