// The strict HTTP-date reader.
#include <gtest/gtest.h>

#include "http/http_date.hpp"

namespace {

using homvale::http::parse_http_date;

// Each accepted form gives seconds since the epoch: 784111777 for 06 Nov 1994 08:49:37 in all
// three forms, 0 at the epoch, 253402300799 at the last second of 9999. The reader is strict: the
// weekday must match the date, names are case-sensitive, days take two characters (asctime also
// takes a space-padded day), 29 Feb needs a leap year, times stop at 23:59:59, and dates before
// 1970 or trailing text are refused.
TEST(HttpDate, ReadsTheThreeFormsAndRefusesEverythingElse) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> want;
    };
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Sun Nov 06 08:49:37 1994", 784111777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
        {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
        {"Tuesday, 01-Jan-69 00:00:00 GMT", 3124224000},  // two-digit years below 70 are 20xx
        {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
        // wrong weekday, out-of-range values, wrong shapes or case
        {"Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Wed, 31 Dec 1969 23:59:59 GMT", std::nullopt},
        {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
        {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"1994-11-06T08:49:37Z", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
        {"Fri, 29 Feb 2023 12:00:00 GMT", std::nullopt},
        {"Mon, 31 Apr 2023 12:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
        {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Xyz 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},     // short weekday in the RFC 850 form
        {"Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
        {"Sun Nov 6 08:49:37 1994", std::nullopt},
        {"Sun, 06 Nov 1994 08:4a:37 GMT", std::nullopt},
        {"Sun, 06 Nov 199\xC3\xA9 08:49:37 GMT", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_http_date(c.text), c.want) << c.text;
}

// Retry-After takes whole seconds, trimmed of spaces and added to now (120 gives now + 120), or an
// HTTP-date taken as absolute; a sign, a fraction or a word is refused.
TEST(HttpDate, RetryAfterIsSecondsOrADate) {
    using homvale::http::parse_retry_after;
    const std::int64_t now = 1'700'000'000;
    struct Case {
        const char* text;
        std::optional<std::int64_t> want;
    } cases[] = {
        {"120", now + 120},
        {" 0 ", now},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"", std::nullopt},
        {"-5", std::nullopt},
        {"1.5", std::nullopt},
        {"bientôt", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_retry_after(c.text, now), c.want) << c.text;
    // An absurd count stays a finite time far ahead.
    EXPECT_GT(*parse_retry_after("99999999999999999999999", now), now + 3600);
}

}  // namespace
