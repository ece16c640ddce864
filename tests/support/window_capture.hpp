#pragma once
#include <sys/types.h>

#include <string>

namespace homvale::testing {

// The process's main window as the test display shows it, as PNG bytes. Throws when the window
// is not on the display or cannot be read.
std::string window_png(pid_t pid);

}  // namespace homvale::testing
