#pragma once
// The per-run invoke key: every message from a page must carry it.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vantrel::app_context {

/// Z85 text of `bytes` (length a multiple of 4): each 32-bit big-endian word as five characters,
/// most significant digit first. Throws std::invalid_argument for another length.
std::string z85_encode(std::span<const std::uint8_t> bytes);

/// A new key: 16 bytes from the system's cryptographic random source, as 20 Z85 characters.
std::string make_invoke_key();

/// Compares a presented key with the run's key in time independent of where they differ.
bool invoke_key_matches(std::string_view presented, std::string_view expected);

}  // namespace vantrel::app_context
