#pragma once
// Reading and writing single document files. The store keeps no state: every call works on the
// path and values it is given (the caller resolves and checks the path). Writes go through the
// atomic write, so a reader sees the whole old or the whole new file. Thread-safe. The saves that
// compare the file's hash hold the folder lock (util_io::FolderLock) from the comparison to the
// rename, so two saves of one document with the same expected hash, from two threads or two
// processes, end with one written and the other refused as a conflict. Only regular files are
// read; anything else in a document's place fails with Io. A document the reader would refuse is
// never written (Invalid).
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "vantrel/document_io/format.hpp"

namespace vantrel::document_io {

/// Reads, hashes and parses a document file. Throws DocumentError: Io when the file cannot be
/// read or its bytes are not valid UTF-8 (a lossy text could be saved back over the file), Yaml
/// when the front matter does not parse.
Document read_document(const std::filesystem::path& path);

/// The same for bytes in memory (no file access, no log). Throws DocumentError Io or Yaml.
Document parse_document_bytes(std::string_view bytes);

/// How parse_document_reencoded turns bytes that are not UTF-8 into text.
enum class Reencoding {
    Latin1,   // every byte is the Latin-1 (ISO-8859-1) character of its number
    Replace,  // every ill-formed sequence becomes U+FFFD, the rest is kept
};

/// Parses a document's bytes that are not UTF-8, turned into text as `how` says; bytes that are
/// UTF-8 parse as parse_document_bytes parses them. The hash is that of the bytes themselves, so a
/// save that expects it replaces exactly the file they came from (and is refused as a conflict if
/// that file changed meanwhile). Throws DocumentError Yaml.
Document parse_document_reencoded(std::string_view bytes, Reencoding how);

/// Writes a new document with the given title and id (a fresh ULID when `id` is empty), no other
/// metadata, an empty vector and an empty body. Throws DocumentError Invalid or Write.
Document new_document(const std::filesystem::path& path, const std::string& title, const std::string& id);

/// What a save knows of a file it wrote: exactly the bytes written, their content hash and the
/// vector written in them. Empty (no hash) when nothing is known, as for a text longer than
/// kLargestRememberedText: keeping it would hold the whole document in memory between saves (its
/// next save hashes the file instead), and such a text is written from its pieces, never joined.
inline constexpr std::size_t kLargestRememberedText = std::size_t{16} << 20;
struct WrittenText {
    std::string bytes;
    std::string hash;
    RevVector rev;
    /// Set by the save that leaves this record: the disk still held the earlier record's bytes
    /// when that save read the file, so nothing else had written it in between.
    bool followed_last = false;
};

/// The normal save. When the file exists and `expected_hash` is not empty, a file whose hash
/// differs refuses the write (Conflict). The vector written is the one on disk (the caller's is
/// ignored), advanced for this installation only when the rendering differs from the file; an
/// identical rendering writes nothing. Returns the file's new content hash. Throws DocumentError
/// Io (an existing file that cannot be read), Conflict or Write. `while_flushing`, when given, is
/// called with the new content hash while the new file's bytes go to the disk, before the file
/// takes the document's place (not at all when nothing is written); when it throws, nothing is
/// replaced and the exception goes on to the caller. `last`, when given, is what the caller knows
/// of the file from an earlier save: when the disk holds exactly those bytes, their hash and vector
/// are taken from it instead of hashing and parsing the file again (the outcome is the same). A
/// save that returns leaves in it what the file now holds, and whether the disk still held the
/// earlier bytes (`followed_last`).
std::string write_document(const std::filesystem::path& path, const DocumentMeta& meta, std::string_view body,
                           const std::string& expected_hash,
                           const std::function<void(const std::string&)>& while_flushing = {},
                           WrittenText* last = nullptr);

/// Writes the document with exactly the given vector (after merges). The conflict check runs only
/// when `expected_hash` is not empty and the file can be read. Always rewrites. Returns the new
/// hash. Throws DocumentError Conflict, Invalid or Write.
std::string write_document_with_vector(const std::filesystem::path& path, const DocumentMeta& meta,
                                       std::string_view body, const RevVector& rev, const std::string& expected_hash);

/// The content hash of the rendering with an empty vector: equal for versions that differ at
/// most in their vectors. Never fails.
std::string content_hash_ignoring_rev(const DocumentMeta& meta, std::string_view body);

}  // namespace vantrel::document_io
