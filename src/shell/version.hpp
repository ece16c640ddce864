#pragma once
// The application's version text. Kept in a unit of its own so that a test build of the
// program can link a different version in its place (updates from one version to the next).

#include <string_view>

namespace homvale::shell {

std::string_view version_text();

}  // namespace homvale::shell
