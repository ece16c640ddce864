/*
 * Writes, reads and checks the owner marker in the sync root. check_owner_marker reads it through
 * read_owner_marker, which opens the file without following links and hands its bytes to
 * parse_owner_marker. A marker that is missing or does not parse is replaced by owner_marker_text
 * written by write_owner_marker, a matching marker passes untouched, and any other marker yields a
 * WrongOwner error. kKeys fixes the field order shared by the writer, both parsed forms and
 * field().
 */
#include "sync/owner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace homvale::sync {

namespace {

// The order matches field() and the values in owner_marker_text, so an index ties a key name to
// its member.
constexpr const char* kKeys[] = {"user", "host", "zone", "credential"};

// Callers pass i from 0 to 3 only.
std::string* field(Owner& o, std::size_t i) {
    std::string* fields[] = {&o.user, &o.host, &o.zone, &o.credential};
    return fields[i];
}

// Minimal JSON string escaping, with every non-control character written as it is.
std::string json_quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) out += fmt::format("\\u{:04x}", c);
                else out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string system_text(int err) { return std::system_category().message(err); }

std::filesystem::path marker_path(const std::filesystem::path& sync_root) { return sync_root / kOwnerMarkerName; }

}  // namespace

std::string short_sha256_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The buffer of EVP_MAX_MD_SIZE bytes holds the 32-byte SHA-256 digest; only the first 8 bytes
    // are formatted, two hex digits each, giving 16 characters.
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    std::string out;
    for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

std::string owner_marker_text(const Owner& owner) {
    const std::string* values[] = {&owner.user, &owner.host, &owner.zone, &owner.credential};
    std::string out = "{\n";
    for (std::size_t i = 0; i < 4; ++i) {
        out += fmt::format("  \"{}\": {}", kKeys[i], json_quoted(*values[i]));
        // A comma follows only the first three fields, so the last line before the closing brace
        // has none.
        out += i < 3 ? ",\n" : "\n";
    }
    return out + "}";
}

std::optional<Owner> parse_owner_marker(std::string_view text) {
    using Json = nlohmann::json;
    // The JSON reader would skip a byte-order mark; the marker never has one.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;

    // The reader keeps the last of two equal keys; a known key given twice must be refused.
    std::set<std::string> seen;
    bool repeated = false;
    // Only keys of the top-level object (depth 1) are watched, and only the four known ones are
    // counted; returning true keeps every parsed value, so unknown keys stay in place and are
    // ignored later.
    Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::key && depth == 1) {
            const auto& key = parsed.get_ref<const std::string&>();
            for (const char* k : kKeys)
                if (key == k && !seen.insert(key).second) repeated = true;
        }
        return true;
    };
    // With exceptions off, malformed text gives a discarded value instead of throwing.
    Json j = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
    if (j.is_discarded() || repeated) return std::nullopt;

    Owner owner;
    if (j.is_object()) {
        for (std::size_t i = 0; i < 4; ++i) {
            auto it = j.find(kKeys[i]);
            if (it == j.end() || !it->is_string()) return std::nullopt;
            *field(owner, i) = it->get<std::string>();
        }
        return owner;
    }
    // The array form is positional, in kKeys order.
    if (j.is_array() && j.size() == 4) {
        for (std::size_t i = 0; i < 4; ++i) {
            if (!j[i].is_string()) return std::nullopt;
            *field(owner, i) = j[i].get<std::string>();
        }
        return owner;
    }
    return std::nullopt;
}

std::optional<Owner> read_owner_marker(const std::filesystem::path& sync_root) {
    // Non-blocking so that a pipe in the marker's place cannot hang the pass; a link is no marker.
    int fd = ::open(marker_path(sync_root).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string text;
    struct stat st {};
    // fstat and S_ISREG turn away folders, devices and pipes; with ok false the read loop is
    // skipped.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buf[4096];
    while (ok) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // EINTR retries the read; n of 0 is the end of the file.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return parse_owner_marker(text);
}

Status write_owner_marker(const std::filesystem::path& sync_root, const Owner& owner) {
    const auto path = marker_path(sync_root);
    auto failed = [&](int err) { return AppError::other(fmt::format("écriture de {} : {}", path.string(), system_text(err))); };
    // O_TRUNC makes the write replace any old content, and O_NOFOLLOW makes a link at the marker's
    // name fail the open instead of carrying the write elsewhere; 0666 is reduced by the umask.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0666);
    if (fd < 0) return failed(errno);
    const std::string text = owner_marker_text(owner);
    std::size_t off = 0;
    // Partial writes advance off until every byte is written.
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return failed(err);
        }
        off += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return failed(errno);
    return {};
}

std::string wrong_owner_text(const Owner& found) {
    return fmt::format(
        "Ce dossier tient le miroir d'un autre compte ({} · {}). Rien n'a été envoyé ni supprimé. Pour le "
        "reprendre pour ce compte-ci, cliquez « Changer de dossier… » et re-choisissez-le.",
        found.user, found.zone);
}

Status check_owner_marker(const std::filesystem::path& sync_root, const Owner& expected) {
    auto found = read_owner_marker(sync_root);
    // A folder without a readable marker is claimed for the expected owner, and the write's status
    // is the result.
    if (!found) return write_owner_marker(sync_root, expected);
    // All four fields must match, so a different credential hash also counts as another owner.
    if (found->user != expected.user || found->host != expected.host || found->zone != expected.zone ||
        found->credential != expected.credential)
        return AppError::wrong_owner(wrong_owner_text(*found));
    return {};
}

}  // namespace homvale::sync
