#include "shell/version.hpp"

#include "shell/config.hpp"

namespace homvale::shell {

std::string_view version_text() { return kVersion; }

}  // namespace homvale::shell
