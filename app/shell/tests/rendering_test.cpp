#include <gtest/gtest.h>

#include "rendering.hpp"

using namespace vantrel::shell;

// The software rasterizer's device is known by its extension's whole name wherever it stands in
// the list; a hardware device's list, an empty one and names that only contain it are not it.
TEST(RenderingChoice, SoftwareDeviceByItsWholeExtensionName) {
    struct Case {
        const char* extensions;
        bool software;
    } cases[] = {
        {"EGL_MESA_device_software EGL_EXT_device_drm_render_node", true},
        {"EGL_EXT_device_drm EGL_EXT_device_drm_render_node EGL_MESA_device_software", true},
        {"EGL_MESA_device_software", true},
        {"EGL_EXT_device_drm EGL_EXT_device_drm_render_node", false},
        {"", false},
        {"EGL_MESA_device_software_2 EGL_EXT_device_drm", false},
        {"XEGL_MESA_device_software", false},
        {"EGL_EXT_device_drm  EGL_MESA_device_software ", true},
    };
    for (const Case& c : cases) EXPECT_EQ(is_software_device(c.extensions), c.software) << '"' << c.extensions << '"';
}

// Compositing goes off only on software GL, and WebKit's own switches, set to anything, leave
// WebKit to decide.
TEST(RenderingChoice, OffOnlyOnSoftwareGlAndNeverAgainstTheEnvironment) {
    struct Case {
        bool software;
        const char* disable;
        const char* force;
        bool off;
    } cases[] = {
        {true, nullptr, nullptr, true},
        {false, nullptr, nullptr, false},
        {true, nullptr, "1", false},
        {true, "0", nullptr, false},
        {true, "1", nullptr, false},
        {false, "1", nullptr, false},
        {true, "", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(window_turns_compositing_off(c.software, c.disable, c.force), c.off)
            << c.software << ' ' << (c.disable ? c.disable : "(unset)") << ' ' << (c.force ? c.force : "(unset)");
}
