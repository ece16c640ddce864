#include "version/version.hpp"

namespace homvale::version {

// The CMake project's version, handed over by the build.
std::string_view version_text() { return HOMVALE_VERSION; }

}  // namespace homvale::version
