#pragma once
// The remote file browser's commands on the active space's drive: list, create a folder,
// rename, delete and upload. Each works on its own copy of the client; none touches the sync
// folder, the state database or `busy`, so they may run beside a pass.

#include <string_view>
#include <vector>

#include "shell/invoke.hpp"
#include "webdav/propfind.hpp"

namespace homvale::commands {

// `path` → the folder's entries, folders first, then by lower-cased name.
void list_dir_command(shell::Invoke& call);
// `path` → null.
void create_folder_command(shell::Invoke& call);
// `from`, `to` → null; an existing target is never replaced.
void rename_entry_command(shell::Invoke& call);
// `path` → null.
void delete_entry_command(shell::Invoke& call);
// `folder`, `localPath` → the remote path the file was sent to.
void upload_file_command(shell::Invoke& call);

// Keeps one entry per path (the newest), logs a warning naming `requested` when some were
// dropped, then orders folders first and names by their Unicode lower case.
std::vector<webdav::DavEntry> order_listing(std::vector<webdav::DavEntry> entries, std::string_view requested);

// The compact JSON array of the listing (path, name, isDir, size, lastModified).
std::string listing_json(const std::vector<webdav::DavEntry>& entries);

}  // namespace homvale::commands
