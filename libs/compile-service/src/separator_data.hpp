#pragma once
#include <cstddef>
#include <cstdint>

namespace vantrel::compile_service::detail {

struct RawSeparator {
    const char* id;
    const char* family;
    const unsigned char* png;
    std::size_t png_size;
    const unsigned char* svg;
    std::size_t svg_size;
    std::uint32_t width, height;
};
extern const RawSeparator kRawSeparators[12];

}  // namespace vantrel::compile_service::detail
