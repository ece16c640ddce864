// The 32 commands of the page, how each runs, and its body. A room that builds a body puts its
// function here in place of nullptr (and includes its header); nothing else changes.
#include "commands/dispatch.hpp"
#include "commands/sync_commands.hpp"

#include "commands/connection_commands.hpp"
#include "commands/settings_commands.hpp"

namespace homvale::commands {

namespace {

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
    {"list_processing", Runs::Task, nullptr},
    {"list_devices", Runs::Task, nullptr},
    {"revoke_device", Runs::Task, nullptr},
    {"list_guides", Runs::Task, nullptr},
    {"get_guide", Runs::Task, nullptr},
    {"get_storage", Runs::Task, nullptr},
    {"list_share_links", Runs::Task, nullptr},
    {"share_file", Runs::Task, nullptr},
    {"revoke_share_link", Runs::Task, nullptr},
    {"list_dir", Runs::Task, nullptr},
    {"create_folder", Runs::Task, nullptr},
    {"rename_entry", Runs::Task, nullptr},
    {"delete_entry", Runs::Task, nullptr},
    {"upload_file", Runs::Task, nullptr},
    {"preview_file", Runs::Task, nullptr},
    {"open_file", Runs::Task, nullptr},
    {"download_file", Runs::Task, nullptr},
};
static_assert(std::size(kTable) == kCommandCount);

}  // namespace

std::span<const CommandEntry> command_table() { return kTable; }

}  // namespace homvale::commands
