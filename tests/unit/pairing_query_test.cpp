/*
 * Tests the pairing helpers. parse_query splits and percent-decodes a query into a map.
 * device_page_url builds the device page address from a base, a port, a state and a name.
 * draw_pairing_state draws random lower-hex states. pairing_reply_page wraps a message in a small
 * HTML page with one content-type header.
 */
#include <gtest/gtest.h>

#include <set>

#include "auth/pairing.hpp"

using namespace homvale::auth;

TEST(PairingQuery, SplitsDecodesAndKeepsLastValue) {
    using Map = std::map<std::string, std::string>;
    // Parts without '=' and empty parts are dropped, and a later key overwrites an earlier one.
    // '+' becomes a space only in values, bad or cut escapes stay literal, invalid UTF-8 becomes
    // the replacement character, and only the first '=' splits a part.
    const std::pair<std::string, Map> cases[] = {
        {"", {}},
        {"token", {}},
        {"a=1&&b=2&c", {{"a", "1"}, {"b", "2"}}},
        {"k+y=a+b%2Bc", {{"k+y", "a b+c"}}},
        {"%41=%zz&%41=x%", {{"A", "x%"}}},
        {"v=%41%zz", {{"v", "A%zz"}}},
        {"e=%C3%A9&bad=%C3%28&cut=%E2%82", {{"e", "é"}, {"bad", "\xEF\xBF\xBD("}, {"cut", "\xEF\xBF\xBD"}}},
        {"x==1", {{"x", "=1"}}},
        {"=v", {{"", "v"}}},
    };
    for (const auto& [query, expected] : cases) EXPECT_EQ(parse_query(query), expected) << query;
}

TEST(PairingQuery, DevicePageAddressEncodesStateAndName) {
    // Trailing slashes of the base are trimmed before /fr/device. In the name, a space becomes %20
    // and even '-' is escaped, while this all-alphanumeric state passes unchanged.
    EXPECT_EQ(device_page_url("https://app.example//", 41234, "ab12", "Poste de travail"),
              "https://app.example/fr/device?port=41234&state=ab12&name=Poste%20de%20travail");
    EXPECT_EQ(device_page_url("https://app.example", 1, "s", "Café-1"),
              "https://app.example/fr/device?port=1&state=s&name=Caf%C3%A9%2D1");
}

TEST(PairingQuery, StateIsFreshLowerHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        auto s = draw_pairing_state();
        ASSERT_TRUE(s.ok());
        // 64 lower-hex characters, i.e. 32 random bytes; eight draws must all differ.
        ASSERT_EQ(s->size(), 64u);
        EXPECT_EQ(s->find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(*s);
    }
    EXPECT_EQ(seen.size(), 8u);
}

TEST(PairingQuery, ReplyPageAroundTheMessage) {
    auto page = pairing_reply_page(400, "Réponse incomplète.");
    EXPECT_EQ(page.status, 400);
    ASSERT_EQ(page.headers.size(), 1u);
    EXPECT_EQ(page.headers[0].first, "Content-Type");
    EXPECT_EQ(page.headers[0].second, "text/html; charset=utf-8");
    // Only the page's opening, one style rule and the closing card are pinned; the message sits in
    // a paragraph inside the card.
    EXPECT_EQ(page.body.rfind("<!doctype html><meta charset=\"utf-8\"><title>Homvale</title>\n<style>\n", 0), 0u);
    EXPECT_NE(page.body.find("background:#0f2137;color:#eef2f8;font:16px/1.5 Montserrat,system-ui,sans-serif}"),
              std::string::npos);
    const std::string tail = "<div class=\"card\"><div class=\"mark\">B</div><p>Réponse incomplète.</p></div>";
    ASSERT_GE(page.body.size(), tail.size());
    EXPECT_EQ(page.body.substr(page.body.size() - tail.size()), tail);
}
