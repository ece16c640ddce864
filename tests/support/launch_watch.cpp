/*
 * Starts the desktop program with posix_spawn, its output appended to a log under HOME, and
 * watches the X display from before the spawn. It waits on the root window's map events for a
 * window whose _NET_WM_PID is the child and whose title is "Homvale". From then on it samples that
 * window's pixels every few milliseconds and classifies them with look_of, until the card shows,
 * the time limit passes or the program exits. The LaunchTimeline keeps the times from spawn, each
 * change of look and, on an early exit, the log. PrivateDisplay runs an Xvfb and points DISPLAY at
 * it for its lifetime.
 */
#include "support/launch_watch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Last: Xlib's macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace homvale::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The PID property is read as one 32-bit item, which Xlib hands back in an unsigned long. The
// window also has to carry the exact title, so other windows of the same process are passed over.
bool is_program_window(Display* dpy, Window w, pid_t pid) {
    Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    bool ours = XGetWindowProperty(dpy, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                                   &data) == Success &&
                data && count == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
    if (data) XFree(data);
    if (!ours) return false;
    XTextProperty p{};
    std::string title;
    if (XGetWMName(dpy, w, &p) && p.value) title.assign(reinterpret_cast<char*>(p.value), p.nitems);
    if (p.value) XFree(p.value);
    return title == "Homvale";
}

struct Rgb {
    int r, g, b;
};

// Takes red from bits 16 to 23, as on the 24-bit Xvfb screen: 0x3050A0 gives r 0x30, g 0x50, b
// 0xA0.
Rgb rgb_of(unsigned long pixel) {
    return {static_cast<int>((pixel >> 16) & 0xff), static_cast<int>((pixel >> 8) & 0xff),
            static_cast<int>(pixel & 0xff)};
}

// All three channels at least 0xb0: (0xC0, 0xC0, 0xC0) is light. (0x20, 0x30, 0x50) is slate, with
// blue 0x50 above red + 0x10 and nothing reaching 0x90.
bool light(Rgb c) { return std::min({c.r, c.g, c.b}) >= 0xb0; }
// The page's slate blues: blue well above red, nothing bright.
bool slate(Rgb c) { return c.b >= 0x30 && c.b > c.r + 0x10 && std::max({c.r, c.g, c.b}) < 0x90; }

// The order of tests matters: a window under 64 px or not viewable is Undrawn, and one light
// corner gives Light whatever the others show. Otherwise all four corners, 6 px in from each edge,
// must be slate. Then a centred area of at most 400 x 420 px needs 20 or more pixels with every
// channel at least 0xd0 to count as Card.
Look look_of(Display* dpy, Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable || a.width < 64 || a.height < 64)
        return Look::Undrawn;
    int corners = 0, light_corners = 0;
    for (auto [x, y] : {std::pair{6, 6}, {a.width - 7, 6}, {6, a.height - 7}, {a.width - 7, a.height - 7}}) {
        XImage* px = XGetImage(dpy, w, x, y, 1, 1, AllPlanes, ZPixmap);
        if (!px) return Look::Undrawn;
        Rgb c = rgb_of(XGetPixel(px, 0, 0));
        XDestroyImage(px);
        corners += slate(c);
        light_corners += light(c);
    }
    if (light_corners) return Look::Light;
    if (corners < 4) return Look::Undrawn;
    // The card sits in the middle: its mark's drawing and its text are near white.
    const int cw = std::min(400, a.width), ch = std::min(420, a.height);
    XImage* mid = XGetImage(dpy, w, (a.width - cw) / 2, (a.height - ch) / 2, cw, ch, AllPlanes, ZPixmap);
    if (!mid) return Look::Undrawn;
    int bright = 0;
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
            Rgb c = rgb_of(XGetPixel(mid, x, y));
            bright += std::min({c.r, c.g, c.b}) >= 0xd0;
        }
    XDestroyImage(mid);
    return bright >= 20 ? Look::Card : Look::Dark;
}

// Sends SIGTERM, then checks up to 100 times, 100 ms apart (about 10 s), whether the program has
// ended, before SIGKILL and a blocking wait. A pid of 0 or less means it has already been reaped,
// so nothing is signalled.
void end_program(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

const char* look_name(Look look) {
    switch (look) {
        case Look::Undrawn: return "undrawn";
        case Look::Light: return "light";
        case Look::Dark: return "dark";
        case Look::Card: return "card";
    }
    // Reached only for a value outside the four enumerators.
    return "?";
}

// A time that was never reached prints as -1.
std::string LaunchTimeline::describe() const {
    std::ostringstream s;
    s << "shown " << shown << " s, card " << painted << " s, looks:";
    for (Look l : looks) s << ' ' << look_name(l);
    if (!ended.empty()) s << "; the program ended by itself, " << ended;
    return s.str();
}

// Each thread's "children" file lists the children that thread started. A child's comm is its
// command name, which the kernel truncates to 15 bytes. An empty prefix matches every child, and a
// parent that is gone gives an empty list.
std::vector<pid_t> children_named(pid_t parent, const std::string& prefix) {
    // The kernel's lists of children, one per thread: quick enough to be read every millisecond.
    std::vector<pid_t> out;
    std::error_code ec;
    for (auto& task : fs::directory_iterator("/proc/" + std::to_string(parent) + "/task", ec)) {
        std::ifstream list(task.path() / "children");
        pid_t child = 0;
        while (list >> child) {
            std::ifstream in("/proc/" + std::to_string(child) + "/comm");
            std::string comm;
            std::getline(in, comm);
            if (comm.compare(0, prefix.size(), prefix) == 0) out.push_back(child);
        }
    }
    return out;
}

// Xvfb's -displayfd writes the number of the display it picked, then a newline, to the given
// descriptor. The write end has no close-on-exec, so it survives into Xvfb.
PrivateDisplay::PrivateDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent closes its write end first, so the read sees end of file once the child's copy
    // closes. A failed exec exits with 127 and leaves `number` empty.
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("Xvfb gave no display");
    }
    // The old DISPLAY, if any, is kept for the destructor to put back.
    if (const char* old = std::getenv("DISPLAY")) {
        saved_ = old;
        had_ = true;
    }
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
}

// DISPLAY is restored or unset before Xvfb is ended.
PrivateDisplay::~PrivateDisplay() {
    if (had_) ::setenv("DISPLAY", saved_.c_str(), 1);
    else ::unsetenv("DISPLAY");
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

// Every X error is ignored (the handler returns 0) rather than ending the process.
LaunchTimeline watch_launch(const LaunchWatch& watch) {
    // Windows of other tests' programs can vanish between an event and a query.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) throw std::runtime_error("no X display");
    Window root = DefaultRootWindow(dpy);
    XSelectInput(dpy, root, SubstructureNotifyMask);
    // Syncing before the spawn makes the root selection active, so the program's first map event
    // cannot be missed.
    XSync(dpy, False);

    const fs::path binary = watch.binary.empty() ? fs::path(HOMVALE_BINARY_DIR) / "homvale-desktop" : watch.binary;
    std::string path = binary.string();
    char* argv[] = {path.data(), nullptr};
    const char* home = std::getenv("HOME");
    const std::string log = std::string(home ? home : "/tmp") + "/launch-watch.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Output goes to the log with O_APPEND, and stderr shares stdout's descriptor.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    LaunchTimeline out;
    // t0 is taken just before the spawn, so the times include starting the process.
    const auto t0 = Clock::now();
    int rc = posix_spawn(&out.pid, path.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        XCloseDisplay(dpy);
        throw std::runtime_error("cannot start " + path);
    }

    auto deadline = t0 + watch.limit;
    Window win = 0;
    while (Clock::now() < deadline) {
        if (!win) {
            while (XPending(dpy)) {
                XEvent ev;
                XNextEvent(dpy, &ev);
                if (ev.type == MapNotify && !win && is_program_window(dpy, ev.xmap.window, out.pid)) {
                    win = ev.xmap.window;
                    out.shown = seconds_since(t0);
                    // after_shown can only bring the deadline closer, never move it past `limit`.
                    if (watch.after_shown.count()) deadline = std::min(deadline, Clock::now() + watch.after_shown);
                }
            }
            if (!win) {
                int status = 0;
                if (::waitpid(out.pid, &status, WNOHANG) == out.pid) {
                    std::ifstream in(log);
                    out.ended = "wait status " + std::to_string(status) + ": " +
                                std::string((std::istreambuf_iterator<char>(in)), {});
                    // The program has been reaped, so -1 keeps at_end and end_program from
                    // touching its pid.
                    out.pid = -1;
                    break;
                }
                // until_shown runs once per round, with about 1 ms of sleep between rounds.
                if (watch.until_shown) watch.until_shown(out.pid);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
        }
        Look look = look_of(dpy, win);
        // Only changes are kept: Undrawn, Undrawn, Dark, Dark, Card records Undrawn, Dark, Card.
        if (out.looks.empty() || out.looks.back() != look) out.looks.push_back(look);
        if (look == Look::Card) {
            out.painted = seconds_since(t0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    XCloseDisplay(dpy);
    // at_end also runs when the limit ran out, as long as the program has not ended.
    if (out.pid > 0 && watch.at_end) watch.at_end(out.pid);
    end_program(out.pid);
    return out;
}

}  // namespace homvale::testing
