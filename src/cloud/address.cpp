#include "cloud/address.hpp"

#include <curl/curl.h>

#include <memory>
#include <string>

namespace homvale::cloud {

namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

bool has_part(CURLU* u, CURLUPart part) {
    char* value = nullptr;
    CURLUcode rc = curl_url_get(u, part, &value, 0);
    bool present = rc == CURLUE_OK && value != nullptr;
    curl_free(value);
    return present;
}

bool acceptable(std::string_view url) {
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7F) return false;
        // Remote paths are appended to the address: after a query or a fragment they would be
        // dropped from the request, which would then act on the address's own folder.
        if (c == '?' || c == '#') return false;
    }
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return false;
    std::string text(url);
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
    char* scheme = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) return false;
    std::string s(scheme);
    curl_free(scheme);
    if (s != "http" && s != "https") return false;
    // "user@" or "user:pass@" alike; an empty user ("@host") counts too.
    if (has_part(u.get(), CURLUPART_USER) || has_part(u.get(), CURLUPART_PASSWORD)) return false;
    auto sep = url.find("://");
    if (sep == std::string_view::npos || url.substr(sep + 3).empty() || url[sep + 3] == '/') return false;
    auto authority_end = url.find_first_of("/?#", sep + 3);
    if (url.substr(0, authority_end).find('@') != std::string_view::npos) return false;
    return has_part(u.get(), CURLUPART_HOST);
}

}  // namespace

Status check_service_address(std::string_view url, AddressRole role) {
    if (acceptable(url)) return {};
    if (role == AddressRole::App) {
        return AppError::other(
            "Adresse du service invalide : une adresse http ou https sans identifiants est attendue.");
    }
    return AppError::other("Adresse du drive invalide : une adresse http ou https sans identifiants est attendue.");
}

}  // namespace homvale::cloud
