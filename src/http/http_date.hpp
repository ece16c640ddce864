#pragma once
// HTTP-date: the IMF-fixdate, obsolete RFC 850 and asctime forms, strictly (exact shapes and
// names, valid calendar date, true weekday, 1970 to 9999).

#include <cstdint>
#include <optional>
#include <string_view>

namespace homvale::http {

// Seconds since 1970-01-01 00:00:00 UTC, or none for anything that is not an HTTP-date.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// A Retry-After value (a count of seconds or an HTTP-date) as the time it names, given the
// current time; none for anything else.
std::optional<std::int64_t> parse_retry_after(std::string_view value, std::int64_t now);

}  // namespace homvale::http
