// BLAKE3 over 8 chunks at once with AVX2: lane i of every vector belongs to chunk i. The message
// words of each block are transposed so that one vector holds the same word of all 8 chunks.
#include <atomic>
#include <immintrin.h>

#include "blake3_simd.hpp"

namespace vantrel::platform::detail {

namespace {


#define AVX2 __attribute__((target("avx2"), always_inline)) inline

AVX2 __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
AVX2 __m256i xor_(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
AVX2 __m256i rot16(__m256i x) {
    return _mm256_shuffle_epi8(x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15,
                                                  14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
AVX2 __m256i rot12(__m256i x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
AVX2 __m256i rot8(__m256i x) {
    return _mm256_shuffle_epi8(x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1, 12, 15, 14,
                                                  13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
AVX2 __m256i rot7(__m256i x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }

AVX2 void g(__m256i* v, int a, int b, int c, int d, __m256i x, __m256i y) {
    v[a] = add(add(v[a], v[b]), x);
    v[d] = rot16(xor_(v[d], v[a]));
    v[c] = add(v[c], v[d]);
    v[b] = rot12(xor_(v[b], v[c]));
    v[a] = add(add(v[a], v[b]), y);
    v[d] = rot8(xor_(v[d], v[a]));
    v[c] = add(v[c], v[d]);
    v[b] = rot7(xor_(v[b], v[c]));
}

AVX2 void round_fn(__m256i* v, const __m256i* m, int r) {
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

// 8x8 transpose of 32-bit words: row j of the input becomes lane j of every output vector.
AVX2 void transpose8(__m256i* r) {
    __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// Loads block `block` of each of the 8 chunks as 16 transposed message vectors.
AVX2 void load_message(const std::uint8_t* input, std::size_t block, __m256i* m) {
#pragma GCC unroll 2
    for (int half = 0; half < 2; ++half) {
        __m256i* rows = m + 8 * half;
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j)
            rows[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
                input + static_cast<std::size_t>(j) * kBlake3ChunkLen + block * 64 + 32 * half));
        transpose8(rows);
    }
}

// Asks for the cache lines that block `block` of the next 8 chunks will load, one group
// ahead: the processor's own prefetcher does not follow eight streams 1 KiB apart well enough, and
// input that is not in the cache would otherwise keep the kernel waiting. A prefetch never faults,
// so the lines past the end of the input are harmless; the address is computed as an integer
// because it may point past the input.
AVX2 void prefetch_next_group(const std::uint8_t* input, std::size_t block) {
    const std::uintptr_t next = reinterpret_cast<std::uintptr_t>(input) + 8 * kBlake3ChunkLen + block * 64;
#pragma GCC unroll 8
    for (std::size_t j = 0; j < 8; ++j)
        _mm_prefetch(reinterpret_cast<const char*>(next + j * kBlake3ChunkLen), _MM_HINT_T0);
}

#undef AVX2

std::atomic<int> g_lane_limit{16};

}  // namespace

__attribute__((target("avx2"))) void blake3_hash8_avx2(const std::uint8_t* input, std::uint64_t counter,
                                                       std::uint32_t flags, const std::uint32_t key[8],
                                                       std::uint32_t out[8][8]) {
    __m256i h[8];
    for (int i = 0; i < 8; ++i) h[i] = _mm256_set1_epi32(static_cast<int>(key[i]));
    alignas(32) std::uint32_t lo[8], hi[8];
    blake3_lane_counters(counter, 8, lo, hi);
    const __m256i counter_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
    const __m256i counter_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
    const __m256i block_len = _mm256_set1_epi32(64);

    for (std::size_t b = 0; b < kBlake3ChunkLen / 64; ++b) {
        std::uint32_t block_flags = flags | (b == 0 ? kBlake3ChunkStart : 0) | (b == 15 ? kBlake3ChunkEnd : 0);
        __m256i m[16];
        load_message(input, b, m);
        prefetch_next_group(input, b);
        __m256i v[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
                         _mm256_set1_epi32(static_cast<int>(kBlake3IV[0])), _mm256_set1_epi32(static_cast<int>(kBlake3IV[1])),
                         _mm256_set1_epi32(static_cast<int>(kBlake3IV[2])), _mm256_set1_epi32(static_cast<int>(kBlake3IV[3])),
                         counter_lo, counter_hi, block_len, _mm256_set1_epi32(static_cast<int>(block_flags))};
#pragma GCC unroll 7
        for (int r = 0; r < 7; ++r) round_fn(v, m, r);
        for (int i = 0; i < 8; ++i) h[i] = _mm256_xor_si256(v[i], v[i + 8]);
    }
    // Back from "word i of every chunk" to "every word of chunk i".
    transpose8(h);
    for (int i = 0; i < 8; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[i]), h[i]);
}

int blake3_lanes() {
    static const int widest = __builtin_cpu_supports("avx512f") ? 16 : __builtin_cpu_supports("avx2") ? 8 : 1;
    const int limit = g_lane_limit.load(std::memory_order_relaxed);
    if (widest <= limit) return widest;
    return limit >= 8 ? 8 : 1;
}

void blake3_limit_lanes(int lanes) { g_lane_limit.store(lanes); }

void blake3_force_portable(bool portable) { blake3_limit_lanes(portable ? 1 : 16); }

}  // namespace vantrel::platform::detail
