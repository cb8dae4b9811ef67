#pragma once
// ULIDs: 26 characters of Crockford base 32 (48-bit millisecond time, 80 random bits).
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::platform {

/// A fresh ULID for the current time; randomness from getrandom(2). Thread-safe.
std::string new_ulid();
/// A ULID for the given millisecond time (tests and callers that fix the time).
std::string new_ulid_at(std::uint64_t unix_ms);
/// True when `s` is 26 Crockford base-32 characters (upper case, no I L O U) whose first
/// character is at most '7' (the time part fits 48 bits).
bool is_valid_ulid(std::string_view s);
/// Fills `out` with `len` bytes from the kernel's CSPRNG; throws PlatformError(Random) on failure.
void random_bytes(void* out, std::size_t len);

}  // namespace vantrel::platform
