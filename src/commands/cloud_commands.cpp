/*
 * Holds the bodies of the plain cloud commands. Each one reads the state and, where needed, one
 * string argument, builds the action's request body, and hands it to post_and_answer together with
 * a projection from the decoded record to the page's JSON.
 */
#include "commands/cloud_commands.hpp"

#include "cloud/actions.hpp"
#include "commands/cloud_call.hpp"
#include "commands/dispatch.hpp"

namespace homvale::commands {

void list_processing_command(shell::Invoke& call) {
    auto state = state_arg<app::AppState>(call);
    if (!state) return;
    // The projection turns the vector of records into a JSON array, one object per record in the
    // order the service sent them.
    post_and_answer<cloud::ProcessingList>(call, *state, cloud::body_processing(),
                                           [](const cloud::ProcessingList& r) { return cloud::to_json(r.processing); });
}

void list_devices_command(shell::Invoke& call) {
    auto state = state_arg<app::AppState>(call);
    if (!state) return;
    post_and_answer<cloud::Devices>(call, *state, cloud::body_devices(),
                                    [](const cloud::Devices& r) { return cloud::to_json(r.devices); });
}

void revoke_device_command(shell::Invoke& call) {
    auto state = state_arg<app::AppState>(call);
    if (!state) return;
    auto id = arg_string(call, "id");
    // A missing argument returns here, before any client is built, so no request goes out.
    if (!id) return;
    // The reply is decoded as AnyJson, so any well-formed JSON counts as success, and dropped
    // makes the answer null.
    post_and_answer<cloud::AnyJson>(call, *state, cloud::body_revoke_device(std::move(*id)), dropped);
}

void list_guides_command(shell::Invoke& call) {
    auto state = state_arg<app::AppState>(call);
    if (!state) return;
    post_and_answer<cloud::Guides>(call, *state, cloud::body_guides(),
                                   [](const cloud::Guides& r) { return cloud::to_json(r.guides); });
}

void get_guide_command(shell::Invoke& call) {
    auto state = state_arg<app::AppState>(call);
    if (!state) return;
    auto slug = arg_string(call, "slug");
    if (!slug) return;
    // A single record projects to one JSON object rather than an array.
    post_and_answer<cloud::Guide>(call, *state, cloud::body_guide(std::move(*slug)),
                                  [](const cloud::Guide& r) { return cloud::to_json(r); });
}

void get_storage_command(shell::Invoke& call) {
    auto state = state_arg<app::AppState>(call);
    if (!state) return;
    post_and_answer<cloud::Storage>(call, *state, cloud::body_storage(),
                                    [](const cloud::Storage& r) { return cloud::to_json(r); });
}

}  // namespace homvale::commands
