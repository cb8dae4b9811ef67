// How the window's views draw: where the machine's GL is a software rasterizer, WebKit's
// compositing paints every layer and composites the page through that rasterizer on the
// processor, and the web process keeps each layer's tiles and the rasterizer's buffers for
// them; a writer's work over a quarter of an hour grew it by hundreds of megabytes. Drawn
// without compositing, the page is painted once into the view's backing store, which is
// what such a machine shows anyway. GL that a graphics card runs keeps WebKit's own choice.
// (Compiled on its own: the X11 headers' macros would clash with the sources batched with it.)
#include <cstdlib>
#include <optional>

#include "rendering.hpp"
#include "shell.hpp"
#include "shell_callbacks.hpp"

// After the window's own headers: these define macros (None, Bool, Status) that theirs would meet.
#include <epoxy/egl.h>
#include <gdk/gdkx.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace vantrel::shell {

namespace {

// Whether the EGL display WebKit draws the window's screen with belongs to the software
// rasterizer's device. By the time the first view is made, WebKit has initialised the EGL
// display of the same native display, so this asks the display it already holds and is left
// initialised for it (terminating it here would end WebKit's too).
std::optional<bool> display_on_software_device(GdkDisplay* display) {
    if (!epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_EXT_platform_base")) return std::nullopt;
    EGLDisplay egl = EGL_NO_DISPLAY;
    if (GDK_IS_X11_DISPLAY(display))
        egl = eglGetPlatformDisplayEXT(EGL_PLATFORM_X11_KHR, gdk_x11_display_get_xdisplay(display), nullptr);
#ifdef GDK_WINDOWING_WAYLAND
    else if (GDK_IS_WAYLAND_DISPLAY(display))
        egl = eglGetPlatformDisplayEXT(EGL_PLATFORM_WAYLAND_KHR, gdk_wayland_display_get_wl_display(display), nullptr);
#endif
    if (egl == EGL_NO_DISPLAY) return std::nullopt;
    EGLint major = 0, minor = 0;
    if (!eglInitialize(egl, &major, &minor)) return std::nullopt;
    if (!epoxy_has_egl_extension(egl, "EGL_EXT_device_query") &&
        !epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_EXT_device_query"))
        return std::nullopt;
    EGLAttrib device = 0;
    if (!eglQueryDisplayAttribEXT(egl, EGL_DEVICE_EXT, &device) || !device) return std::nullopt;
    const char* extensions = eglQueryDeviceStringEXT(reinterpret_cast<EGLDeviceEXT>(device), EGL_EXTENSIONS);
    if (!extensions) return std::nullopt;
    return is_software_device(extensions);
}

}  // namespace

void Shell::apply_rendering_settings(WebKitSettings* settings) {
    if (!compositing_off_) {
        std::optional<bool> software = display_on_software_device(gdk_display_get_default());
        compositing_off_ = window_turns_compositing_off(software.value_or(false),
                                                        std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"),
                                                        std::getenv("WEBKIT_FORCE_COMPOSITING_MODE"));
        if (!software)
            logging::info(kLog, "rendering: the display's GL device is not known; WebKit composites as it chooses");
        else if (*compositing_off_)
            logging::info(kLog, "rendering: GL is a software rasterizer; the pages draw without compositing");
        else
            logging::info(kLog, "rendering: {}; WebKit composites as it chooses",
                          *software ? "GL is a software rasterizer, compositing left to the environment"
                                    : "GL runs on a graphics device");
    }
    if (*compositing_off_)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace vantrel::shell
