#include "keychain/keychain.hpp"

#include <cstring>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "config/settings.hpp"

namespace homvale::keychain {

namespace {

using error::KeychainFailure;

// Items are found by service and account alone, whoever stored them, as a generic
// password is; the schema name is not part of the match.
const SecretSchema* schema() {
    static const SecretSchema s = [] {
        SecretSchema v;
        std::memset(&v, 0, sizeof v);
        v.name = "com.homvale.desktop.Token";
        v.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return v;
    }();
    return &s;
}

// Failures to reach or open the keychain, told apart from failures of a call it answered.
bool unreachable(const GError* e) {
    if (e->domain == G_IO_ERROR) return true;
    if (e->domain == SECRET_ERROR) return e->code == SECRET_ERROR_IS_LOCKED;
    if (e->domain == G_DBUS_ERROR) {
        switch (e->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_TIMEOUT:
            case G_DBUS_ERROR_TIMED_OUT:
            case G_DBUS_ERROR_ACCESS_DENIED:
            case G_DBUS_ERROR_AUTH_FAILED:
            case G_DBUS_ERROR_BAD_ADDRESS:
            case G_DBUS_ERROR_NO_NETWORK:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_FORK_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
            case G_DBUS_ERROR_SPAWN_NO_MEMORY:
                return true;
            default:
                return false;
        }
    }
    return false;
}

AppError from_gerror(GError* e) {
    KeychainFailure f;
    f.kind = unreachable(e) ? KeychainFailure::Kind::NoStorageAccess : KeychainFailure::Kind::PlatformFailure;
    f.detail = e->message != nullptr ? e->message : "";
    g_error_free(e);
    return error::keychain_error(f);
}

}  // namespace

Result<KeychainEntry> keychain_entry(std::string_view account) {
    // The Secret Service takes attribute values as UTF-8 text only.
    if (!config::is_valid_utf8(account)) {
        KeychainFailure f;
        f.kind = KeychainFailure::Kind::Invalid;
        f.attribute = "account";
        f.detail = "not UTF-8 text";
        return error::keychain_error(f);
    }
    return KeychainEntry{std::string(kService), std::string(account)};
}

Result<std::optional<std::string>> keychain_read_stored(std::string_view account) {
    auto entry = keychain_entry(account);
    if (!entry) return std::move(entry).error();
    GError* err = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &err, "service", entry->service.c_str(),
                                                            "account", entry->account.c_str(), nullptr);
    if (err != nullptr) {
        if (value != nullptr) secret_value_unref(value);
        return from_gerror(err);
    }
    if (value == nullptr) return std::optional<std::string>();
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    std::string token(data != nullptr ? data : "", data != nullptr ? length : 0);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(token));
}

Result<std::optional<std::string>> keychain_read(std::string_view account) {
    auto token = keychain_read_stored(account);
    if (token && *token && !config::is_valid_utf8(**token)) {
        KeychainFailure f;
        f.kind = KeychainFailure::Kind::BadEncoding;
        return error::keychain_error(f);
    }
    return token;
}

Status keychain_write(std::string_view account, std::string_view token) {
    auto entry = keychain_entry(account);
    if (!entry) return std::move(entry).error();
    // The bytes as given: a token is stored unchanged, NUL bytes included.
    SecretValue* value = secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain");
    std::string label = fmt::format("Homvale ({})", entry->account);
    GError* err = nullptr;
    gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
                                                    &err, "service", entry->service.c_str(), "account",
                                                    entry->account.c_str(), nullptr);
    secret_value_unref(value);
    if (err != nullptr) return from_gerror(err);
    if (!ok) {
        KeychainFailure f;
        f.kind = KeychainFailure::Kind::PlatformFailure;
        f.detail = "the item was not stored";
        return error::keychain_error(f);
    }
    return {};
}

Status keychain_delete(std::string_view account) {
    auto entry = keychain_entry(account);
    if (!entry) return std::move(entry).error();
    GError* err = nullptr;
    // FALSE without an error means there was nothing to remove: success as well.
    (void)secret_password_clear_sync(schema(), nullptr, &err, "service", entry->service.c_str(), "account",
                                     entry->account.c_str(), nullptr);
    if (err != nullptr) return from_gerror(err);
    return {};
}

}  // namespace homvale::keychain
