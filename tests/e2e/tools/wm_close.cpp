// Closes an application window the way a window manager does when its close button is
// clicked: a WM_DELETE_WINDOW client message to the window, which then decides itself whether
// and when to go. The window tests run under Xvfb, where no window manager would send it.
//
//   vantrel-wm-close TITLE          closes every top-level window titled TITLE, prints their pids
//   vantrel-wm-close --pid TITLE    only prints the pids
//
// Exits 1 when no such window exists (and 2 without a display).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string title_of(Display* dpy, Window w) {
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long count, left;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &left, &data) == Success &&
        data) {
        std::string title(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(dpy, w, &name) && name) {
        std::string title(name);
        XFree(name);
        return title;
    }
    return {};
}

long pid_of(Display* dpy, Window w) {
    Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
    Atom type;
    int format;
    unsigned long count, left;
    unsigned char* data = nullptr;
    long pid = 0;
    if (XGetWindowProperty(dpy, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &left, &data) ==
            Success &&
        data) {
        if (count == 1) pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
    }
    return pid;
}

void find_titled(Display* dpy, Window w, const std::string& title, std::vector<Window>& out, int depth) {
    if (title_of(dpy, w) == title) {
        out.push_back(w);
        return;
    }
    if (depth == 0) return;
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return;
    for (unsigned int i = 0; i < n; ++i) find_titled(dpy, children[i], title, out, depth - 1);
    if (children) XFree(children);
}

}  // namespace

int main(int argc, char** argv) {
    bool only_pid = argc == 3 && std::strcmp(argv[1], "--pid") == 0;
    if (argc != 2 && !only_pid) {
        std::fprintf(stderr, "usage: %s [--pid] TITLE\n", argv[0]);
        return 2;
    }
    const std::string title = argv[argc - 1];
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "%s: cannot open the display\n", argv[0]);
        return 2;
    }
    std::vector<Window> found;
    // Top-level windows sit right below the root without a window manager, one level deeper
    // inside a frame with one.
    find_titled(dpy, DefaultRootWindow(dpy), title, found, 2);
    Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
    Atom delete_window = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    for (Window w : found) {
        std::printf("%ld\n", pid_of(dpy, w));
        if (only_pid) continue;
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = protocols;
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(delete_window);
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy, w, False, NoEventMask, &ev);
    }
    XFlush(dpy);
    XCloseDisplay(dpy);
    return found.empty() ? 1 : 0;
}
