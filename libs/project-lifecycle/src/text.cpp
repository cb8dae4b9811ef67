#include "text.hpp"

#include "vantrel/util_io/util_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vantrel::project_lifecycle::detail {

namespace {

// Length of a White_Space character at the start of s, or 0.
std::size_t ws_prefix(std::string_view s) {
    if (s.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && s.size() >= 2) {
        unsigned char d = static_cast<unsigned char>(s[1]);
        if (d == 0x85 || d == 0xA0) return 2;
    }
    if (c == 0xE1 && s.size() >= 3 && static_cast<unsigned char>(s[1]) == 0x9A &&
        static_cast<unsigned char>(s[2]) == 0x80)
        return 3;  // U+1680
    if (c == 0xE2 && s.size() >= 3) {
        unsigned char d = static_cast<unsigned char>(s[1]), e = static_cast<unsigned char>(s[2]);
        if (d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;  // U+2000-200A, 2028, 2029, 202F
        if (d == 0x81 && e == 0x9F) return 3;                                          // U+205F
    }
    if (c == 0xE3 && s.size() >= 3 && static_cast<unsigned char>(s[1]) == 0x80 &&
        static_cast<unsigned char>(s[2]) == 0x80)
        return 3;  // U+3000
    return 0;
}

// Length of a White_Space character at the end of s, or 0.
std::size_t ws_suffix(std::string_view s) {
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        std::string_view tail = s.substr(s.size() - len);
        // Only a well-formed start byte can begin the candidate.
        unsigned char c = static_cast<unsigned char>(tail[0]);
        if (len > 1 && (c & 0xC0) == 0x80) continue;
        if (ws_prefix(tail) == len) return len;
    }
    return 0;
}

}  // namespace

std::string_view trim_ws(std::string_view s) {
    while (std::size_t n = ws_prefix(s)) s.remove_prefix(n);
    while (std::size_t n = ws_suffix(s)) s.remove_suffix(n);
    return s;
}

std::string_view strip_quotes(std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = nl == std::string_view::npos ? text.substr(start) : text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

namespace {
std::string read_fd(int fd, std::size_t limit) {
    std::string out;
    char buf[65536];
    while (out.size() < limit) {
        std::size_t want = std::min(sizeof buf, limit - out.size());
        ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throw std::system_error(err, std::generic_category());
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}
}  // namespace

std::string read_file(const std::string& path) {
    try {
        return util_io::read_whole_file(path);
    } catch (const util_io::ReadFileError& e) {
        throw std::system_error(e.code());
    }
}

std::string read_file_head(const std::string& path, std::size_t limit) {
    // Only regular files: opening a pipe for reading would wait for a writer for good.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category());
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(fd);
        throw std::system_error(err, std::generic_category());
    }
    if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return read_fd(fd, limit);
}

}  // namespace vantrel::project_lifecycle::detail
