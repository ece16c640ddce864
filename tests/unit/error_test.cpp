/*
 * Checks the error module: mapping HTTP statuses to error kinds, the code, French message and
 * debug form of each AppError kind, the object sent to the page, and the conversions from network,
 * keychain and database failures.
 */
#include <gtest/gtest.h>

#include "error/app_error.hpp"

using homvale::AppError;
using homvale::ErrorKind;
using namespace homvale::error;

// Statuses 100 to 299 give no error; every other value, including 0, 99 and 65535, gives one. 401,
// 403, 404, 409, 423 and 507 each have their own kind and both 405 and 412 give AlreadyExists; the
// rest fall back to Http, which keeps the status and names it, e.g. 503 gives "Le serveur a
// répondu 503.".
TEST(StatusMap, EveryRangeAndSpecialStatus) {
    struct Case {
        std::uint16_t status;
        std::optional<ErrorKind> kind;
    };
    const Case cases[] = {
        {100, std::nullopt}, {200, std::nullopt}, {204, std::nullopt}, {207, std::nullopt}, {299, std::nullopt},
        {0, ErrorKind::Http},   {99, ErrorKind::Http},  {300, ErrorKind::Http}, {302, ErrorKind::Http},
        {304, ErrorKind::Http}, {399, ErrorKind::Http}, {400, ErrorKind::Http}, {401, ErrorKind::Unauthorized},
        {402, ErrorKind::Http}, {403, ErrorKind::ReadOnly}, {404, ErrorKind::NotFound},
        {405, ErrorKind::AlreadyExists}, {406, ErrorKind::Http}, {408, ErrorKind::Http},
        {409, ErrorKind::MissingParent}, {410, ErrorKind::Http}, {411, ErrorKind::Http},
        {412, ErrorKind::AlreadyExists}, {423, ErrorKind::Locked}, {500, ErrorKind::Http},
        {503, ErrorKind::Http}, {507, ErrorKind::QuotaExceeded}, {65535, ErrorKind::Http},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        auto e = status_to_error(c.status);
        ASSERT_EQ(e.has_value(), c.kind.has_value());
        if (!e) continue;
        EXPECT_EQ(e->kind(), *c.kind);
        if (*c.kind == ErrorKind::Http) {
            EXPECT_EQ(e->status(), c.status);
            EXPECT_EQ(e->message(), "Le serveur a répondu " + std::to_string(c.status) + ".");
        }
    }
}

// debug() shows the kind name with any text quoted and inner quotes escaped; error_to_ipc must put
// "code" before "message", checked both in the dumped text and as the first key.
TEST(ErrorObject, CodeAndMessageOfEveryKindInOrder) {
    struct Case {
        AppError error;
        std::string code;
        std::string message;
        std::string debug;
    };
    const Case cases[] = {
        {AppError::unauthorized(), "unauthorized", "Identifiants refusés. Le jeton a peut-être été révoqué.",
         "Unauthorized"},
        {AppError::read_only(), "read_only",
         "Emplacement en lecture seule, ou l'add-on Sertane n'est pas activé pour cette organisation.", "ReadOnly"},
        {AppError::not_found(), "not_found", "Introuvable.", "NotFound"},
        {AppError::already_exists(), "already_exists", "La cible existe déjà.", "AlreadyExists"},
        {AppError::missing_parent(), "missing_parent", "Dossier parent manquant.", "MissingParent"},
        {AppError::locked(), "locked", "Le fichier est en cours d'analyse. Il sera repris dans un instant.", "Locked"},
        {AppError::quota_exceeded(), "quota_exceeded", "Espace de stockage insuffisant.", "QuotaExceeded"},
        {AppError::http(404), "http", "Le serveur a répondu 404.", "Http(404)"},
        {AppError::network("x"), "network", "Réseau indisponible : x", "Network(\"x\")"},
        {AppError::protocol("bad \"xml\""), "protocol", "Réponse WebDAV illisible : bad \"xml\"",
         "Protocol(\"bad \\\"xml\\\"\")"},
        {AppError::not_connected(), "not_connected", "Aucun compte connecté.", "NotConnected"},
        {AppError::keychain("k"), "keychain", "Trousseau système inaccessible : k", "Keychain(\"k\")"},
        {AppError::state("s"), "state", "Base d'état locale : s", "State(\"s\")"},
        {AppError::wrong_owner("Ce dossier appartient à x."), "wrong_owner", "Ce dossier appartient à x.",
         "WrongOwner(\"Ce dossier appartient à x.\")"},
        {AppError::other("x"), "other", "x", "Other(\"x\")"},
    };
    // Ties the fifteen rows to kErrorKindCount, so a new kind fails to build until it gets a row
    // here.
    static_assert(kErrorKindCount == 15);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(error_message(c.error), c.message);
        EXPECT_EQ(c.error.debug(), c.debug);
        auto obj = error_to_ipc(c.error);
        EXPECT_EQ(obj.dump(), nlohmann::ordered_json({{"code", c.code}, {"message", c.message}}).dump());
        EXPECT_EQ(obj.begin().key(), "code");
    }
}

TEST(Conversions, OutsideLayersKeepTheirDescriptions) {
    // network_error keeps the layer's description unchanged after the French prefix.
    EXPECT_EQ(network_error("error sending request for url (http://h/x)").message(),
              "Réseau indisponible : error sending request for url (http://h/x)");

    // A keychain out of reach or locked is said in French, with what to do; the layer's own
    // text goes to the log only.
    KeychainFailure unreachable{KeychainFailure::Kind::NoStorageAccess, "bus closed", {}, 0};
    EXPECT_EQ(keychain_error(unreachable).message(),
              "Trousseau système inaccessible : aucun service de trousseau ne répond sur le bus de la session. "
              "Démarrez votre trousseau, puis réessayez ; sans écran, démarrez-en un déverrouillé comme "
              "l'explique le README.");
    KeychainFailure locked{KeychainFailure::Kind::Locked, "Cannot create an item in a locked collection", {}, 0};
    EXPECT_EQ(keychain_error(locked).message().find("Cannot"), std::string::npos);
    EXPECT_EQ(keychain_error(locked).message().rfind("Trousseau système inaccessible : le trousseau est verrouillé", 0), 0u);
    // description() renders the layer's own details per kind: the attribute name and limit for
    // TooLong, the match count for Ambiguous.
    KeychainFailure platform{KeychainFailure::Kind::PlatformFailure, "Something else", {}, 0};
    EXPECT_EQ(platform.description(), "Platform secure storage failure: Something else");
    KeychainFailure too_long{KeychainFailure::Kind::TooLong, {}, "account", 255};
    EXPECT_EQ(too_long.description(), "Attribute 'account' is longer than platform limit of 255 chars");
    KeychainFailure ambiguous{KeychainFailure::Kind::Ambiguous, "[a, b]", {}, 2};
    EXPECT_EQ(ambiguous.description(), "Entry is matched by 2 credentials: [a, b]");

    // With a null text, database_error falls back to text derived from the code alone, giving the
    // same message here.
    EXPECT_EQ(database_error(5, "database is locked").message(), "Base d'état locale : database is locked");
    EXPECT_EQ(database_error(5, nullptr).message(), "Base d'état locale : database is locked");
}
