#pragma once
// The owner marker: a small file in the sync root naming the account, drive and zone that the
// folder mirrors, so that a folder is never mixed with another account's drive or zone.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace homvale::sync {

inline constexpr std::string_view kOwnerMarkerName = ".homvale-owner";

struct Owner {
    std::string user;
    std::string host;        // the drive's base address, no trailing "/"
    std::string zone;
    std::string credential;  // short_sha256_hex of the token, never the token

    bool operator==(const Owner&) const = default;
};

// The first 8 bytes of the SHA-256 digest as 16 lower-case hexadecimal digits.
std::string short_sha256_hex(std::string_view text);

// The marker's exact text: one field per line, two-space indent, no final line break.
std::string owner_marker_text(const Owner& owner);

// An object with the four string keys exactly once each (other keys skipped), or an array of
// exactly four strings; none for anything else.
std::optional<Owner> parse_owner_marker(std::string_view text);

// None, never an error, when the marker is missing, unreadable or not an owner.
std::optional<Owner> read_owner_marker(const std::filesystem::path& sync_root);

// Creates or replaces the marker; Other "écriture de {} : {}" on failure.
Status write_owner_marker(const std::filesystem::path& sync_root, const Owner& owner);

// The WrongOwner text naming the marker found in the folder.
std::string wrong_owner_text(const Owner& found);

// The first step of every pass: claims a folder without a readable marker, lets a folder with
// the expected owner through untouched, and stops at a folder of another owner.
Status check_owner_marker(const std::filesystem::path& sync_root, const Owner& expected);

}  // namespace homvale::sync
