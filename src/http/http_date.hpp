#pragma once
// HTTP-date: the IMF-fixdate, obsolete RFC 850 and asctime forms, strictly (exact shapes and
// names, valid calendar date, true weekday, 1970 to 9999).

#include <cstdint>
#include <optional>
#include <string_view>

namespace homvale::http {

// Seconds since 1970-01-01 00:00:00 UTC, or none for anything that is not an HTTP-date.
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace homvale::http
