/*
 * Tests, lower-cases and compares text, and reads whole files into memory. The ASCII functions
 * change only A to Z, while full lower-casing turns to ICU when the text holds a byte of 0x80 or
 * more. The file reader keeps one descriptor from open to close and reports failure through its
 * error code. Nothing is shared between calls.
 */
#include "text_util.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace vantrel::project_import::detail {

bool is_blank(std::string_view s) { return platform::utf8::trim(s).empty(); }

std::string to_lower_full(std::string_view s) {
    bool ascii = true;
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (ascii) return ascii_lower(s);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // The root locale keeps the result independent of the system's language; Turkish rules would
    // map "I" differently.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::optional<std::string> read_file_bytes(const std::filesystem::path& path, std::error_code& ec) {
    ec.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        ec = std::error_code(errno, std::system_category());
        return std::nullopt;
    }
    struct stat st {};
    // Checked on the open descriptor, so the file tested is the file read. A folder or pipe gives
    // EINVAL.
    const int stat_error = ::fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
    if (stat_error != 0) {
        ec = std::error_code(stat_error, std::system_category());
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
    // Only a hint: the loop reads until end of file, whatever size was reported.
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ec = std::error_code(errno, std::system_category());
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace vantrel::project_import::detail
