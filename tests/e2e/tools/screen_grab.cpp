// vantrel-screen-grab <file.png>: writes what the X display shows (every window, menus included)
// as a PNG, for the window tests' pictures of more than one window at a time.
#include <X11/Xlib.h>
#include <cairo-xlib.h>
#include <cairo.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vantrel-screen-grab <file.png>\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "vantrel-screen-grab: no display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    XWindowAttributes attrs{};
    XGetWindowAttributes(display, root, &attrs);
    cairo_surface_t* surface =
        cairo_xlib_surface_create(display, root, DefaultVisual(display, screen), attrs.width, attrs.height);
    const cairo_status_t status = cairo_surface_write_to_png(surface, argv[1]);
    cairo_surface_destroy(surface);
    XCloseDisplay(display);
    if (status != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "vantrel-screen-grab: %s\n", cairo_status_to_string(status));
        return 1;
    }
    return 0;
}
