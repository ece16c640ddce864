// The 32 commands of the page, how each runs, and its body. A room that builds a body puts its
// function here in place of nullptr (and includes its header); nothing else changes.
#include "commands/dispatch.hpp"
#include "commands/sync_commands.hpp"

#include "commands/cloud_commands.hpp"
#include "commands/connection_commands.hpp"
#include "commands/file_commands.hpp"
#include "commands/preview_commands.hpp"
#include "commands/settings_commands.hpp"
#include "commands/share_commands.hpp"

namespace homvale::commands {

namespace {

// Each entry holds a name, a run mode and a pointer to the command's body. The first eleven
// entries run AtOnce and the remaining twenty-one run as Task. Every pointer must name a function
// known at compile time because the array is constexpr, and no name appears twice.
constexpr CommandEntry kTable[] = {
    {"get_session", Runs::AtOnce, &get_session},
    {"list_spaces", Runs::AtOnce, &list_spaces},
    {"disconnect", Runs::AtOnce, &disconnect_command},
    {"switch_space", Runs::AtOnce, &switch_space_command},
    {"set_sync_root", Runs::AtOnce, &set_sync_root_command},
    {"set_sync_zone", Runs::AtOnce, &set_sync_zone_command},
    {"set_zone_writable", Runs::AtOnce, &set_zone_writable_command},
    {"set_notifications", Runs::AtOnce, &set_notifications_command},
    {"set_hosts", Runs::AtOnce, &set_hosts_command},
    {"reveal_sync_root", Runs::AtOnce, &reveal_sync_root_command},
    {"get_sync_status", Runs::AtOnce, &get_sync_status_command},
    {"connect_with_token", Runs::Task, &connect_with_token_command},
    {"connect_with_browser", Runs::Task, &connect_with_browser_command},
    {"list_zones", Runs::Task, &list_zones_command},
    {"sync_now", Runs::Task, &sync_now},
    {"list_processing", Runs::Task, &list_processing_command},
    {"list_devices", Runs::Task, &list_devices_command},
    {"revoke_device", Runs::Task, &revoke_device_command},
    {"list_guides", Runs::Task, &list_guides_command},
    {"get_guide", Runs::Task, &get_guide_command},
    {"get_storage", Runs::Task, &get_storage_command},
    {"list_share_links", Runs::Task, &list_share_links_command},
    {"share_file", Runs::Task, &share_file_command},
    {"revoke_share_link", Runs::Task, &revoke_share_link_command},
    {"list_dir", Runs::Task, &list_dir_command},
    {"create_folder", Runs::Task, &create_folder_command},
    {"rename_entry", Runs::Task, &rename_entry_command},
    {"delete_entry", Runs::Task, &delete_entry_command},
    {"upload_file", Runs::Task, &upload_file_command},
    {"preview_file", Runs::Task, &preview_file_command},
    {"open_file", Runs::Task, &open_file_command},
    {"download_file", Runs::Task, &download_file_command},
};
// Adding or removing an entry without changing kCommandCount makes the build fail here, so the
// table and the count cannot drift apart.
static_assert(std::size(kTable) == kCommandCount);

}  // namespace

// The span views an array with static storage, so it stays valid for the life of the program and
// keeps the table's order.
std::span<const CommandEntry> command_table() { return kTable; }

}  // namespace homvale::commands
