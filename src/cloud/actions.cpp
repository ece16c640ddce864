/*
 * Builds the request body for each service action. Every body is a JSON object that holds the
 * action's name under "action"; an action with one argument adds it under one key. body_share adds
 * the sharing options and writes JSON null for an expiry or password that is absent. body_text
 * turns a body into the compact text the client sends, and action_label reads the name back for
 * logs and errors.
 */
#include "cloud/actions.hpp"

namespace homvale::cloud {

namespace {

nlohmann::json action(const char* name) {
    nlohmann::json body = nlohmann::json::object();
    body["action"] = name;
    return body;
}

// Starts from action(name), so "action" is always set; the argument is moved into the body.
nlohmann::json action_with(const char* name, const char* key, std::string value) {
    nlohmann::json body = action(name);
    body[key] = std::move(value);
    return body;
}

}  // namespace

nlohmann::json body_processing() { return action("processing"); }
nlohmann::json body_devices() { return action("devices"); }
nlohmann::json body_revoke_device(std::string id) { return action_with("revokeDevice", "id", std::move(id)); }
nlohmann::json body_guides() { return action("guides"); }
nlohmann::json body_guide(std::string slug) { return action_with("guide", "slug", std::move(slug)); }
nlohmann::json body_links(std::string path) { return action_with("links", "path", std::move(path)); }
nlohmann::json body_revoke_link(std::string id) { return action_with("revokeLink", "id", std::move(id)); }
nlohmann::json body_storage() { return action("storage"); }
nlohmann::json body_space() { return action("space"); }

nlohmann::json body_share(std::string path, const ShareOptions& options) {
    nlohmann::json body = action("share");
    body["path"] = std::move(path);
    body["scope"] = std::string(share_scope_text(options.scope));
    body["level"] = std::string(share_level_text(options.level));
    // An absent option is sent as an explicit null rather than left out, so every share body
    // carries the same six keys beside "action".
    body["expiryDays"] = options.expiryDays ? nlohmann::json(*options.expiryDays) : nlohmann::json(nullptr);
    body["password"] = options.password ? nlohmann::json(*options.password) : nlohmann::json(nullptr);
    body["requireEmail"] = options.requireEmail;
    return body;
}

// Indent -1 gives the compact form with no line breaks; ensure_ascii false keeps non-ASCII text as
// raw UTF-8 bytes.
std::string body_text(const nlohmann::json& body) {
    // Texts reach here from JSON already read, so they are UTF-8; replace rather than throw if not.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Gives "?" when the body is not an object, has no "action", or its "action" is not a string, so
// building a log line never throws.
std::string action_label(const nlohmann::json& body) {
    if (body.is_object()) {
        auto it = body.find("action");
        if (it != body.end() && it->is_string()) return it->get<std::string>();
    }
    return "?";
}

}  // namespace homvale::cloud
