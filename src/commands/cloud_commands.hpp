#pragma once
// The dispatcher's bodies of the commands that ask the service's JSON API one thing on behalf
// of the active space: the processing list, the paired devices and their revocation, the guides
// and the storage use. Each builds its client for the call, posts one action and passes the
// decoded record on unchanged (no cache, no sorting, no defaults).

#include "shell/invoke.hpp"

namespace homvale::commands {

// No argument; answers the array of Processing.
void list_processing_command(shell::Invoke& call);
// No argument; answers the array of Device, revoked ones included.
void list_devices_command(shell::Invoke& call);
// Argument `id`; answers null once the service took it (the device in use may be revoked too).
void revoke_device_command(shell::Invoke& call);
// No argument; answers the array of GuideCard.
void list_guides_command(shell::Invoke& call);
// Argument `slug`; answers the Guide.
void get_guide_command(shell::Invoke& call);
// No argument; answers the Storage.
void get_storage_command(shell::Invoke& call);

}  // namespace homvale::commands
