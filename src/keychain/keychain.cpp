#include "keychain/keychain.hpp"

#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "config/settings.hpp"
#include "shell/plugins/log.hpp"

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

// No keychain answers on the session bus: no daemon, a bus that is gone or refuses us.
bool unreachable(const GError* e) {
    if (e->domain == G_IO_ERROR) return true;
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

// The library keeps its first connection to the Secret Service for the life of the process:
// once the daemon is gone, that connection names a bus peer and a transfer session that no
// longer exist, even after the daemon is started again. A call that fails on the connection
// itself (no reply, a peer that is gone, an unknown session) is made once more on a fresh one.
bool connection_failed(const GError* e) {
    // A peer that does not answer in time is not made to answer by a new connection: asking it
    // again would only double the wait.
    if (e->domain == G_IO_ERROR) return e->code != G_IO_ERROR_TIMED_OUT && e->code != G_IO_ERROR_CANCELLED;
    if (e->domain != G_DBUS_ERROR) return false;
    switch (e->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:     // the peer the library talks to is gone
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_REPLY:            // it left without answering
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_NO_SERVER:
            return true;
        default:
            return false;
    }
}

// `call` sets its GError on failure and releases whatever it got on a failed attempt itself.
template <class Call>
void on_fresh_connection_if_lost(GError*& err, Call&& call) {
    call(err);
    if (err == nullptr || !connection_failed(err)) return;
    std::string lost = err->message != nullptr ? err->message : "";
    g_clear_error(&err);
    secret_service_disconnect();
    call(err);
    if (err == nullptr)
        log::logf(log::Level::Info, log::kCommands, "trousseau système : connexion au service rétablie ({})", lost);
}

// The default collection as the keychain has it: none, locked or open. Asked only once a
// call failed, to tell the user which of them stopped it.
enum class DefaultCollection { Missing, Locked, Open, Unknown };

DefaultCollection default_collection() {
    GError* err = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
    if (err != nullptr) {
        g_error_free(err);
        return DefaultCollection::Unknown;
    }
    SecretCollection* c =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
    g_object_unref(service);
    if (err != nullptr) {
        g_error_free(err);
        return DefaultCollection::Unknown;
    }
    if (c == nullptr) return DefaultCollection::Missing;
    bool locked = secret_collection_get_locked(c);
    g_object_unref(c);
    return locked ? DefaultCollection::Locked : DefaultCollection::Open;
}

AppError failure(KeychainFailure::Kind kind, std::string detail = {}) {
    KeychainFailure f;
    f.kind = kind;
    f.detail = std::move(detail);
    return error::keychain_error(f);
}

// The library's own text stays in the log; the user reads what to do about it.
AppError from_gerror(GError* e) {
    std::string detail = e->message != nullptr ? e->message : "";
    KeychainFailure::Kind kind = KeychainFailure::Kind::PlatformFailure;
    if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) {
        kind = KeychainFailure::Kind::Locked;
    } else if (unreachable(e)) {
        kind = KeychainFailure::Kind::NoStorageAccess;
    } else if (e->domain == G_DBUS_ERROR && (e->code == G_DBUS_ERROR_UNKNOWN_METHOD || e->code == G_DBUS_ERROR_UNKNOWN_OBJECT)) {
        // The default alias names a collection that is not there: the keychain could not make
        // it, its password prompt being unable to open.
        switch (default_collection()) {
            case DefaultCollection::Missing: kind = KeychainFailure::Kind::NoDefaultCollection; break;
            case DefaultCollection::Locked: kind = KeychainFailure::Kind::Locked; break;
            default: break;
        }
    }
    g_error_free(e);
    if (kind != KeychainFailure::Kind::PlatformFailure)
        log::logf(log::Level::Warn, log::kCommands, "trousseau système : {}", detail);
    return failure(kind, std::move(detail));
}

// A lookup or a removal that met only locked items answers as if there were none: the
// items are asked for again without unlocking, and a locked one found is the keychain's
// refusal, not a missing token.
Status refuse_if_locked(const KeychainEntry& entry) {
    GHashTable* attributes = secret_attributes_build(schema(), "service", entry.service.c_str(), "account",
                                                     entry.account.c_str(), nullptr);
    GError* err = nullptr;
    GList* items = nullptr;
    on_fresh_connection_if_lost(err, [&](GError*& e) {
        items = secret_service_search_sync(nullptr, schema(), attributes, SECRET_SEARCH_ALL, nullptr, &e);
    });
    g_hash_table_unref(attributes);
    if (err != nullptr) return from_gerror(err);
    bool locked = false;
    for (GList* l = items; l != nullptr; l = l->next) locked = locked || secret_item_get_locked(SECRET_ITEM(l->data));
    g_list_free_full(items, g_object_unref);
    if (locked) return failure(KeychainFailure::Kind::Locked);
    return {};
}

CallHook& call_hook_slot() {
    static CallHook hook;
    return hook;
}

std::mutex& call_hook_mutex() {
    static std::mutex m;
    return m;
}

void before_call(Call call, std::string_view account) {
    CallHook hook;
    {
        std::lock_guard lock(call_hook_mutex());
        hook = call_hook_slot();
    }
    if (hook) hook(call, account);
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
    before_call(Call::Read, entry->account);
    GError* err = nullptr;
    SecretValue* value = nullptr;
    on_fresh_connection_if_lost(err, [&](GError*& e) {
        value = secret_password_lookup_binary_sync(schema(), nullptr, &e, "service", entry->service.c_str(), "account",
                                                   entry->account.c_str(), nullptr);
        if (e != nullptr && value != nullptr) {
            secret_value_unref(value);
            value = nullptr;
        }
    });
    if (err != nullptr) return from_gerror(err);
    if (value == nullptr) {
        HV_TRY(refuse_if_locked(*entry));
        return std::optional<std::string>();
    }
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
    before_call(Call::Write, entry->account);
    // The bytes as given: a token is stored unchanged, NUL bytes included.
    SecretValue* value = secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain");
    std::string label = fmt::format("Homvale ({})", entry->account);
    GError* err = nullptr;
    gboolean ok = FALSE;
    on_fresh_connection_if_lost(err, [&](GError*& e) {
        ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &e,
                                               "service", entry->service.c_str(), "account", entry->account.c_str(),
                                               nullptr);
    });
    secret_value_unref(value);
    if (err != nullptr) return from_gerror(err);
    if (!ok) return failure(KeychainFailure::Kind::PlatformFailure, "the item was not stored");
    return {};
}

Status keychain_delete(std::string_view account) {
    auto entry = keychain_entry(account);
    if (!entry) return std::move(entry).error();
    before_call(Call::Delete, entry->account);
    GError* err = nullptr;
    // FALSE without an error means nothing was removed: nothing was there, or only locked items.
    gboolean removed = FALSE;
    on_fresh_connection_if_lost(err, [&](GError*& e) {
        removed = secret_password_clear_sync(schema(), nullptr, &e, "service", entry->service.c_str(), "account",
                                             entry->account.c_str(), nullptr);
    });
    if (err != nullptr) return from_gerror(err);
    if (!removed) return refuse_if_locked(*entry);
    return {};
}

Status keychain_collection_present() {
    if (default_collection() == DefaultCollection::Missing)
        return failure(KeychainFailure::Kind::NoDefaultCollection, "no default collection");
    return {};
}

Result<std::optional<std::string>> keychain_read_known(std::string_view account) {
    auto token = keychain_read(account);
    if (token && !token->has_value()) HV_TRY(keychain_collection_present());
    return token;
}

void set_call_hook(CallHook hook) {
    std::lock_guard lock(call_hook_mutex());
    call_hook_slot() = std::move(hook);
}

}  // namespace homvale::keychain
