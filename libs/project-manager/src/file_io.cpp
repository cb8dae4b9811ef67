#include "file_io.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vantrel/platform/paths.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::project_manager::detail {

namespace {
[[noreturn]] void throw_os(const std::filesystem::path& file, int err) {
    throw FileError::io(file, std::strerror(err), std::error_code(err, std::generic_category()));
}
}  // namespace

std::optional<std::string> read_file_if_present(const std::filesystem::path& file, bool require_utf8) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
        int err = errno;
        if (err == ENOENT || err == ENOTDIR) return std::nullopt;
        throw_os(file, err);
    }
    std::error_code ec;
    std::optional<std::string> read = util_io::read_whole_file(file, ec);
    if (!read) {
        const int err = ec.value();
        // The name exists (lstat saw it), so a missing target means a dangling link: not "absent".
        if (err == ENOENT && S_ISLNK(st.st_mode)) {
            throw FileError::io(file, "the link points to nothing", std::error_code(EIO, std::generic_category()));
        }
        throw_os(file, err);
    }
    std::string bytes = std::move(*read);
    if (require_utf8 && !platform::is_valid_utf8(bytes)) {
        throw FileError::io(file, "stream did not contain valid UTF-8",
                            std::error_code(EILSEQ, std::generic_category()));
    }
    return bytes;
}

void replace_file(const std::filesystem::path& file, std::string_view bytes) {
    try {
        util_io::atomic_write(file, bytes);
    } catch (const util_io::AtomicWriteError& e) {
        // A new error of its own kind: a failed save is never mistaken for a missing file.
        throw FileError::io(file, e.what());
    }
}

}  // namespace vantrel::project_manager::detail

