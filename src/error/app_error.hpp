#pragma once
// The closed set of failure kinds every operation reports, with their wire codes and the
// French texts the user sees.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace homvale::error {

enum class ErrorKind : std::uint8_t {
    Unauthorized,
    ReadOnly,
    NotFound,
    AlreadyExists,
    MissingParent,
    Locked,
    QuotaExceeded,
    Http,
    Network,
    Protocol,
    NotConnected,
    Keychain,
    State,
    WrongOwner,
    Other,
};

inline constexpr int kErrorKindCount = 15;

class AppError {
public:
    static AppError unauthorized() { return AppError(ErrorKind::Unauthorized); }
    static AppError read_only() { return AppError(ErrorKind::ReadOnly); }
    static AppError not_found() { return AppError(ErrorKind::NotFound); }
    static AppError already_exists() { return AppError(ErrorKind::AlreadyExists); }
    static AppError missing_parent() { return AppError(ErrorKind::MissingParent); }
    static AppError locked() { return AppError(ErrorKind::Locked); }
    static AppError quota_exceeded() { return AppError(ErrorKind::QuotaExceeded); }
    static AppError http(std::uint16_t status) { return AppError(ErrorKind::Http, status); }
    static AppError network(std::string text) { return AppError(ErrorKind::Network, std::move(text)); }
    static AppError protocol(std::string text) { return AppError(ErrorKind::Protocol, std::move(text)); }
    static AppError not_connected() { return AppError(ErrorKind::NotConnected); }
    static AppError keychain(std::string text) { return AppError(ErrorKind::Keychain, std::move(text)); }
    static AppError state(std::string text) { return AppError(ErrorKind::State, std::move(text)); }
    static AppError wrong_owner(std::string text) { return AppError(ErrorKind::WrongOwner, std::move(text)); }
    static AppError other(std::string text) { return AppError(ErrorKind::Other, std::move(text)); }

    ErrorKind kind() const { return kind_; }
    // The HTTP status of an `Http` error, 0 for every other kind.
    std::uint16_t status() const { return status_; }
    // The carried text of Network, Protocol, Keychain, State, WrongOwner and Other; empty otherwise.
    const std::string& text() const { return text_; }

    // The snake-case wire code.
    std::string_view code() const;
    // Where the error came from, for callers that tell one failure from another; neither part
    // of the error's identity (==), nor of its code or texts. The HTTP status of the reply the
    // error was mapped from (0 when none), and the system error number of a local failure.
    std::uint16_t http_status() const { return http_status_; }
    int os_errno() const { return os_errno_; }
    AppError&& with_http_status(std::uint16_t s) && {
        http_status_ = s;
        return std::move(*this);
    }
    // When the server asked for no request before a time (Retry-After of a 429 or 503): that
    // time in Unix seconds.
    std::optional<std::int64_t> retry_at() const { return retry_at_; }
    AppError&& with_retry_at(std::int64_t at) && {
        retry_at_ = at;
        return std::move(*this);
    }
    AppError&& with_os_errno(int e) && {
        os_errno_ = e;
        return std::move(*this);
    }

    // The French display text (same as error_message).
    std::string message() const;
    // Developer's form: variant name and payload, e.g. Http(404) or Other("x").
    std::string debug() const;

    bool operator==(const AppError& o) const { return kind_ == o.kind_ && status_ == o.status_ && text_ == o.text_; }

private:
    explicit AppError(ErrorKind k) : kind_(k) {}
    AppError(ErrorKind k, std::uint16_t s) : kind_(k), status_(s) {}
    AppError(ErrorKind k, std::string t) : kind_(k), text_(std::move(t)) {}

    ErrorKind kind_;
    std::uint16_t status_ = 0;
    std::string text_;
    std::uint16_t http_status_ = 0;
    std::optional<std::int64_t> retry_at_;
    int os_errno_ = 0;
};

std::string_view error_code(ErrorKind kind);
std::string_view error_kind_name(ErrorKind kind);

// None for 100..299, else the kind of the status map.
std::optional<AppError> status_to_error(std::uint16_t status);

std::string error_message(const AppError& error);

// {"code": ..., "message": ...}, in that order and nothing else.
nlohmann::ordered_json error_to_ipc(AppError error);

// A transport failure of the HTTP client; `description` is the client's one-line text.
AppError network_error(std::string description);

// A failure of the keychain access layer, described the way the layer words it; a keychain
// that is locked or out of reach is said in French, with what the user can do about it.
struct KeychainFailure {
    enum class Kind {
        PlatformFailure,   // detail = platform message
        NoStorageAccess,   // no keychain answers; detail = platform message (not shown)
        Locked,            // the keychain is locked and was not unlocked
        NoDefaultCollection,  // no default collection, and none could be made
        NoEntry,
        BadEncoding,
        TooLong,           // attribute, limit
        Invalid,           // attribute, detail = reason
        Ambiguous,         // count, detail = list
    };
    Kind kind = Kind::PlatformFailure;
    std::string detail;
    std::string attribute;
    std::uint32_t number = 0;

    std::string description() const;
};

AppError keychain_error(const KeychainFailure& failure);

// SQLite's own message for `rc`, or the description of the result code when it gave none.
AppError database_error(int sqlite_rc, const char* sqlite_message);
// A misuse the database layer itself detects.
AppError database_error(std::string description);

}  // namespace homvale::error

namespace homvale {
using error::AppError;
using error::ErrorKind;
}  // namespace homvale
