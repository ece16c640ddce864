#pragma once
// The one road of the cloud and share-link commands once their arguments are read: a client
// for the active space, one POST, then the decoded record in the page's form or the error object.

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "cloud/client.hpp"
#include "shell/invoke.hpp"

namespace homvale::commands {

// `project` turns the decoded Record into what the page receives (an ordered_json).
template <class Record, class Project>
void post_and_answer(shell::Invoke& call, app::AppState& state, const nlohmann::json& body, Project project) {
    auto client = cloud::cloud_client_from_state(state);
    if (!client) return call.reply.error(client.error());
    auto reply = cloud::cloud_post<Record>(*client, body);
    if (!reply) return call.reply.error(reply.error());
    call.reply.value(project(*reply));
}

// What the revocations answer: their reply was read as well-formed JSON and is dropped.
inline nlohmann::ordered_json dropped(const cloud::AnyJson&) { return nullptr; }

}  // namespace homvale::commands
