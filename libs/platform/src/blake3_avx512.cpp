// BLAKE3 over 16 inputs at once with AVX-512: lane i of every vector belongs to input i. The
// message words of each block are transposed so that one vector holds the same word of all 16.
#include <immintrin.h>

// GCC's AVX-512 intrinsics begin some results from a deliberately undefined vector, which its
// uninitialised-use warning then reports inside the intrinsics' own header.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "blake3_simd.hpp"

namespace vantrel::platform::detail {

namespace {

constexpr std::uint32_t PARENT = 4;

#define AVX512 __attribute__((target("avx512f"), always_inline)) inline

AVX512 __m512i add(__m512i a, __m512i b) { return _mm512_add_epi32(a, b); }
AVX512 __m512i xor_(__m512i a, __m512i b) { return _mm512_xor_si512(a, b); }

AVX512 void g(__m512i* v, int a, int b, int c, int d, __m512i x, __m512i y) {
    v[a] = add(add(v[a], v[b]), x);
    v[d] = _mm512_ror_epi32(xor_(v[d], v[a]), 16);
    v[c] = add(v[c], v[d]);
    v[b] = _mm512_ror_epi32(xor_(v[b], v[c]), 12);
    v[a] = add(add(v[a], v[b]), y);
    v[d] = _mm512_ror_epi32(xor_(v[d], v[a]), 8);
    v[c] = add(v[c], v[d]);
    v[b] = _mm512_ror_epi32(xor_(v[b], v[c]), 7);
}

AVX512 void round_fn(__m512i* v, const __m512i* m, int r) {
    const std::uint8_t* s = kBlake3Schedule[r];
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// 16x16 transpose of 32-bit words: word w of row j becomes lane j of vector w.
AVX512 void transpose16(__m512i* r) {
    __m512i t[16], u[16];
    // Within each 128-bit lane: pairs of rows interleaved by word, then by pairs of words. The
    // loops are unrolled so that the whole transpose stays in registers.
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        t[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
    }
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
        u[4 * q + 0] = _mm512_unpacklo_epi64(t[4 * q], t[4 * q + 2]);
        u[4 * q + 1] = _mm512_unpackhi_epi64(t[4 * q], t[4 * q + 2]);
        u[4 * q + 2] = _mm512_unpacklo_epi64(t[4 * q + 1], t[4 * q + 3]);
        u[4 * q + 3] = _mm512_unpackhi_epi64(t[4 * q + 1], t[4 * q + 3]);
    }
    // u[4q + k], 128-bit lane L, holds word 4L + k of rows 4q..4q+3; a 4x4 transpose of the
    // 128-bit lanes puts rows 4q..4q+3 into lane q of vector 4L + k.
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        __m512i v0 = _mm512_shuffle_i32x4(u[k], u[4 + k], 0x44);
        __m512i v1 = _mm512_shuffle_i32x4(u[k], u[4 + k], 0xEE);
        __m512i v2 = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], 0x44);
        __m512i v3 = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], 0xEE);
        r[k] = _mm512_shuffle_i32x4(v0, v2, 0x88);
        r[4 + k] = _mm512_shuffle_i32x4(v0, v2, 0xDD);
        r[8 + k] = _mm512_shuffle_i32x4(v1, v3, 0x88);
        r[12 + k] = _mm512_shuffle_i32x4(v1, v3, 0xDD);
    }
}

// Loads the 64-byte block at `base + j * stride` for j < lanes (the first one again in the
// lanes after those) as 16 transposed message vectors.
AVX512 void load_message(const std::uint8_t* base, std::size_t stride, std::size_t lanes, __m512i* m) {
#pragma GCC unroll 16
    for (std::size_t j = 0; j < 16; ++j)
        m[j] = _mm512_loadu_si512(reinterpret_cast<const void*>(base + (j < lanes ? j : 0) * stride));
    transpose16(m);
}

// Writes the first `lanes` lanes of the 8 chaining-value vectors as one chaining value per input.
AVX512 void store_cvs(const __m512i* h, std::size_t lanes, std::uint32_t (*out)[8]) {
    alignas(64) std::uint32_t words[8][16];
    for (int i = 0; i < 8; ++i) _mm512_store_si512(reinterpret_cast<void*>(words[i]), h[i]);
    for (std::size_t j = 0; j < lanes; ++j)
        for (int i = 0; i < 8; ++i) out[j][i] = words[i][j];
}

AVX512 void start_state(__m512i* v, const __m512i* h, __m512i counter_lo, __m512i counter_hi, std::uint32_t flags) {
    for (int i = 0; i < 8; ++i) v[i] = h[i];
    for (int i = 0; i < 4; ++i) v[8 + i] = _mm512_set1_epi32(static_cast<int>(kBlake3IV[i]));
    v[12] = counter_lo;
    v[13] = counter_hi;
    v[14] = _mm512_set1_epi32(64);
    v[15] = _mm512_set1_epi32(static_cast<int>(flags));
}

// Asks for the 16 cache lines that block `block` of the next 16 chunks will load, one group
// ahead: the processor's own prefetcher does not follow 16 streams 1 KiB apart, and without this
// the kernel waits on memory for more than half its time on input that is not in the cache. A
// prefetch never faults, so the lines past the end of the input are harmless; the address is
// computed as an integer because it may point past the input.
AVX512 void prefetch_next_group(const std::uint8_t* input, std::size_t block) {
    const std::uintptr_t next = reinterpret_cast<std::uintptr_t>(input) + 16 * kBlake3ChunkLen + block * 64;
#pragma GCC unroll 16
    for (std::size_t j = 0; j < 16; ++j)
        _mm_prefetch(reinterpret_cast<const char*>(next + j * kBlake3ChunkLen), _MM_HINT_T0);
}

#undef AVX512

}  // namespace

__attribute__((target("avx512f"))) void blake3_hash16_avx512(const std::uint8_t* input, std::uint64_t counter,
                                                             std::uint32_t flags, const std::uint32_t key[8],
                                                             std::uint32_t out[16][8]) {
    __m512i h[8];
    for (int i = 0; i < 8; ++i) h[i] = _mm512_set1_epi32(static_cast<int>(key[i]));
    alignas(64) std::uint32_t lo[16], hi[16];
    blake3_lane_counters(counter, 16, lo, hi);
    const __m512i counter_lo = _mm512_load_si512(reinterpret_cast<const void*>(lo));
    const __m512i counter_hi = _mm512_load_si512(reinterpret_cast<const void*>(hi));
    for (std::size_t b = 0; b < kBlake3ChunkLen / 64; ++b) {
        std::uint32_t block_flags = flags | (b == 0 ? kBlake3ChunkStart : 0) | (b == 15 ? kBlake3ChunkEnd : 0);
        __m512i m[16], v[16];
        load_message(input + b * 64, kBlake3ChunkLen, 16, m);
        prefetch_next_group(input, b);
        start_state(v, h, counter_lo, counter_hi, block_flags);
#pragma GCC unroll 7
        for (int r = 0; r < 7; ++r) round_fn(v, m, r);
        for (int i = 0; i < 8; ++i) h[i] = _mm512_xor_si512(v[i], v[i + 8]);
    }
    store_cvs(h, 16, out);
}

__attribute__((target("avx512f"))) void blake3_parents16_avx512(const std::uint32_t (*children)[8], std::size_t n,
                                                                std::uint32_t flags, const std::uint32_t key[8],
                                                                std::uint32_t (*out)[8]) {
    __m512i h[8], m[16], v[16];
    for (int i = 0; i < 8; ++i) h[i] = _mm512_set1_epi32(static_cast<int>(key[i]));
    // A parent's block is its two children's chaining values, which lie side by side.
    load_message(reinterpret_cast<const std::uint8_t*>(children), 64, n, m);
    const __m512i zero = _mm512_setzero_si512();
    start_state(v, h, zero, zero, flags | PARENT);
#pragma GCC unroll 7
    for (int r = 0; r < 7; ++r) round_fn(v, m, r);
    for (int i = 0; i < 8; ++i) h[i] = _mm512_xor_si512(v[i], v[i + 8]);
    store_cvs(h, n, out);
}

}  // namespace vantrel::platform::detail
