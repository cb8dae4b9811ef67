#pragma once
// How the window asks WebKit to draw its pages, chosen from what the machine's GL is.
#include <string_view>

namespace vantrel::shell {

/// Whether an EGL device's extension list (names separated by spaces) marks it as the software
/// rasterizer: a whole name, not a part of a longer one.
bool is_software_device(std::string_view device_extensions);

/// Whether the window asks WebKit to draw its pages without compositing: only where GL is a
/// software rasterizer, and only when the person running the window has not set WebKit's own
/// switches for it (`disable_compositing` and `force_compositing` are the values of
/// WEBKIT_DISABLE_COMPOSITING_MODE and WEBKIT_FORCE_COMPOSITING_MODE, null when unset): theirs
/// always wins.
bool window_turns_compositing_off(bool software_gl, const char* disable_compositing, const char* force_compositing);

}  // namespace vantrel::shell
