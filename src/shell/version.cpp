#include "shell/version.hpp"

namespace homvale::shell {

// The CMake project's version, handed over by the build.
std::string_view version_text() { return HOMVALE_VERSION; }

}  // namespace homvale::shell
