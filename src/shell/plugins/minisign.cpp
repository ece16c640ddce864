/*
 * Reads minisign public-key and signature files and checks Ed25519 signatures with libsodium.
 * Parsing splits the text into lines, Base64-decodes the key and signature lines and copies fixed
 * byte ranges into PublicKey and Signature. Every check runs check_key first (libsodium ready,
 * matching key id). It then checks the signature over the content, or over the content's 64-byte
 * BLAKE2b digest for prehashed signatures, and ends with check_global over the signature and the
 * trusted comment together.
 */
#include "shell/plugins/minisign.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

namespace homvale::shell::minisign {

namespace {

constexpr std::string_view kBadSignature = "signature de la mise à jour invalide";

// Every signature failure message starts with kBadSignature, followed by the reason.
AppError bad(std::string_view why) { return AppError::other(fmt::format("{} : {}", kBadSignature, why)); }

// Splits into lines (LF or CRLF); the last line may lack its LF.
std::vector<std::string_view> lines_of(std::string_view text) {
    // Example: "a\r\n\nb" gives "a", "" and "b"; a trailing LF adds no empty line, and empty text
    // gives no lines.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

bool ready() {
    // sodium_init runs once per process through static initialisation; a failure is remembered,
    // not retried.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

Status check_global(const Signature& sig, const PublicKey& key) {
    // The global signature covers the 64 signature bytes followed by the trusted comment text, so
    // changing either one fails here.
    std::string signed_part(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    signed_part += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                    key.key.data()) != 0)
        return bad("commentaire de confiance altéré");
    return {};
}

Status check_key(const Signature& sig, const PublicKey& key) {
    if (!ready()) return AppError::other("libsodium indisponible");
    // The 8-byte ids are compared before any cryptographic check, so a file signed by another key
    // fails with its own message.
    if (sig.key_id != key.key_id) return bad("signée par une autre clé");
    return {};
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
    // The decoded form is never longer than the text, so text.size() bytes are enough; CR and LF
    // are skipped, and any other invalid character gives none.
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\n\r",
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

Result<PublicKey> parse_public_key(std::string_view file_text) {
    auto lines = lines_of(file_text);
    // The first line is a comment and is not read; the key is on the second.
    if (lines.size() < 2) return AppError::other("clé publique de mise à jour illisible");
    auto key = base64_decode(lines[1]);
    // 42 bytes: the two-byte algorithm tag, the 8-byte key id at offset 2 and the 32-byte key at
    // offset 10.
    if (!key || key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd')
        return AppError::other("clé publique de mise à jour illisible");
    PublicKey k;
    std::memcpy(k.key_id.data(), key->data() + 2, 8);
    std::memcpy(k.key.data(), key->data() + 10, 32);
    return k;
}

Result<Signature> parse_signature(std::string_view file_text) {
    auto lines = lines_of(file_text);
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0 || lines[2].rfind(kTrusted, 0) != 0)
        return bad("fichier de signature illisible");
    Signature s;
    auto main = base64_decode(lines[1]);
    // 74 bytes: the two-byte tag, the 8-byte key id and the 64-byte signature.
    if (!main || main->size() != 74) return bad("fichier de signature illisible");
    if ((*main)[0] != 'E' || ((*main)[1] != 'd' && (*main)[1] != 'D')) return bad("algorithme inconnu");
    // The second tag byte picks the form: 'D' marks the prehashed signature and 'd' the plain one.
    s.prehashed = (*main)[1] == 'D';
    std::memcpy(s.key_id.data(), main->data() + 2, 8);
    std::memcpy(s.signature.data(), main->data() + 10, 64);
    // lines_of has already stripped a trailing CR, so a CRLF file yields the same comment as an LF
    // one.
    s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64) return bad("fichier de signature illisible");
    std::memcpy(s.global_signature.data(), global->data(), 64);
    return s;
}

Status verify(std::string_view data, const Signature& sig, const PublicKey& key) {
    HV_TRY(check_key(sig, key));
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    const unsigned char* msg = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t len = data.size();
    if (sig.prehashed) {
        // The digest size is crypto_generichash_BYTES_MAX, 64 bytes, which is the BLAKE2b-512
        // digest the prehashed form signs.
        crypto_generichash(digest.data(), digest.size(), msg, len, nullptr, 0);
        msg = digest.data();
        len = digest.size();
    }
    if (crypto_sign_verify_detached(sig.signature.data(), msg, len, key.key.data()) != 0)
        return bad("le fichier ne correspond pas à sa signature");
    // The global signature is checked only after the content matches.
    return check_global(sig, key);
}

Status verify_trusted_comment(const Signature& sig, const PublicKey& key) {
    HV_TRY(check_key(sig, key));
    return check_global(sig, key);
}

Status verify_fd(int fd, const Signature& sig, const PublicKey& key) {
    HV_TRY(check_key(sig, key));
    std::string whole;
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<unsigned char> buf(256 * 1024);
    // pread from offset 0 leaves the descriptor's own offset untouched; the file is read in 256
    // KiB pieces.
    off_t at = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return AppError::other(fmt::format("lecture de la mise à jour : {}", std::strerror(errno)));
        }
        if (n == 0) break;
        at += n;
        // The prehashed form streams each piece into the hash. The plain form must keep the whole
        // content, because the detached Ed25519 check takes the message in one piece.
        if (sig.prehashed) crypto_generichash_update(&state, buf.data(), static_cast<std::size_t>(n));
        else whole.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
    }
    // verify repeats check_key, then checks the collected content and the global signature.
    if (!sig.prehashed) return verify(whole, sig, key);
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data()) != 0)
        return bad("le fichier ne correspond pas à sa signature");
    return check_global(sig, key);
}

Status verify_file(const std::filesystem::path& file, const Signature& sig, const PublicKey& key) {
    // The key is checked before the file is opened, so a wrong key fails without touching the
    // file; the descriptor is closed whatever verify_fd returns.
    HV_TRY(check_key(sig, key));
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return AppError::other(fmt::format("lecture de la mise à jour : {}", std::strerror(errno)));
    Status st = verify_fd(fd, sig, key);
    ::close(fd);
    return st;
}

}  // namespace homvale::shell::minisign
