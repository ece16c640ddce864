#pragma once
// The dispatcher's bodies of the share-link commands: the links of one remote file, a new link
// with the caller's options, the revocation of one link. The links live on the service only.

#include <optional>
#include <string_view>

#include "cloud/records.hpp"
#include "shell/invoke.hpp"

namespace homvale::commands {

// Argument `path`; answers the array of ShareLink.
void list_share_links_command(shell::Invoke& call);
// Arguments `path`, `options`; answers the NewShare.
void share_file_command(shell::Invoke& call);
// Argument `id`; answers null.
void revoke_share_link_command(shell::Invoke& call);

// Reads `options` as ShareOptions (an object, or the array of its five values); anything else
// answers the shell's plain-text refusal and returns none.
std::optional<cloud::ShareOptions> arg_share_options(shell::Invoke& call, std::string_view key);

}  // namespace homvale::commands
