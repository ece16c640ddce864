#pragma once
// Minisign signatures (Ed25519) checked with libsodium: the key file and signature file forms,
// the plain and the prehashed (BLAKE2b-512) signatures, and the trusted comment's global
// signature. Written here because no packaged library reads the minisign files.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace homvale::shell::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED": the file's BLAKE2b-512 digest is signed, not the file
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// Standard Base64 (line breaks ignored), or none.
std::optional<std::string> base64_decode(std::string_view text);

// The public-key file (comment line, then the Base64 key line).
Result<PublicKey> parse_public_key(std::string_view file_text);
// The signature file (untrusted comment, signature line, trusted comment, global signature).
Result<Signature> parse_signature(std::string_view file_text);

// Checks the signature of `data` with `key`: key id, the signature, then the global signature.
Status verify(std::string_view data, const Signature& sig, const PublicKey& key);
// The same for a file's content (the prehashed form reads it in pieces); the open file's form
// reads from its start whatever its offset.
Status verify_file(const std::filesystem::path& file, const Signature& sig, const PublicKey& key);
Status verify_fd(int fd, const Signature& sig, const PublicKey& key);
// Checks the key id and the global signature alone: the trusted comment is the signer's.
Status verify_trusted_comment(const Signature& sig, const PublicKey& key);

}  // namespace homvale::shell::minisign
