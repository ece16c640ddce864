#pragma once
// The service addresses (the web application's and the drive's) come from the service itself
// or from the settings file. They are used only as plain http or https addresses without user
// information, so a tampered value cannot send the token elsewhere or smuggle credentials, and
// only as scheme, host, optional port and path: no query, no fragment.

#include <string_view>

#include "error/result.hpp"

namespace homvale::cloud {

enum class AddressRole { App, Drive };

// Other with a clear French text; the address itself is not repeated (it may hold a secret).
Status check_service_address(std::string_view url, AddressRole role);

}  // namespace homvale::cloud
