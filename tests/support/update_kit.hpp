#pragma once
// What updater tests need to publish an update: a throw-away minisign key pair made at test
// time (the private half never leaves the test's memory), signatures in the minisign file
// form, and ustar archives of an install tree.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace homvale::testing {

class TestSigner {
public:
    TestSigner();
    // The public-key file and its Base64 text (the configuration's `pubkey` form).
    std::string public_key_file() const;
    std::string public_key_base64() const;
    // The signature file of `data`; prehashed is minisign's default "ED" form.
    std::string sign(std::string_view data, bool prehashed = true,
                     const std::string& trusted_comment = "timestamp:1764590400\tfile:update.tar") const;

private:
    std::array<std::uint8_t, 8> key_id_{};
    std::array<std::uint8_t, 32> public_{};
    std::array<std::uint8_t, 64> secret_{};
};

struct TarMember {
    std::string path;
    std::string content;
    unsigned mode = 0644;
    char type = '0';  // '0' file, '5' folder, '2' link (refused by the installer)
};

std::string make_ustar(const std::vector<TarMember>& members);

std::string base64(std::string_view bytes);

}  // namespace homvale::testing
