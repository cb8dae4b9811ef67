#include "text.hpp"

#include "vantrel/util_io/util_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vantrel::project_lifecycle::detail {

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
// Reads up to `limit` bytes. `size` is the file's size when it was opened: once that much is read,
// the read that would only find the end is left out (a file that grew meanwhile fills the first
// read past its size and is read on).
std::string read_fd(int fd, std::size_t limit, std::size_t size) {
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
        if (out.size() == size) break;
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
    // Opened with no status flag but O_NONBLOCK: clearing them all leaves it blocking.
    ::fcntl(fd, F_SETFL, 0);
    return read_fd(fd, limit, st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
}

}  // namespace vantrel::project_lifecycle::detail
