/*
 * Finds an embedded file by its exact name, scanning the table from the start.
 */
#include "resources.hpp"

#include <cstddef>

namespace vantrel::story_bible::detail {

struct EmbeddedResource {
    const char* name;
    const unsigned char* data;
    std::size_t size;
};
extern const EmbeddedResource kEmbeddedResources[];
extern const std::size_t kEmbeddedResourceCount;

std::string_view resource(std::string_view name) {
    for (std::size_t i = 0; i < kEmbeddedResourceCount; ++i) {
        const auto& r = kEmbeddedResources[i];
        // The view points at the embedded bytes without copying, and the stored size lets them
        // contain zeros.
        if (name == r.name) return {reinterpret_cast<const char*>(r.data), r.size};
    }
    return {};
}

}  // namespace vantrel::story_bible::detail
