/*
 * Tunes glibc's heap to keep freed memory for reuse, and returns it on request; elsewhere both
 * functions do nothing.
 */
#include "vantrel/platform/memory.hpp"

#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vantrel::platform {

void keep_freed_memory() {
    static std::once_flag once;
    std::call_once(once, [] {
#if defined(__GLIBC__)
        // Setting this also stops glibc adjusting the threshold itself.
        mallopt(M_MMAP_THRESHOLD, 4 << 20);
        mallopt(M_TRIM_THRESHOLD, 32 << 20);
#endif
    });
}

void release_freed_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace vantrel::platform
