#pragma once
// Wide BLAKE3 kernels: several whole 1 KiB chunks hashed side by side, one per vector lane.
#include <cstddef>
#include <cstdint>

namespace vantrel::platform::detail {

inline constexpr std::size_t kBlake3ChunkLen = 1024;
inline constexpr std::uint32_t kBlake3ChunkStart = 1, kBlake3ChunkEnd = 2;

/// True when the processor runs the AVX2 kernel (checked once) and it has not been switched off.
bool blake3_avx2_enabled();
/// Switches the wide kernels off (true) or back to the processor's choice (false); for tests that
/// compare both paths. Not meant to be flipped while other threads hash.
void blake3_force_portable(bool portable);

/// Hashes 8 whole chunks at `input` (8 KiB, contiguous) with chunk counters counter..counter+7 and
/// writes each chunk's chaining value to out[i]. Requires AVX2.
void blake3_hash8_avx2(const std::uint8_t* input, std::uint64_t counter, std::uint32_t flags,
                       const std::uint32_t key[8], std::uint32_t out[8][8]);

}  // namespace vantrel::platform::detail
