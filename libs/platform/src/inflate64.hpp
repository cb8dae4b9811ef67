#pragma once
// A decoder for Deflate64 ("enhanced deflate", ZIP method 9), which zlib does not read: the
// deflate format with a 64 KiB window, length code 285 carrying 16 extra bits (lengths 3 to
// 65538) and the distance codes 30 and 31 (distances up to 65536). Streams: compressed bytes are
// pulled from a source as needed and the output is handed to a sink in chunks, so memory stays
// bounded by the window whatever the entry's size.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string_view>

namespace vantrel::platform::detail {

/// Malformed compressed data (or data that ends early). what() names the fault.
class Inflate64Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Fills `buf` with up to `len` compressed bytes; answers how many (0 at the end of the data).
using Inflate64Source = std::function<std::size_t(char* buf, std::size_t len)>;
/// Receives the next decompressed bytes; may throw to stop the decoding.
using Inflate64Sink = std::function<void(const char* data, std::size_t len)>;

/// Decodes one complete Deflate64 stream. Throws Inflate64Error on malformed data, and whatever
/// the source or the sink throws.
void inflate64(const Inflate64Source& source, const Inflate64Sink& sink);

}  // namespace vantrel::platform::detail
