/*
 * Makes and checks 26-character ULIDs: ten characters of millisecond time, then sixteen from the
 * kernel's random source. The alphabet ascends in ASCII and time comes first, so ids of different
 * milliseconds sort by time as plain strings; within one millisecond their order is random.
 */
#include "vantrel/platform/ulid.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/random.h>

#include "vantrel/platform/error.hpp"

namespace vantrel::platform {

namespace {
constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
}

void random_bytes(void* out, std::size_t len) {
    auto* p = static_cast<unsigned char*>(out);
    while (len > 0) {
        // May deliver fewer bytes than asked for, hence the loop.
        ssize_t r = ::getrandom(p, len, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw PlatformError(PlatformError::Kind::Random, std::strerror(errno));
        }
        p += r;
        len -= static_cast<std::size_t>(r);
    }
}

std::string new_ulid_at(std::uint64_t ms) {
    unsigned char rnd[10];
    random_bytes(rnd, sizeof rnd);
    std::string out(26, '0');
    // 48-bit time: 10 characters, most significant first.
    for (int i = 9; i >= 0; --i) {
        // Five bits per character, lowest last: 33 ends in "11". Bits above the fiftieth are
        // dropped.
        out[static_cast<std::size_t>(i)] = kCrockford[ms & 31];
        ms >>= 5;
    }
    // 80 random bits: 16 characters.
    std::uint64_t hi = 0, lo = 0;
    for (int i = 0; i < 5; ++i) hi = (hi << 8) | rnd[i];
    for (int i = 5; i < 10; ++i) lo = (lo << 8) | rnd[i];
    // Each half is 40 bits, exactly eight characters, so no character straddles the two.
    for (int i = 25; i >= 18; --i) {
        out[static_cast<std::size_t>(i)] = kCrockford[lo & 31];
        lo >>= 5;
    }
    for (int i = 17; i >= 10; --i) {
        out[static_cast<std::size_t>(i)] = kCrockford[hi & 31];
        hi >>= 5;
    }
    return out;
}

std::string new_ulid() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A clock set before 1970 would otherwise wrap to a huge time.
    return new_ulid_at(static_cast<std::uint64_t>(ms < 0 ? 0 : ms));
}

bool is_valid_ulid(std::string_view s) {
    if (s.size() != 26) return false;
    // 26 characters carry 130 bits but a ULID has 128, so the first cannot exceed 7.
    if (s[0] > '7' || s[0] < '0') return false;
    for (char c : s) {
        // strchr also finds the terminating NUL, so that character needs its own test.
        if (!std::strchr(kCrockford, c) || c == '\0') return false;
    }
    return true;
}

}  // namespace vantrel::platform
