#pragma once
// Sync keys: remote-style texts (the zone, then "/" and one name per level). Helpers shared by
// the walks, the plan, the transfers and the watcher.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace homvale::sync {

// Names that neither walk synchronises and the watcher never reports.
bool is_ignored_name(std::string_view name);

// One level's name as it may appear in a key: not empty, no "/", no NUL, not "." or "..".
bool is_plain_name(std::string_view name);

// The number of "/" in a key; the sort key of the folder lists.
std::size_t path_depth(std::string_view key);

// The key of `name` inside the folder `parent` (the zone "/" has no doubled slash).
std::string child_key(std::string_view parent, std::string_view name);
// The text before the last "/" ("/" for a top-level key, empty when there is none).
std::string_view parent_key(std::string_view key);
// The text after the last "/" (the whole key when it has none).
std::string_view key_name(std::string_view key);

// True when `key` equals `folder` or lies below it on a segment boundary ("/Z2/x" is not below "/Z").
bool key_within(std::string_view key, std::string_view folder);

// The names below the zone that lead from the sync root to `key`; an empty list for the zone itself.
// Errors: Protocol "chemin hors de « {} » : {}" and "chemin distant invalide : {}".
Result<std::vector<std::string>> sync_path_segments(std::string_view zone, std::string_view key);

// The local path of `key` below the sync root, with the same checks.
Result<std::filesystem::path> map_sync_path(const std::filesystem::path& root, std::string_view zone,
                                            std::string_view key);

// The zone as keys start with it: every trailing "/" dropped, "/" when nothing is left.
std::string normalize_zone(std::string_view zone);

}  // namespace homvale::sync

namespace homvale::sync {

// The device name as it may stand in a file name: the nine characters that some systems refuse
// become "-", blanks at both ends go, and nothing left gives "poste".
std::string device_label(std::string_view device_name);

// "{stem} (conflit {stamp} {label}){ext}", with " {n}" after the label when n > 1. The extension
// starts at the last "." unless that dot is the first character. A name past `name_max` bytes
// has its stem shortened, between whole characters, until it fits; when the extension alone
// leaves no room, the whole name is shortened instead and the copy has no extension.
std::string conflict_copy_name(std::string_view name, std::string_view stamp, std::string_view label,
                               unsigned n = 1, std::size_t name_max = 255);

}  // namespace homvale::sync
