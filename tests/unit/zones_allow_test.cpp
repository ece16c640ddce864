/*
 * Checks how an Allow header becomes a server-writability probe and how that probe combines with
 * two path lists into zone rows serialised as JSON. probe_from_allow looks for a PUT token,
 * zone_row lets the lists override the probe's answer while still reporting it, and zones_json
 * writes rows in order with fixed keys.
 */
#include <gtest/gtest.h>

#include "cloud/zones.hpp"

using namespace homvale::cloud;

TEST(ZonesAllow, PutPieceDecidesServerWritability) {
    struct Case {
        std::optional<std::string> header;
        bool writable;
        std::optional<std::string> allow;
    };
    // PUT must be a whole comma-separated token, matched case-insensitively after trimming spaces
    // and tabs; an absent header counts as writable, and a header with non-ASCII or control bytes
    // is still scanned but its text is not kept.
    const Case cases[] = {
        {"OPTIONS, PROPFIND, GET, HEAD", false, "OPTIONS, PROPFIND, GET, HEAD"},
        {"GET,put", true, "GET,put"},
        {"GET, \t Put \t", true, "GET, \t Put \t"},
        {"PUTS, GET", false, "PUTS, GET"},
        {"P UT", false, "P UT"},
        {"", false, ""},
        {",,", false, ",,"},
        {std::nullopt, true, std::nullopt},
        {"GET, PUT, caf\xC3\xA9", true, std::nullopt},
        {"GET\x01, PUT", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header.value_or("(none)"));
        std::optional<std::string_view> h;
        if (c.header) h = *c.header;
        auto p = probe_from_allow(h);
        EXPECT_EQ(p.server_writable, c.writable);
        EXPECT_EQ(p.allow, c.allow);
    }
}

TEST(ZonesAllow, OverridesDecideTheRow) {
    const std::vector<std::string> fw{"/A", "/C", "/Trail/"}, fr{"/B", "/C"};
    struct Case {
        const char* path;
        bool server;
        bool writable;
        bool forced;
    };
    // Lists match exact paths, so "/Trail/" does not cover "/Trail"; "/C", in both lists, ends
    // read-only, and in each case serverWritable echoes the probe.
    const Case cases[] = {
        {"/X", true, true, false},  {"/X", false, false, false}, {"/A", false, true, true},
        {"/B", true, false, true},  {"/C", true, false, true},   {"/Trail", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto row = zone_row(c.path, "n", ZoneProbe{c.server, std::nullopt}, fw, fr);
        EXPECT_EQ(row.writable, c.writable);
        EXPECT_EQ(row.serverWritable, c.server);
        EXPECT_EQ(row.forced, c.forced);
    }
    EXPECT_EQ(zones_json({}), "[]");
    // A default ZoneProbe serialises as server-writable with a null allow.
    EXPECT_EQ(zones_json({zone_row("/Docs", "Docs", ZoneProbe{false, "GET"}, {}, {}),
                          zone_row("/.cache", ".cache", ZoneProbe{}, {}, {})}),
              R"([{"path":"/Docs","name":"Docs","writable":false,"serverWritable":false,"forced":false,"allow":"GET"},)"
              R"({"path":"/.cache","name":".cache","writable":true,"serverWritable":true,"forced":false,"allow":null}])");
}
