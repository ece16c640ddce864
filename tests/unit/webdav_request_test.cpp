// Building WebDAV requests: addresses, segment encoding, authentication.
#include <gtest/gtest.h>

#include "webdav/client.hpp"

namespace {

using homvale::webdav::webdav_client_new;
using homvale::webdav::webdav_request;
using homvale::webdav::webdav_url;

TEST(WebdavRequest, EncodesPathsSegmentBySegment) {
    auto c = webdav_client_new("https://drive.example/dav//", "marie", "t");
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->base_url, "https://drive.example/dav");
    struct Case {
        const char* path;
        const char* appended;
    };
    // Paths are encoded per segment: empty and "/" both give "/", a leading slash is added when
    // missing, empty segments and a trailing slash survive, and space, "%", "?", "#", controls and
    // brackets are escaped while the last case's punctuation stays literal.
    const Case cases[] = {
        {"/", "/"},
        {"", "/"},
        {"Documents", "/Documents"},
        {"/a//b/", "/a//b/"},
        {"/Mes factures/été.pdf", "/Mes%20factures/%C3%A9t%C3%A9.pdf"},
        {"/50% off?#1", "/50%25%20off%3F%231"},
        {"/C'est (1)+2;x=y", "/C'est%20(1)+2;x=y"},
        {"/[a]{b}|c\\d^e`f\"g<h>", "/%5Ba%5D%7Bb%7D%7Cc%5Cd%5Ee%60f%22g%3Ch%3E"},
        {"/tab\there\x7f", "/tab%09here%7F"},
        {"/!$&'*,:=@~-._", "/!$&'*,:=@~-._"},
    };
    for (const auto& k : cases) EXPECT_EQ(webdav_url(*c, k.path), c->base_url + k.appended) << k.path;
}

TEST(WebdavRequest, AuthenticatesWithBasicAndAnEmptyTokenStillSendsTheColon) {
    for (auto [token, want] : {std::pair{"jeton", "Basic bWFyaWU6amV0b24="}, std::pair{"", "Basic bWFyaWU6"}}) {
        auto c = webdav_client_new("http://127.0.0.1:1", "marie", token);
        ASSERT_TRUE(c.ok());
        auto r = webdav_request(*c, "GET", "/x");
        // A GET with no body gets exactly one header; with the empty token the expected Basic
        // value still encodes the user and the colon.
        ASSERT_EQ(r.headers.size(), 1u);
        EXPECT_EQ(r.headers[0].name, "Authorization");
        EXPECT_EQ(r.headers[0].value, want);
        EXPECT_TRUE(r.headers[0].sensitive);
    }
}

}  // namespace
