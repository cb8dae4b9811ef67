// Headless fallback entry point, used when the window shell is not built.
#include <cstdio>

#include "startup.hpp"

int main() {
    try {
        auto app = vantrel::app::start_application();
        std::fprintf(stderr, "vantrel: the application window is not part of this build\n");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error running Vantrel: %s\n", e.what());
        return 1;
    }
}
