// Which failures of a step skip one item, which leave it to the next pass, which end the pass.
#include <gtest/gtest.h>

#include <cerrno>

#include "error/app_error.hpp"
#include "sync/execute.hpp"
#include "sync/local_tree.hpp"
#include "sync/stop.hpp"

namespace {

using homvale::AppError;
using homvale::sync::FailureScope;

// Dereferences status_to_error's result, so only codes that map to an error may be passed.
AppError status(std::uint16_t s) { return *homvale::error::status_to_error(s); }
// Builds a local OS error for a read of a fixed path, carrying the given errno.
AppError local(int err) { return homvale::sync::os_error("lecture de", "/tmp/x", err); }

// Item skips only the failing item. Race leaves it for the next pass, as for a path that vanished
// or is locked. Pass ends the whole pass, as for server errors, timeouts, rate limits,
// authentication, network or database failures, a full, over-quota, read-only or failing disk, and
// a stopped program.
TEST(sync_failure_scope, table) {
    struct Case {
        const char* name;
        AppError error;
        FailureScope want;
    } cases[] = {
        {"403", status(403), FailureScope::Item},
        {"405", status(405), FailureScope::Item},
        {"409", status(409), FailureScope::Item},
        {"413", status(413), FailureScope::Item},
        {"415", status(415), FailureScope::Item},
        {"404", status(404), FailureScope::Race},
        {"412", status(412), FailureScope::Race},
        {"423", status(423), FailureScope::Race},
        {"410", status(410), FailureScope::Race},
        {"408", status(408), FailureScope::Pass},
        {"429", status(429), FailureScope::Pass},
        {"401", status(401), FailureScope::Pass},
        {"407", status(407), FailureScope::Pass},
        {"500", status(500), FailureScope::Pass},
        {"503", status(503), FailureScope::Pass},
        {"507", status(507), FailureScope::Pass},
        {"network", homvale::error::network_error("coupé"), FailureScope::Pass},
        {"database", AppError::state("disk I/O error"), FailureScope::Pass},
        {"unreadable", local(EACCES), FailureScope::Item},
        {"name too long", local(ENAMETOOLONG), FailureScope::Item},
        {"bad name", local(EILSEQ), FailureScope::Item},
        {"vanished", local(ENOENT), FailureScope::Race},
        {"disk full", local(ENOSPC), FailureScope::Pass},
        {"quota", local(EDQUOT), FailureScope::Pass},
        {"read-only disk", local(EROFS), FailureScope::Pass},
        {"i/o error", local(EIO), FailureScope::Pass},
        {"program ends", homvale::sync::pass_stopped_error(), FailureScope::Pass},
    };
    // The case name is streamed with each check so a failing row is identified in the output.
    for (const auto& c : cases) EXPECT_EQ(homvale::sync::failure_scope(c.error), c.want) << c.name;
}

// An error made from a status equals the one built by name, yet keeps the status it came from. 412
// shares already_exists's message, and a local error keeps its errno, so scope decisions can read
// either origin without breaking equality.
TEST(sync_failure_scope, origin_is_not_part_of_the_error) {
    EXPECT_EQ(status(403), AppError::read_only());
    EXPECT_EQ(status(403).http_status(), 403);
    EXPECT_EQ(status(412).message(), AppError::already_exists().message());
    EXPECT_EQ(local(EACCES).os_errno(), EACCES);
}

}  // namespace
