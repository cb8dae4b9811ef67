// BLAKE3 (unkeyed hash mode), following the algorithm's reference design: 1 KiB chunks compressed
// block by block, chaining values merged in a binary tree. Runs of whole chunks in the middle of the
// input go through a wide kernel (blake3_avx2.cpp, blake3_avx512.cpp) when the processor has one.
#include <cstring>

#include "blake3_simd.hpp"
#include "vantrel/platform/hash.hpp"

namespace vantrel::platform {

namespace {
constexpr std::uint32_t IV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::uint8_t MSG_PERMUTATION[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr std::uint32_t CHUNK_START = 1, CHUNK_END = 2, PARENT = 4, ROOT = 8;
constexpr std::size_t BLOCK_LEN = 64, CHUNK_LEN = 1024;

inline std::uint32_t rotr(std::uint32_t w, int c) { return (w >> c) | (w << (32 - c)); }

inline void g(std::uint32_t* s, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
    s[a] = s[a] + s[b] + mx;
    s[d] = rotr(s[d] ^ s[a], 16);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 12);
    s[a] = s[a] + s[b] + my;
    s[d] = rotr(s[d] ^ s[a], 8);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 7);
}

inline void round_fn(std::uint32_t* s, const std::uint32_t* m) {
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
}

// Message schedule for all seven rounds, precomputed from the permutation.
struct Schedule {
    std::uint8_t idx[7][16];
    constexpr Schedule() : idx{} {
        for (int i = 0; i < 16; ++i) idx[0][i] = static_cast<std::uint8_t>(i);
        for (int r = 1; r < 7; ++r)
            for (int i = 0; i < 16; ++i) idx[r][i] = idx[r - 1][MSG_PERMUTATION[i]];
    }
};
constexpr Schedule SCHEDULE{};

void compress(const std::uint32_t cv[8], const std::uint32_t block_words[16], std::uint64_t counter,
              std::uint32_t block_len, std::uint32_t flags, std::uint32_t out[16]) {
    std::uint32_t s[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                           IV[0], IV[1], IV[2], IV[3],
                           static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
                           block_len, flags};
    std::uint32_t m[16];
    for (int r = 0; r < 7; ++r) {
        for (int i = 0; i < 16; ++i) m[i] = block_words[SCHEDULE.idx[r][i]];
        round_fn(s, m);
    }
    for (int i = 0; i < 8; ++i) {
        out[i] = s[i] ^ s[i + 8];
        out[i + 8] = s[i + 8] ^ cv[i];
    }
}

inline void words_from_le(const std::uint8_t* bytes, std::uint32_t* words, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        words[i] = static_cast<std::uint32_t>(bytes[4 * i]) | (static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8) |
                   (static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16) |
                   (static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24);
}

struct Output {
    std::uint32_t input_cv[8];
    std::uint32_t block_words[16];
    std::uint64_t counter;
    std::uint32_t block_len;
    std::uint32_t flags;

    void chaining_value(std::uint32_t out[8]) const {
        std::uint32_t full[16];
        compress(input_cv, block_words, counter, block_len, flags, full);
        std::memcpy(out, full, 32);
    }
    void root_bytes(std::uint8_t* out, std::size_t out_len) const {
        std::uint64_t block_counter = 0;
        while (out_len > 0) {
            std::uint32_t words[16];
            compress(input_cv, block_words, block_counter, block_len, flags | ROOT, words);
            for (int w = 0; w < 16 && out_len > 0; ++w) {
                for (int b = 0; b < 4 && out_len > 0; ++b) {
                    *out++ = static_cast<std::uint8_t>(words[w] >> (8 * b));
                    --out_len;
                }
            }
            ++block_counter;
        }
    }
};

Output parent_output(const std::uint32_t left[8], const std::uint32_t right[8], const std::uint32_t key[8],
                     std::uint32_t flags) {
    Output o;
    std::memcpy(o.input_cv, key, 32);
    std::memcpy(o.block_words, left, 32);
    std::memcpy(o.block_words + 8, right, 32);
    o.counter = 0;
    o.block_len = BLOCK_LEN;
    o.flags = PARENT | flags;
    return o;
}
}  // namespace

Blake3::Blake3() : cv_stack_len_(0), flags_(0) {
    std::memcpy(key_, IV, 32);
    std::memcpy(chunk_.cv, IV, 32);
    chunk_.chunk_counter = 0;
    chunk_.block_len = 0;
    chunk_.blocks_compressed = 0;
    chunk_.flags = 0;
    std::memset(chunk_.block, 0, sizeof chunk_.block);
}

namespace {
inline std::size_t chunk_len(std::uint8_t block_len, std::uint8_t blocks_compressed) {
    return BLOCK_LEN * blocks_compressed + block_len;
}
inline std::uint32_t start_flag(std::uint8_t blocks_compressed) { return blocks_compressed == 0 ? CHUNK_START : 0; }

// The output of a chunk's last block (buffered in `block`, zero-padded).
Output chunk_output(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint64_t counter,
                    std::uint8_t block_len, std::uint8_t blocks_compressed, std::uint32_t flags) {
    Output o;
    std::memcpy(o.input_cv, cv, 32);
    words_from_le(block, o.block_words, 16);
    o.counter = counter;
    o.block_len = block_len;
    o.flags = flags | start_flag(blocks_compressed) | CHUNK_END;
    return o;
}

// The chaining value of one whole chunk that is not the root.
void hash_chunk(const std::uint8_t* in, std::uint64_t counter, std::uint32_t flags, const std::uint32_t key[8],
                std::uint32_t cv_out[8]) {
    std::uint32_t cv[8], words[16], out[16];
    std::memcpy(cv, key, 32);
    for (std::size_t b = 0; b < CHUNK_LEN / BLOCK_LEN; ++b) {
        std::uint32_t f = flags | (b == 0 ? CHUNK_START : 0) | (b + 1 == CHUNK_LEN / BLOCK_LEN ? CHUNK_END : 0);
        words_from_le(in + b * BLOCK_LEN, words, 16);
        compress(cv, words, counter, BLOCK_LEN, f, out);
        std::memcpy(cv, out, 32);
    }
    std::memcpy(cv_out, cv, 32);
}
}  // namespace

namespace {
// The widest whole subtree hashed in one go: 256 chunks, whose chaining values fit on the stack.
constexpr int kMaxSubtreeLevels = 8;

// The chaining value of the 2^levels whole chunks at `in` (4 <= levels <= kMaxSubtreeLevels), a
// complete subtree that is not the root; every level goes through the 16-wide kernels.
void subtree_cv_avx512(const std::uint8_t* in, std::uint64_t counter, int levels, std::uint32_t flags,
                       const std::uint32_t key[8], std::uint32_t cv_out[8]) {
    std::uint32_t cvs[std::size_t{1} << kMaxSubtreeLevels][8];
    const std::size_t n = std::size_t{1} << levels;
    for (std::size_t i = 0; i < n; i += 16) detail::blake3_hash16_avx512(in + i * CHUNK_LEN, counter + i, flags, key, cvs + i);
    for (std::size_t m = n / 2; m >= 1; m /= 2)
        for (std::size_t p = 0; p < m; p += 16)
            detail::blake3_parents16_avx512(cvs + 2 * p, m - p < 16 ? m - p : 16, flags, key, cvs + p);
    std::memcpy(cv_out, cvs[0], 32);
}
}  // namespace

void Blake3::push_cv(const std::uint32_t new_cv[8], std::uint64_t total_chunks, int levels) {
    std::uint32_t cv[8];
    std::memcpy(cv, new_cv, 32);
    // Merge completed subtrees: one merge per trailing zero bit of the chunk count, counted in
    // units of the pushed subtree's size (whose chunks begin at a multiple of that size).
    total_chunks >>= levels;
    while ((total_chunks & 1) == 0) {
        --cv_stack_len_;
        Output p = parent_output(cv_stack_[cv_stack_len_], cv, key_, flags_);
        p.chaining_value(cv);
        total_chunks >>= 1;
    }
    std::memcpy(cv_stack_[cv_stack_len_], cv, 32);
    ++cv_stack_len_;
}

void Blake3::update(const void* data, std::size_t len) {
    const auto* in = static_cast<const std::uint8_t*>(data);
    while (len > 0) {
        // A full chunk with more input behind it: finish it and push its chaining value.
        if (chunk_len(chunk_.block_len, chunk_.blocks_compressed) == CHUNK_LEN) {
            std::uint32_t cv[8];
            chunk_output(chunk_.cv, chunk_.block, chunk_.chunk_counter, chunk_.block_len, chunk_.blocks_compressed,
                         chunk_.flags)
                .chaining_value(cv);
            std::uint64_t total = chunk_.chunk_counter + 1;
            push_cv(cv, total);
            std::memcpy(chunk_.cv, key_, 32);
            chunk_.chunk_counter = total;
            chunk_.block_len = 0;
            chunk_.blocks_compressed = 0;
            std::memset(chunk_.block, 0, sizeof chunk_.block);
        }
        // Whole chunks straight from the input while more input follows them (so none of them can
        // be the root), 16 or eight at a time where the processor has a wide kernel. With 16 lanes,
        // a run that starts at a multiple of 16 chunks is hashed as whole subtrees, parents too.
        if (chunk_.block_len == 0 && chunk_.blocks_compressed == 0 && len > CHUNK_LEN) {
            std::size_t whole = (len - 1) / CHUNK_LEN;
            const int lanes = detail::blake3_lanes();
            while (whole > 0) {
                std::uint32_t cvs[16][8];
                std::size_t done = 1;
                if (lanes == 16 && whole >= 16 && chunk_.chunk_counter % 16 == 0) {
                    int levels = 4;
                    while (levels < kMaxSubtreeLevels && (std::size_t{2} << levels) <= whole &&
                           chunk_.chunk_counter % (std::uint64_t{2} << levels) == 0)
                        ++levels;
                    const std::size_t n = std::size_t{1} << levels;
                    subtree_cv_avx512(in, chunk_.chunk_counter, levels, flags_, key_, cvs[0]);
                    chunk_.chunk_counter += n;
                    push_cv(cvs[0], chunk_.chunk_counter, levels);
                    in += n * CHUNK_LEN;
                    len -= n * CHUNK_LEN;
                    whole -= n;
                    continue;
                }
                if (lanes == 16 && whole >= 16) {
                    detail::blake3_hash16_avx512(in, chunk_.chunk_counter, flags_, key_, cvs);
                    done = 16;
                } else if (lanes >= 8 && whole >= 8) {
                    detail::blake3_hash8_avx2(in, chunk_.chunk_counter, flags_, key_, cvs);
                    done = 8;
                } else if (lanes >= 8 && whole >= 2) {
                    // A shorter run (a document of a few KiB is one) goes through the same kernel
                    // from a copy padded to eight chunks, whose padding's chaining values go unused.
                    alignas(32) std::uint8_t padded[8 * CHUNK_LEN];
                    done = whole;
                    std::memcpy(padded, in, done * CHUNK_LEN);
                    std::memset(padded + done * CHUNK_LEN, 0, (8 - done) * CHUNK_LEN);
                    detail::blake3_hash8_avx2(padded, chunk_.chunk_counter, flags_, key_, cvs);
                } else {
                    hash_chunk(in, chunk_.chunk_counter, flags_, key_, cvs[0]);
                }
                for (std::size_t i = 0; i < done; ++i) push_cv(cvs[i], chunk_.chunk_counter + i + 1);
                chunk_.chunk_counter += done;
                in += done * CHUNK_LEN;
                len -= done * CHUNK_LEN;
                whole -= done;
            }
        }
        // Fast path: whole blocks straight from the input while the chunk has room after them.
        while (chunk_.block_len == 0 && len > BLOCK_LEN &&
               chunk_len(0, chunk_.blocks_compressed) + BLOCK_LEN < CHUNK_LEN) {
            std::uint32_t words[16], out[16];
            words_from_le(in, words, 16);
            compress(chunk_.cv, words, chunk_.chunk_counter, BLOCK_LEN,
                     chunk_.flags | start_flag(chunk_.blocks_compressed), out);
            std::memcpy(chunk_.cv, out, 32);
            ++chunk_.blocks_compressed;
            in += BLOCK_LEN;
            len -= BLOCK_LEN;
        }
        // Buffer input into the current block; compress a full block only when more input follows.
        std::size_t want = CHUNK_LEN - chunk_len(chunk_.block_len, chunk_.blocks_compressed);
        if (want > len) want = len;
        while (want > 0) {
            if (chunk_.block_len == BLOCK_LEN) {
                std::uint32_t words[16], out[16];
                words_from_le(chunk_.block, words, 16);
                compress(chunk_.cv, words, chunk_.chunk_counter, BLOCK_LEN,
                         chunk_.flags | start_flag(chunk_.blocks_compressed), out);
                std::memcpy(chunk_.cv, out, 32);
                ++chunk_.blocks_compressed;
                chunk_.block_len = 0;
                std::memset(chunk_.block, 0, sizeof chunk_.block);
            }
            std::size_t take = BLOCK_LEN - chunk_.block_len;
            if (take > want) take = want;
            std::memcpy(chunk_.block + chunk_.block_len, in, take);
            chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
            in += take;
            len -= take;
            want -= take;
        }
    }
}

void Blake3::finalize(std::uint8_t* out, std::size_t out_len) const {
    Output o = chunk_output(chunk_.cv, chunk_.block, chunk_.chunk_counter, chunk_.block_len,
                            chunk_.blocks_compressed, chunk_.flags);
    std::size_t remaining = cv_stack_len_;
    while (remaining > 0) {
        --remaining;
        std::uint32_t cv[8];
        o.chaining_value(cv);
        o = parent_output(cv_stack_[remaining], cv, key_, flags_);
    }
    o.root_bytes(out, out_len);
}

std::array<std::uint8_t, 32> Blake3::digest() const {
    std::array<std::uint8_t, 32> d{};
    finalize(d.data(), d.size());
    return d;
}

std::array<std::uint8_t, 32> blake3(std::string_view data) {
    Blake3 h;
    h.update(data);
    return h.digest();
}

std::string blake3_hex(std::string_view data) {
    auto d = blake3(data);
    return to_hex(d);
}

}  // namespace vantrel::platform
