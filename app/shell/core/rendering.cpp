#include "rendering.hpp"

namespace vantrel::shell {

bool is_software_device(std::string_view device_extensions) {
    constexpr std::string_view kSoftware = "EGL_MESA_device_software";
    std::string_view rest = device_extensions;
    while (!rest.empty()) {
        std::size_t space = rest.find(' ');
        if (rest.substr(0, space) == kSoftware) return true;
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    return false;
}

bool window_turns_compositing_off(bool software_gl, const char* disable_compositing, const char* force_compositing) {
    // Either switch set, to any value, is a choice someone made for this run: WebKit reads it.
    if (disable_compositing || force_compositing) return false;
    return software_gl;
}

}  // namespace vantrel::shell
