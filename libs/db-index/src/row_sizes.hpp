#pragma once
// The full-text table's row-size records: one varint a column, the row's tokens in that column, in
// the table's column order. The engine's varint: seven bits a byte, the high bit set while more
// follow, and a ninth byte, if reached, holding eight.
#include <cstdint>

namespace vantrel::db_index {

/// Reads the varint at `at` of the record `p` (`len` bytes) into `value` and moves `at` past it;
/// false, with `at` at the record's end, when the record ends inside it or before it.
inline bool next_size_varint(const unsigned char* p, int len, int& at, std::uint64_t& value) {
    value = 0;
    for (int bytes = 1; at < len; ++bytes) {
        const unsigned char b = p[at++];
        if (bytes == 9) {
            value = (value << 8) | b;
            return true;
        }
        value = (value << 7) | (b & 0x7F);
        if (!(b & 0x80)) return true;
    }
    return false;
}

}  // namespace vantrel::db_index
