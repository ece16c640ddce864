#pragma once
// The program started the way a launcher starts it, its main window watched on the X display
// from the first moment: when it is mapped, and what it shows until the page's card is on
// screen. Run with HOME, the session bus and DISPLAY of the test.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace homvale::testing {

// What the window shows, read off a few of its pixels.
enum class Look {
    Undrawn,  // neither the page's colours nor a light fill (nothing drawn yet)
    Light,    // a light fill at the corners: the toolkit's or the engine's default background
    Dark,     // the page's background colour, no card yet
    Card,     // the page's background and the bright marks of its card
};
const char* look_name(Look look);

struct LaunchTimeline {
    double shown = -1;    // seconds from launch to the window's mapping; -1: never
    double painted = -1;  // seconds from launch to the card on screen; -1: never
    std::vector<Look> looks;  // what the window showed from its mapping on, each change once
    pid_t pid = -1;
    std::string ended;  // how the program ended by itself during the watch, and its output
    std::string describe() const;
};

struct LaunchWatch {
    std::filesystem::path binary;  // empty: the program of the build
    std::chrono::seconds limit{40};
    // When set, the watch also ends that long after the window is mapped.
    std::chrono::milliseconds after_shown{0};
    // Called over and over, about every millisecond, until the window is mapped.
    std::function<void(pid_t program)> until_shown;
    // Called once the card is on screen (or the limit is reached), the program still running.
    std::function<void(pid_t program)> at_end;
};

// Starts the program, watches it, then ends it (SIGTERM, then SIGKILL).
LaunchTimeline watch_launch(const LaunchWatch& watch = {});

// A virtual display of its own (1600 x 1000) for the life of the object, as DISPLAY: the
// pixels read off the window are its own, never those of another test's window above it.
class PrivateDisplay {
public:
    PrivateDisplay();
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

private:
    pid_t pid_ = -1;
    std::string saved_;
    bool had_ = false;
};

// The direct children of a process whose command name starts with `prefix`.
std::vector<pid_t> children_named(pid_t parent, const std::string& prefix);

}  // namespace homvale::testing
