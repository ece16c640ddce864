#pragma once
// Sees every fsync the test program makes (the code under test is linked into it): while a
// watcher is set, it is called with the descriptor just before the real call. A test that links
// this gets the program's own fsync in place of the C library's.

#include <functional>

namespace homvale::testing {

// Set a watcher, or clear it with an empty function.
void watch_fsync(std::function<void(int fd)> watcher);

}  // namespace homvale::testing
