/*
 * Turns each AppError kind into its wire code, variant name and French text through one table
 * indexed by the enum, and maps HTTP statuses, keychain failures and SQLite results onto kinds.
 * message() and debug() share that table and the carries_text list: the table gives either the
 * whole message or a prefix to which the carried text is appended, while Http builds its text from
 * the status. status_to_error also records the status as http_status, so the mapped kind still
 * shows which reply it came from.
 */
#include "error/app_error.hpp"

#include <array>

#include <fmt/format.h>
#include <sqlite3.h>

namespace homvale::error {

namespace {

// One row per kind: name feeds debug(), code is the wire form, and fixed feeds message().
struct KindInfo {
    std::string_view name;
    std::string_view code;
    std::string_view fixed;  // message, or the prefix for kinds carrying text
};

// Rows must stay in the enum's declaration order, because info() indexes this array by the enum's
// numeric value. An empty fixed means the message comes only from the status (Http) or only from
// the carried text (WrongOwner, Other).
constexpr std::array<KindInfo, kErrorKindCount> kKinds{{
    {"Unauthorized", "unauthorized", "Identifiants refusés. Le jeton a peut-être été révoqué."},
    {"ReadOnly", "read_only",
     "Emplacement en lecture seule, ou l'add-on Sertane n'est pas activé pour cette organisation."},
    {"NotFound", "not_found", "Introuvable."},
    {"AlreadyExists", "already_exists", "La cible existe déjà."},
    {"MissingParent", "missing_parent", "Dossier parent manquant."},
    {"Locked", "locked", "Le fichier est en cours d'analyse. Il sera repris dans un instant."},
    {"QuotaExceeded", "quota_exceeded", "Espace de stockage insuffisant."},
    {"Http", "http", ""},
    {"Network", "network", "Réseau indisponible : "},
    {"Protocol", "protocol", "Réponse WebDAV illisible : "},
    {"NotConnected", "not_connected", "Aucun compte connecté."},
    {"Keychain", "keychain", "Trousseau système inaccessible : "},
    {"State", "state", "Base d'état locale : "},
    {"WrongOwner", "wrong_owner", ""},
    {"Other", "other", ""},
}};

const KindInfo& info(ErrorKind k) { return kKinds[static_cast<std::size_t>(k)]; }

// Must list exactly the kinds whose factory takes text. For every other kind text_ stays empty and
// only the fixed part is shown.
bool carries_text(ErrorKind k) {
    switch (k) {
        case ErrorKind::Network:
        case ErrorKind::Protocol:
        case ErrorKind::Keychain:
        case ErrorKind::State:
        case ErrorKind::WrongOwner:
        case ErrorKind::Other:
            return true;
        default:
            return false;
    }
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

std::string_view error_code(ErrorKind kind) { return info(kind).code; }
std::string_view error_kind_name(ErrorKind kind) { return info(kind).name; }

std::string_view AppError::code() const { return error_code(kind_); }

std::string AppError::message() const {
    // Http has an empty fixed entry, so its whole text comes from the status, e.g. http(500) reads
    // "Le serveur a répondu 500."
    if (kind_ == ErrorKind::Http) return fmt::format("Le serveur a répondu {}.", status_);
    // The fixed part acts as a prefix here, e.g. Network with text "timeout" gives "Réseau
    // indisponible : timeout". WrongOwner and Other give the bare text.
    if (carries_text(kind_)) return std::string(info(kind_).fixed) + text_;
    return std::string(info(kind_).fixed);
}

std::string AppError::debug() const {
    std::string name(info(kind_).name);
    if (kind_ == ErrorKind::Http) return fmt::format("{}({})", name, status_);
    // e.g. Other with text a"b gives Other("a\"b").
    if (carries_text(kind_)) return name + "(" + quoted(text_) + ")";
    return name;
}

namespace {

// 405 and 412 both become AlreadyExists. Any status without its own kind, e.g. 500, stays Http
// carrying that status.
AppError kind_of_status(std::uint16_t status) {
    switch (status) {
        case 401: return AppError::unauthorized();
        case 403: return AppError::read_only();
        case 404: return AppError::not_found();
        case 405:
        case 412: return AppError::already_exists();
        case 409: return AppError::missing_parent();
        case 423: return AppError::locked();
        case 507: return AppError::quota_exceeded();
        default: return AppError::http(status);
    }
}

}  // namespace

std::optional<AppError> status_to_error(std::uint16_t status) {
    // Informational and success statuses are not errors. Everything else is, including 0 to 99 and
    // redirects such as 304, which become Http.
    if (status >= 100 && status <= 299) return std::nullopt;
    // A 404 becomes NotFound whose http_status() is 404 while status() stays 0.
    return kind_of_status(status).with_http_status(status);
}

std::string error_message(const AppError& error) { return error.message(); }

// ordered_json keeps insertion order, so assigning code before message gives that key order on the
// wire.
nlohmann::ordered_json error_to_ipc(AppError error) {
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    obj["code"] = std::string(error.code());
    obj["message"] = error.message();
    return obj;
}

AppError network_error(std::string description) { return AppError::network(std::move(description)); }

std::string KeychainFailure::description() const {
    // Locked, NoStorageAccess and NoDefaultCollection are worded in French for the user and ignore
    // detail. The other kinds keep the layer's English wording.
    switch (kind) {
        case Kind::PlatformFailure: return "Platform secure storage failure: " + detail;
        case Kind::NoStorageAccess:
            return "aucun service de trousseau ne répond sur le bus de la session. Démarrez votre trousseau, "
                   "puis réessayez ; sans écran, démarrez-en un déverrouillé comme l'explique le README.";
        case Kind::Locked:
            return "le trousseau est verrouillé et n'a pas été déverrouillé (sa demande de mot de passe n'a pas "
                   "pu s'ouvrir ou a été refusée). Déverrouillez votre trousseau, puis réessayez ; sans écran, "
                   "démarrez-en un déverrouillé comme l'explique le README.";
        case Kind::NoDefaultCollection:
            return "le trousseau n'a pas de collection par défaut et n'a pas pu en créer une (sa demande de mot "
                   "de passe n'a pas pu s'ouvrir). Ouvrez votre trousseau depuis votre session, puis réessayez ; "
                   "sans écran, démarrez-en un déverrouillé comme l'explique le README.";
        case Kind::NoEntry: return "No matching entry found in secure storage";
        case Kind::BadEncoding: return "Data is not UTF-8 encoded";
        case Kind::TooLong:
            return fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, number);
        case Kind::Invalid: return fmt::format("Attribute {} is invalid: {}", attribute, detail);
        case Kind::Ambiguous: return fmt::format("Entry is matched by {} credentials: {}", number, detail);
    }
    // Reached only when kind holds a value outside the listed enumerators, since every case
    // returns.
    return detail;
}

AppError keychain_error(const KeychainFailure& failure) { return AppError::keychain(failure.description()); }

AppError database_error(int sqlite_rc, const char* sqlite_message) {
    // When SQLite's message is null or empty, this falls back to sqlite3_errstr, the library's
    // generic text for the result code.
    if (sqlite_message != nullptr && *sqlite_message != '\0') return AppError::state(sqlite_message);
    return AppError::state(sqlite3_errstr(sqlite_rc));
}

AppError database_error(std::string description) { return AppError::state(std::move(description)); }

}  // namespace homvale::error
