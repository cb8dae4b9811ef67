#pragma once
#include <cstddef>
#include <cstdint>

namespace vantrel::compile_service::detail {

/// One built-in separator: its picture bytes as [begin, end) ranges, embedded at build time.
struct RawSeparator {
    const char* id;
    const char* family;
    const unsigned char* png_begin;
    const unsigned char* png_end;
    const unsigned char* svg_begin;
    const unsigned char* svg_end;
    std::uint32_t width, height;
};
extern const RawSeparator kRawSeparators[12];

}  // namespace vantrel::compile_service::detail
