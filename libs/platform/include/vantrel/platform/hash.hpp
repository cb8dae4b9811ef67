#pragma once
// Digests: BLAKE3 (our own portable implementation) and SHA-256 (OpenSSL EVP).
// All functions are pure and safe to call from any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace vantrel::platform {

/// Incremental BLAKE3 hasher (unkeyed, 32-byte output).
class Blake3 {
public:
    Blake3();
    void update(const void* data, std::size_t len);
    void update(std::string_view s) { update(s.data(), s.size()); }
    /// Writes `out_len` bytes of output (extendable output); does not change the state.
    void finalize(std::uint8_t* out, std::size_t out_len = 32) const;
    std::array<std::uint8_t, 32> digest() const;

private:
    struct ChunkState {
        std::uint32_t cv[8];
        std::uint64_t chunk_counter;
        std::uint8_t block[64];
        std::uint8_t block_len;
        std::uint8_t blocks_compressed;
        std::uint32_t flags;
    };
    ChunkState chunk_;
    std::uint32_t key_[8];
    std::uint32_t cv_stack_[54][8];
    std::uint8_t cv_stack_len_;
    std::uint32_t flags_;
    void push_cv(const std::uint32_t cv[8], std::uint64_t total_chunks, int levels = 0);
};

/// BLAKE3 digest of `data`.
std::array<std::uint8_t, 32> blake3(std::string_view data);
/// BLAKE3 digest as 64 lowercase hexadecimal characters.
std::string blake3_hex(std::string_view data);

/// Incremental SHA-256 (for bytes that arrive in pieces). Not copyable; one thread at a time.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, std::size_t len);
    /// The digest as 64 lowercase hexadecimal characters; call once, after the last update.
    std::string hex();

private:
    void* ctx_;  // EVP_MD_CTX
};

/// SHA-256 digest as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::string_view data);
/// SHA-256 of a file's bytes, streamed; throws PlatformError (kind Io) when it cannot be read.
std::string sha256_file_hex(const std::filesystem::path& file);

/// Lowercase hexadecimal text of bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace vantrel::platform
