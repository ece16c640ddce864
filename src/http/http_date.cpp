/*
 * Parses the three HTTP-date forms into seconds since 1970 UTC. parse_http_date tries each form
 * parser in turn on one Parts record, and the first whose exact shape matches fills it. The
 * calendar ranges, the month's real length and the named weekday are then checked before
 * days_from_civil turns the date into a day count. parse_retry_after takes a seconds count, added
 * to the given now, or falls back to a date.
 */
#include "http/http_date.hpp"

#include <array>

namespace homvale::http {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A form parser fills these, checking only shapes and digits; ranges are checked later in
// parse_http_date.
struct Parts {
    int weekday = -1;  // 0 = Monday
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Accepts ASCII digits only, at least one; callers pass slices of at most four characters, so the
// value cannot overflow.
bool digits(std::string_view s, int& out) {
    if (s.empty()) return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

// Returns 1 for Jan through 12 for Dec and 0 for any other text; case must match.
int month_of(std::string_view s) {
    for (std::size_t i = 0; i < kMonths.size(); ++i)
        if (kMonths[i] == s) return static_cast<int>(i) + 1;
    return 0;
}

template <std::size_t N>
int index_of(const std::array<std::string_view, N>& names, std::string_view s) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == s) return static_cast<int>(i);
    return -1;
}

// "hh:mm:ss"
bool time_of(std::string_view s, Parts& p) {
    return s.size() == 8 && s[2] == ':' && s[5] == ':' && digits(s.substr(0, 2), p.hour) &&
           digits(s.substr(3, 2), p.minute) && digits(s.substr(6, 2), p.second);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool imf_fixdate(std::string_view s, Parts& p) {
    if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
        s.substr(25) != " GMT")
        return false;
    p.weekday = index_of(kDays, s.substr(0, 3));
    p.month = month_of(s.substr(8, 3));
    return p.weekday >= 0 && p.month > 0 && digits(s.substr(5, 2), p.day) && digits(s.substr(12, 4), p.year) &&
           time_of(s.substr(17, 8), p);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
bool rfc850(std::string_view s, Parts& p) {
    std::size_t comma = s.find(", ");
    if (comma == std::string_view::npos) return false;
    p.weekday = index_of(kLongDays, s.substr(0, comma));
    std::string_view r = s.substr(comma + 2);
    if (p.weekday < 0 || r.size() != 22 || r[2] != '-' || r[6] != '-' || r[9] != ' ' || r.substr(18) != " GMT")
        return false;
    p.month = month_of(r.substr(3, 3));
    int yy = 0;
    if (p.month == 0 || !digits(r.substr(0, 2), p.day) || !digits(r.substr(7, 2), yy) || !time_of(r.substr(10, 8), p))
        return false;
    // Two-digit years: 94 becomes 1994 and 69 becomes 2069.
    p.year = yy < 70 ? 2000 + yy : 1900 + yy;
    return true;
}

// "Sun Nov  6 08:49:37 1994"
bool asctime_form(std::string_view s, Parts& p) {
    if (s.size() != 24 || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[19] != ' ') return false;
    p.weekday = index_of(kDays, s.substr(0, 3));
    p.month = month_of(s.substr(4, 3));
    std::string_view day = s.substr(8, 2);
    // Single-digit days are space-padded: " 6" becomes "6".
    if (day[0] == ' ') day.remove_prefix(1);
    return p.weekday >= 0 && p.month > 0 && digits(day, p.day) && time_of(s.substr(11, 8), p) &&
           digits(s.substr(20, 4), p.year);
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in(int y, int m) {
    static constexpr int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Only reached with m in 1..12, because the month checks come first in the calling condition;
    // February has 28 days in 1900 and 29 in 2000.
    return m == 2 && leap(y) ? 29 : kLen[m - 1];
}

// Days from 1970-01-01 to y-m-d (proleptic Gregorian).
std::int64_t days_from_civil(int y, int m, int d) {
    // January and February count as the last months of the year before, so a leap day ends its
    // year.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // Day within the March-based year: March 1 gives 0 and January 1 gives 306.
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<std::int64_t> parse_http_date(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) > 0x7F) return std::nullopt;
    Parts p;
    // A failed parser may have written some fields, so Parts is reset before each next form.
    if (!imf_fixdate(s, p) && !(p = Parts{}, rfc850(s, p)) && !(p = Parts{}, asctime_form(s, p))) return std::nullopt;
    if (p.year < 1970 || p.year > 9999 || p.month < 1 || p.month > 12 || p.day < 1 ||
        p.day > days_in(p.year, p.month) || p.hour > 23 || p.minute > 59 || p.second > 59)
        return std::nullopt;
    const std::int64_t days = days_from_civil(p.year, p.month, p.day);
    // 1970-01-01 was a Thursday (index 3 from Monday).
    if (static_cast<int>(((days % 7) + 7 + 3) % 7) != p.weekday) return std::nullopt;
    return days * 86400 + p.hour * 3600 + p.minute * 60 + p.second;
}

std::optional<std::int64_t> parse_retry_after(std::string_view v, std::int64_t now) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (v.empty()) return std::nullopt;
    // Digits only, after trimming spaces and tabs: "120" with now 1000 gives 1120.
    if (v.find_first_not_of("0123456789") == std::string_view::npos) {
        std::int64_t secs = 0;
        for (char c : v) {
            secs = secs * 10 + (c - '0');
            // Stopping once past the bound keeps a long digit string from overflowing; the result
            // is then that partial count, not the full number.
            if (secs > 366LL * 24 * 3600) break;  // far beyond any cap a caller applies
        }
        return now + secs;
    }
    return parse_http_date(v);
}

}  // namespace homvale::http
