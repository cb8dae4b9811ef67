/*
 * Makes the random token and gives the paths, permissions and JSON text for a token file and an
 * endpoint file in one private directory. write_fresh_token runs the steps in the order they need:
 * the directory is closed to other users first, and only then is the token made and written.
 * endpoint_json only returns its text; nothing here writes it to disk.
 */
#include "vantrel/mcp_server/endpoint_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "vantrel/util_io/util_io.hpp"

namespace fs = std::filesystem;

namespace vantrel::mcp_server {

namespace {

[[noreturn]] void throw_errno(const std::string& what, int err) {
    throw std::system_error(err, std::generic_category(), what);
}

// getrandom may return fewer bytes than asked for, so the loop goes on from `got`; an interrupting
// signal only causes a retry.
void fill_random(unsigned char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::getrandom(out + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            // Never hand out a token from a weaker source.
            std::fputs("mcp: the system's random source failed\n", stderr);
            std::abort();
        }
        got += static_cast<std::size_t>(r);
    }
}

}  // namespace

std::string new_token() {
    unsigned char bytes[32];
    fill_random(bytes, sizeof bytes);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char b : bytes) {
        // High half first: byte 0xa3 becomes "a3", so 32 bytes give 64 characters.
        out += kHex[b >> 4];
        out += kHex[b & 0xf];
    }
    return out;
}

fs::path mcp_dir(const fs::path& app_data) { return app_data / "mcp"; }
fs::path endpoint_file_path(const fs::path& app_data) { return mcp_dir(app_data) / "endpoint.json"; }
fs::path token_file_path(const fs::path& app_data) { return mcp_dir(app_data) / "token"; }

void prepare_mcp_dir(const fs::path& app_data) {
    fs::path dir = mcp_dir(app_data);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw std::system_error(ec, "could not create " + dir.string());
    // create_directories does not change the mode of a directory that already exists, and a new
    // one gets its mode from the umask, so it is set here each time.
    if (::chmod(dir.c_str(), 0700) != 0) throw_errno("could not protect " + dir.string(), errno);
    for (const fs::path& f : {token_file_path(app_data), endpoint_file_path(app_data)}) {
        struct stat st;
        // lstat does not follow links, so only a regular file at the path itself has its mode
        // changed.
        if (::lstat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) != 0600)
            ::chmod(f.c_str(), 0600);
    }
}

std::string endpoint_json(std::uint16_t port, std::string_view token) {
    return "{\"port\":" + std::to_string(port) + ",\"token\":\"" + std::string(token) +
           "\",\"protocol\":" + std::to_string(kProtocolVersion) + "}";
}

std::string write_fresh_token(const fs::path& app_data) {
    prepare_mcp_dir(app_data);
    std::string token = new_token();
    util_io::atomic_write(token_file_path(app_data), token, 0600);
    return token;
}

}  // namespace vantrel::mcp_server
