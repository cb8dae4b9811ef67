#pragma once
// The document file: YAML front matter between two lines that hold exactly "---", then the
// Markdown body. The reader picks the known keys out of the YAML; the writer prints fixed line
// templates so the bytes of every document the system writes are fixed. Pure functions,
// thread-safe.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/document_io/error.hpp"
#include "vantrel/document_io/yaml.hpp"
#include "vantrel/document_revision/revision.hpp"

namespace vantrel::document_io {

using document_revision::RevVector;
/// Front-matter keys the system does not model, ordered by key (byte order).
using ExtraMap = std::map<std::string, YamlValue>;

/// The eleven known keys, in the order the writer prints them.
inline constexpr const char* kKnownKeys[] = {"id",     "rev",   "title",    "synopsis", "language", "label",
                                             "status", "notes", "keywords", "target",   "deadline"};
bool is_known_key(std::string_view key);

struct DocumentMeta {
    std::string id;
    RevVector rev;
    std::string title;
    std::optional<std::string> synopsis;
    std::optional<std::string> language;
    std::optional<std::string> label;
    std::optional<std::string> status;
    std::optional<std::string> notes;
    std::vector<std::string> keywords;
    std::optional<std::uint32_t> target;
    std::optional<std::string> deadline;
    ExtraMap extra;

    friend bool operator==(const DocumentMeta&, const DocumentMeta&) = default;
};

/// A document as read or written: its front matter, body and the content hash of its file bytes.
struct Document {
    DocumentMeta meta;
    std::string body;
    std::string hash;
};

/// A complete, independent copy of the record.
inline DocumentMeta clone_document_meta(const DocumentMeta& m) { return m; }

/// Every CR LF becomes LF, then every remaining CR becomes LF. Idempotent.
std::string normalize_line_endings(std::string_view text);

/// Parses a document text (already LF-normalised). A text without a recognisable front matter
/// is the body of a document with default metadata and a fresh id. A missing id is replaced by
/// a fresh ULID. Throws DocumentError (Yaml) when the front matter does not parse or a known
/// key has a value of the wrong kind.
Document parse_document(std::string_view text, std::string hash);

/// The metadata parse_document reads from `text`, without copying the body (which never changes
/// it). Throws DocumentError Yaml as parse_document does.
DocumentMeta parse_document_meta(std::string_view text);

/// The complete file text for the record and body. Values that would not read back as
/// themselves are written in double quotes, so every rendering parses back to the same fields
/// (extra keys named like a known key cannot be kept apart from it and are left out). Never fails.
std::string render_front_matter(const DocumentMeta& meta, std::string_view body);

/// What render_front_matter writes before the body: the front matter from its opening marker to
/// its closing one, inclusive.
std::string render_front_matter_head(const DocumentMeta& meta);

/// Backslash, double quote, CR, LF and TAB escaped (in that order); nothing else changed.
std::string escape_quoted(std::string_view text);

}  // namespace vantrel::document_io
