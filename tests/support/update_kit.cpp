/*
 * Builds what an updater test publishes: Base64 text through libsodium, a key pair with
 * minisign-form public-key and signature files from TestSigner, and ustar archives from
 * make_ustar. TestSigner's constructor must run first, since it initialises libsodium and draws
 * the key pair and random key id that both public_key_file and sign embed. A signature file holds
 * an Ed25519 signature of the data, or of its BLAKE2b digest when prehashed, plus a global
 * signature over that signature followed by the trusted comment.
 */
#include "support/update_kit.hpp"

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <sodium.h>

namespace homvale::testing {

std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The encoded length reserved by libsodium counts a terminating NUL, so strlen trims the
    // string back to the text itself; e.g. 3 input bytes reserve 5 characters and yield 4.
    out.resize(std::strlen(out.c_str()));
    return out;
}

TestSigner::TestSigner() {
    // sodium_init returns a negative value only on failure, and then construction throws before
    // any key is made.
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    crypto_sign_keypair(public_.data(), secret_.data());
    randombytes_buf(key_id_.data(), key_id_.size());
}

std::string TestSigner::public_key_file() const {
    std::string id_hex;
    // The key id is printed in hex from its last byte to its first, two uppercase digits per byte,
    // giving 16 characters for the 8-byte id.
    for (auto it = key_id_.rbegin(); it != key_id_.rend(); ++it) id_hex += fmt::format("{:02X}", *it);
    // The Base64 body is the two-letter algorithm tag, the 8-byte key id and the 32-byte public
    // key: 42 bytes in all, 56 Base64 characters.
    std::string line = "Ed";
    line.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    line.append(reinterpret_cast<const char*>(public_.data()), public_.size());
    return "untrusted comment: minisign public key " + id_hex + "\n" + base64(line) + "\n";
}

// Encodes the whole public-key file text, comment line included, a second time in Base64.
std::string TestSigner::public_key_base64() const { return base64(public_key_file()); }

std::string TestSigner::sign(std::string_view data, bool prehashed, const std::string& trusted_comment) const {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    const unsigned char* msg = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t len = data.size();
    // In the prehashed form the Ed25519 signature covers the 64-byte BLAKE2b digest of data
    // instead of data itself.
    if (prehashed) {
        crypto_generichash(digest.data(), digest.size(), msg, len, nullptr, 0);
        msg = digest.data();
        len = digest.size();
    }
    std::array<unsigned char, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, msg, len, secret_.data());
    // The global signature covers the 64-byte data signature followed by the trusted comment, so
    // any change to the comment line breaks it.
    std::string global_input(reinterpret_cast<const char*>(sig.data()), sig.size());
    global_input += trusted_comment;
    std::array<unsigned char, 64> global{};
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), secret_.data());
    // The tag tells a verifier which form was signed: ED for the prehashed digest, Ed for the
    // plain data.
    std::string line = prehashed ? "ED" : "Ed";
    line.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    line.append(reinterpret_cast<const char*>(sig.data()), sig.size());
    return "untrusted comment: signature from a test key\n" + base64(line) + "\ntrusted comment: " + trusted_comment +
           "\n" + base64(std::string(reinterpret_cast<const char*>(global.data()), global.size())) + "\n";
}

// Each member becomes one 512-byte header; regular file content follows, padded to a multiple of
// 512, and two zero blocks end the archive.
std::string make_ustar(const std::vector<TarMember>& members) {
    std::string out;
    for (const auto& m : members) {
        std::string h(512, '\0');
        // Paths longer than 100 bytes are cut to fit the name field; the ustar prefix field is
        // left empty.
        std::memcpy(h.data(), m.path.data(), std::min<std::size_t>(m.path.size(), 100));
        auto put_octal = [&](std::size_t off, std::size_t width, std::uint64_t v) {
            // Each numeric field is zero-padded octal of width-1 digits with the last byte left
            // NUL; e.g. mode 0644 in width 8 becomes 0000644.
            std::string s = fmt::format("{:0{}o}", v, width - 1);
            std::memcpy(h.data() + off, s.data(), width - 1);
        };
        put_octal(100, 8, m.mode);
        put_octal(108, 8, 0);
        put_octal(116, 8, 0);
        // Only regular files carry their content length; folders and links record size 0.
        put_octal(124, 12, m.type == '0' ? m.content.size() : 0);
        put_octal(136, 12, 1764590400);
        // The checksum field counts as eight spaces while the header is summed, and the real sum
        // is written over it afterwards.
        std::memset(h.data() + 148, ' ', 8);
        h[156] = m.type;
        // For a link, content holds the link target, cut to 100 bytes.
        if (m.type == '2') std::memcpy(h.data() + 157, m.content.data(), std::min<std::size_t>(m.content.size(), 100));
        std::memcpy(h.data() + 257, "ustar\0" "00", 8);
        unsigned sum = 0;
        for (unsigned char c : h) sum += c;
        // The checksum is six octal digits followed by a NUL and a space.
        std::string s = fmt::format("{:06o}", sum);
        std::memcpy(h.data() + 148, s.data(), 6);
        h[154] = '\0';
        h[155] = ' ';
        out += h;
        if (m.type == '0') {
            out += m.content;
            // (512 - n % 512) % 512 pads to the next block boundary; e.g. 700 bytes get 324 zeros
            // and 512 bytes get none.
            out.append((512 - m.content.size() % 512) % 512, '\0');
        }
    }
    // Two zeroed 512-byte blocks mark the end of the archive.
    out.append(1024, '\0');
    return out;
}

}  // namespace homvale::testing
