// Proves the WebDAV drive fixture: a PUT then a PROPFIND through plain libcurl.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include "support/temp_dir.hpp"
#include "support/webdav_server.hpp"

namespace {

struct Reply {
    long status = 0;
    std::string body;
};

// libcurl write callback: appends the s*n bytes to the std::string given through CURLOPT_WRITEDATA
// and returns that same count, since any other count makes curl abort the transfer.
size_t collect(char* p, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, s * n);
    return s * n;
}

// Each call uses a fresh easy handle and blocks until the reply is in; a transport failure only
// marks the test failed, and the Reply is still returned.
Reply request(const std::string& method, const std::string& url, const std::string& body,
              const std::vector<std::string>& headers, bool auth = true) {
    CURL* c = curl_easy_init();
    Reply r;
    curl_slist* h = nullptr;
    for (const auto& x : headers) h = curl_slist_append(h, x.c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (auth) {
        curl_easy_setopt(c, CURLOPT_USERNAME, homvale::testing::WebDavServer::kUser);
        curl_easy_setopt(c, CURLOPT_PASSWORD, homvale::testing::WebDavServer::kPassword);
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    // PUT always gets an explicit body, even of length 0; other methods send one only when it is
    // non-empty, so the PROPFINDs below go without one.
    if (!body.empty() || method == "PUT") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    EXPECT_EQ(curl_easy_perform(c), CURLE_OK);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(h);
    curl_easy_cleanup(c);
    return r;
}

}  // namespace

TEST(WebDavFixture, PutThenPropfindSeesTheFile) {
    homvale::testing::WebDavServer dav;
    // The path is percent-encoded UTF-8; the check on disk proves the server decoded it to "note
    // é.txt".
    auto put = request("PUT", dav.url() + "/note%20%C3%A9.txt", "bonjour", {"Content-Type: text/plain"});
    EXPECT_EQ(put.status, 201);
    EXPECT_EQ(homvale::testing::read_file(dav.root() / "note é.txt"), "bonjour");

    auto list = request("PROPFIND", dav.url() + "/", "", {"Depth: 1"});
    EXPECT_EQ(list.status, 207);
    // The href is searched in lowercase hex, as the server writes it in the listing.
    EXPECT_NE(list.body.find("note%20%c3%a9.txt"), std::string::npos) << list.body;

    // The same listing without credentials must be refused.
    EXPECT_EQ(request("PROPFIND", dav.url() + "/", "", {"Depth: 1"}, false).status, 401);
}
