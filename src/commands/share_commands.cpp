/*
 * Turns the page's share-link commands into service calls. Each body reads the shared state and
 * its arguments in order and returns as soon as a read yields none, so nothing is posted on bad
 * input. It then hands a request body to post_and_answer with a function that turns the decoded
 * record into the JSON answer. arg_share_options answers its own refusal before returning none.
 */
#include "commands/share_commands.hpp"

#include <fmt/format.h>

#include "cloud/actions.hpp"
#include "cloud/json_value.hpp"
#include "commands/cloud_call.hpp"
#include "commands/dispatch.hpp"

namespace homvale::commands {

std::optional<cloud::ShareOptions> arg_share_options(shell::Invoke& call, std::string_view key) {
    // A missing key is refused with the same text the other argument readers use for a missing
    // key.
    auto it = call.args.find(key);
    if (it == call.args.end()) {
        call.reply.refuse(missing_key_refusal(call.command, key));
        return std::nullopt;
    }
    // The reply records' reading rules, so the array form and {"external":null} come with them.
    auto options = cloud::decode<cloud::ShareOptions>(cloud::from_nlohmann(*it));
    // The decoder's own error text is kept after the key and command names, so the page sees which
    // field failed.
    if (!options) {
        call.reply.refuse(
            fmt::format("invalid args `{}` for command `{}`: {}", key, call.command, options.error().text()));
        return std::nullopt;
    }
    return std::move(*options);
}

void list_share_links_command(shell::Invoke& call) {
    auto state = state_arg<app::AppState>(call);
    if (!state) return;
    auto path = arg_string(call, "path");
    if (!path) return;
    // Only the `links` member of the reply becomes the answer, so the page gets a plain array.
    post_and_answer<cloud::Links>(call, *state, cloud::body_links(std::move(*path)),
                                  [](const cloud::Links& r) { return cloud::to_json(r.links); });
}

void share_file_command(shell::Invoke& call) {
    auto state = state_arg<app::AppState>(call);
    if (!state) return;
    auto path = arg_string(call, "path");
    if (!path) return;
    auto options = arg_share_options(call, "options");
    if (!options) return;
    // The whole NewShare record is the answer.
    post_and_answer<cloud::NewShare>(call, *state, cloud::body_share(std::move(*path), *options),
                                     [](const cloud::NewShare& r) { return cloud::to_json(r); });
}

void revoke_share_link_command(shell::Invoke& call) {
    auto state = state_arg<app::AppState>(call);
    if (!state) return;
    auto id = arg_string(call, "id");
    if (!id) return;
    post_and_answer<cloud::AnyJson>(call, *state, cloud::body_revoke_link(std::move(*id)), dropped);
}

}  // namespace homvale::commands
