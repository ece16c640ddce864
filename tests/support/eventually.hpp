#pragma once
// What a test of another process waits on: a condition asked again until it holds or the time
// is up.

#include <chrono>
#include <thread>

namespace homvale::testing {

// Whether `f()` held within `ms` milliseconds, asked every `every_ms` and once more at the end.
template <class F>
bool eventually(F f, int ms, int every_ms = 100) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
    }
    return f();
}

}  // namespace homvale::testing
