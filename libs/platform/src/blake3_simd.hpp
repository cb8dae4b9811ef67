#pragma once
// Wide BLAKE3 kernels: several whole 1 KiB chunks hashed side by side, one per vector lane.
#include <cstddef>
#include <cstdint>

namespace vantrel::platform::detail {

inline constexpr std::size_t kBlake3ChunkLen = 1024;
inline constexpr std::uint32_t kBlake3ChunkStart = 1, kBlake3ChunkEnd = 2;
inline constexpr std::uint32_t kBlake3IV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                               0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
/// The message word each of a round's 16 places takes, for all seven rounds.
inline constexpr std::uint8_t kBlake3Schedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1}, {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4}, {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

/// The low and high words of the chunk counters counter, counter + 1, ... for `lanes` lanes.
inline void blake3_lane_counters(std::uint64_t counter, int lanes, std::uint32_t* lo, std::uint32_t* hi) {
    for (int i = 0; i < lanes; ++i) {
        const std::uint64_t c = counter + static_cast<std::uint64_t>(i);
        lo[i] = static_cast<std::uint32_t>(c);
        hi[i] = static_cast<std::uint32_t>(c >> 32);
    }
}

/// How many inputs the widest kernel in use hashes at once: 16 (AVX-512), 8 (AVX2) or 1 (portable
/// code); the processor's widest (checked once) unless a narrower one was asked for.
int blake3_lanes();
/// Uses kernels at most `lanes` wide (1 switches the wide kernels off, 16 gives back the
/// processor's choice); for tests that compare the paths. Not meant to be flipped while other
/// threads hash.
void blake3_limit_lanes(int lanes);
/// blake3_limit_lanes(1) when true, the processor's choice when false.
void blake3_force_portable(bool portable);

/// Hashes 8 whole chunks at `input` (8 KiB, contiguous) with chunk counters counter..counter+7 and
/// writes each chunk's chaining value to out[i]. Requires AVX2.
void blake3_hash8_avx2(const std::uint8_t* input, std::uint64_t counter, std::uint32_t flags,
                       const std::uint32_t key[8], std::uint32_t out[8][8]);

/// The same for 16 whole chunks (16 KiB). Requires AVX-512F.
void blake3_hash16_avx512(const std::uint8_t* input, std::uint64_t counter, std::uint32_t flags,
                          const std::uint32_t key[8], std::uint32_t out[16][8]);

/// Chaining values of `n` (1 to 16) parents that are not the root: parent j's children are
/// children[2j] and children[2j + 1]. `out` may be `children` itself. Requires AVX-512F.
void blake3_parents16_avx512(const std::uint32_t (*children)[8], std::size_t n, std::uint32_t flags,
                             const std::uint32_t key[8], std::uint32_t (*out)[8]);

}  // namespace vantrel::platform::detail
