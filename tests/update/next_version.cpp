// The version of the test build "homvale-desktop-next": the same program one version later,
// which the updater's end-to-end test publishes as the update.
#include "version/version.hpp"

namespace homvale::version {

std::string_view version_text() { return "0.3.1"; }

}  // namespace homvale::version
