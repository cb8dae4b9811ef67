/*
 * Packs a list of entries into a gzip-compressed tar held in memory. The tar is built in full
 * first and then compressed in one call.
 */
#include "vantrel/language_packs/pack_writer.hpp"

#include <zlib.h>

#include <stdexcept>

#include "vantrel/platform/archive.hpp"

namespace vantrel::language_packs {

std::string gzip_compress(std::string_view data) {
    z_stream z{};
    // 16 + window bits: a gzip wrapper with the default header (no name, time 0, OS unknown).
    if (deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("gzip: cannot start the compressor");
    gz_header header{};
    header.os = 255;
    // Has to come after deflateInit2() and before the first deflate(), which writes the header.
    // The header struct must stay alive until then.
    deflateSetHeader(&z, &header);
    std::string out;
    out.resize(deflateBound(&z, static_cast<uLong>(data.size())) + 64);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // The buffer was sized by deflateBound(), so one call should finish the stream; a result other
    // than Z_STREAM_END is an error.
    int rc = deflate(&z, Z_FINISH);
    const std::size_t written = out.size() - z.avail_out;
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("gzip: compression failed");
    out.resize(written);
    return out;
}

std::string write_tar_gz(const std::vector<TarEntry>& entries) {
    try {
        return gzip_compress(platform::tar_to_memory(entries));
    } catch (const platform::ArchiveError& e) {
        throw std::runtime_error(e.detail());
    }
}

}  // namespace vantrel::language_packs
