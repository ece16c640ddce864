#pragma once
// The test display's top-level windows, seen the way a window manager sees them. Include last:
// Xlib's macros clash with other headers.
#include <sys/types.h>

#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace homvale::testing {

// The program's top-level window, found by its _NET_WM_PID.
struct XWindowOf {
    // Other tests' programs share the display: their windows can vanish between the listing and
    // a query, and Xlib's default handler would end the test program on that BadWindow.
    XWindowOf() { XSetErrorHandler([](Display*, XErrorEvent*) { return 0; }); }
    Display* dpy = XOpenDisplay(nullptr);
    ~XWindowOf() {
        if (dpy) XCloseDisplay(dpy);
    }

    // A top-level window of the process with that title (the main window by default).
    Window find(pid_t pid, const std::string& wanted = "Homvale") {
        Window root = DefaultRootWindow(dpy), parent, *children = nullptr;
        unsigned n = 0;
        XQueryTree(dpy, root, &root, &parent, &children, &n);
        Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
        Window found = 0;
        for (unsigned i = 0; i < n && !found; ++i) {
            Atom type;
            int format;
            unsigned long count, after;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(dpy, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                                   &data) == Success &&
                data && count == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid &&
                title(children[i]) == wanted)
                found = children[i];
            if (data) XFree(data);
        }
        if (children) XFree(children);
        return found;
    }

    std::string title(Window w) {
        XTextProperty p{};
        std::string out;
        if (XGetWMName(dpy, w, &p) && p.value) out.assign(reinterpret_cast<char*>(p.value), p.nitems);
        if (p.value) XFree(p.value);
        return out;
    }

    bool viewable(Window w) {
        XWindowAttributes a{};
        XGetWindowAttributes(dpy, w, &a);
        return a.map_state == IsViewable;
    }

    // What a window manager's close button sends.
    void request_close(Window w) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy, w, False, NoEventMask, &ev);
        XFlush(dpy);
    }
};

}  // namespace homvale::testing
