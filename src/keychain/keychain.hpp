#pragma once
// The spaces' access tokens in the system keychain (Secret Service), one item per space:
// service "com.homvale.desktop", account = the space id. Never stored anywhere else.
//
// Each call blocks until the keychain answers: never call with an AppState lock held.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace homvale::keychain {

inline constexpr std::string_view kService = "com.homvale.desktop";

// An addressable item: service and account checked before the keychain is asked anything.
struct KeychainEntry {
    std::string service;
    std::string account;
};
Result<KeychainEntry> keychain_entry(std::string_view account);

// The token; none when no item exists for the account (not an error).
Result<std::optional<std::string>> keychain_read(std::string_view account);
// The item's secret as stored, whatever its bytes: what keychain_write puts back unchanged.
Result<std::optional<std::string>> keychain_read_stored(std::string_view account);
// Creates the item or replaces its secret.
Status keychain_write(std::string_view account, std::string_view token);
// Removes the item; a missing item counts as removed.
Status keychain_delete(std::string_view account);

// A locked keychain is a Keychain error, never a missing token: a read or a removal that finds
// only locked items fails, as does a write into a locked or absent default collection.

// A token not found in a keychain that has no default collection (none was opened or made in
// this session) is not known to be missing: the collection that would hold it is not there.
// That Keychain error, saying what to do; success when there is one or the keychain cannot say.
Status keychain_collection_present();
// A space's token as keychain_read gives it, but a token not found without a default collection
// is that error: where the token of a paired space is taken up, the window says why it is not.
Result<std::optional<std::string>> keychain_read_known(std::string_view account);

// Called on the calling thread before each read, write or removal reaches the keychain, so
// that tests can hold one call while another command runs. The program sets none.
enum class Call { Read, Write, Delete };
using CallHook = std::function<void(Call, std::string_view account)>;
void set_call_hook(CallHook hook);

}  // namespace homvale::keychain
