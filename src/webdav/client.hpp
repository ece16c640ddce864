#pragma once
// One space's WebDAV connection. Copies share the HTTP client (and its connection cache).

#include <memory>
#include <string>

#include "error/result.hpp"

namespace homvale::http {
class HttpClient;
}

namespace homvale::webdav {

struct WebDavClient {
    std::shared_ptr<http::HttpClient> http;
    std::string base_url;  // without trailing "/"
    std::string username;
    std::string token;     // the Basic-auth password; never logged
};

// Builds the client with the program's HTTP settings; sends nothing.
Result<WebDavClient> webdav_client_new(std::string base_url, std::string username, std::string token);

}  // namespace homvale::webdav
