#pragma once
// The application's version text, a leaf that the shell and the HTTP client both read. Kept in
// a unit of its own so that a test build of the program can link a different version in its
// place (updates from one version to the next).

#include <string_view>

namespace homvale::version {

std::string_view version_text();

}  // namespace homvale::version
