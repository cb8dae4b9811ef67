/*
 * Makes the random key that goes with native calls and compares a presented key with the expected
 * one. The key is raw random bytes written as Z85 text.
 */
#include "vantrel/app_context/invoke_key.hpp"

#include <array>
#include <stdexcept>

#include "vantrel/platform/ulid.hpp"

namespace vantrel::app_context {

namespace {
constexpr std::string_view kZ85 =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
}

// Every 4 bytes, high byte first, become 5 base-85 digits: 0, 0, 0, 86 is 1 * 85 + 1 and gives
// "00011".
std::string z85_encode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() % 4 != 0) throw std::invalid_argument("z85: length must be a multiple of 4");
    std::string out;
    out.reserve(bytes.size() / 4 * 5);
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        std::uint32_t word = (std::uint32_t(bytes[i]) << 24) | (std::uint32_t(bytes[i + 1]) << 16) |
                             (std::uint32_t(bytes[i + 2]) << 8) | std::uint32_t(bytes[i + 3]);
        char digits[5];
        for (int d = 4; d >= 0; --d) {
            digits[d] = kZ85[word % 85];
            word /= 85;
        }
        out.append(digits, 5);
    }
    return out;
}

std::string make_invoke_key() {
    // 16 bytes satisfy the multiple-of-4 rule and give 20 characters.
    std::array<std::uint8_t, 16> raw{};
    platform::random_bytes(raw.data(), raw.size());
    return z85_encode(raw);
}

bool invoke_key_matches(std::string_view presented, std::string_view expected) {
    if (presented.size() != expected.size() || expected.empty()) return false;
    // Gathers all differences instead of stopping at the first, so the timing does not show how
    // much matched.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>(presented[i] ^ expected[i]);
    return diff == 0;
}

}  // namespace vantrel::app_context
