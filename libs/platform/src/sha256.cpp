/*
 * Turns bytes, strings and whole files into lowercase hexadecimal SHA-256 text through OpenSSL's
 * EVP digest calls. Both one-shot functions feed one Sha256 object and end with hex(), which hands
 * the raw digest to to_hex. Files are hashed in 64 KiB pieces, so memory use does not grow with
 * file size.
 */
#include <cstdio>
#include <fstream>
#include <memory>
#include <openssl/evp.h>

#include "vantrel/platform/error.hpp"
#include "vantrel/platform/hash.hpp"
#include "vantrel/platform/paths.hpp"

namespace vantrel::platform {

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // High half first: 0x3F becomes '3', then 'f'.
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr); }
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(const void* data, std::size_t len) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, len); }
std::string Sha256::hex() {
    std::uint8_t md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Finalising ends the context, which only the constructor initialises: call hex() once, after
    // the last update().
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
    return to_hex(std::span<const std::uint8_t>(md, len));
}

std::string sha256_hex(std::string_view data) {
    Sha256 c;
    c.update(data.data(), data.size());
    return c.hex();
}

std::string sha256_file_hex(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw PlatformError(PlatformError::Kind::Io, "cannot open " + path_to_text(file));
    Sha256 c;
    std::unique_ptr<char[]> buf(new char[1 << 16]);
    while (in) {
        in.read(buf.get(), 1 << 16);
        // The last read usually falls short and sets the fail bit, yet its bytes still count.
        if (in.gcount() > 0) c.update(buf.get(), static_cast<std::size_t>(in.gcount()));
    }
    // Reaching the end also sets the fail bit, so only bad() tells a read error apart.
    if (in.bad()) throw PlatformError(PlatformError::Kind::Io, "cannot read " + path_to_text(file));
    return c.hex();
}

}  // namespace vantrel::platform
