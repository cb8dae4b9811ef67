#pragma once
// Bringing one document file in as a story-bible entry: the conversion of its bytes to a
// Markdown body with pictures, the storing of those pictures under StoryBible/assets, and the
// entry's title. Creating the entry itself is the caller's.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/doc_import/blocks.hpp"
#include "vantrel/doc_import/zip_reader.hpp"

namespace vantrel::doc_import {

// A converted document, before the project is touched.
struct ImportedDocument {
    std::string body;                   // Markdown, with one placeholder per picture
    std::vector<ImageAsset> images;     // in document order
    std::vector<std::string> dropped;   // labels of what was left out, in order, repeats kept
    std::uint64_t headings = 0, paragraphs = 0, lists = 0, image_count = 0;
};

// A failure of the conversion or of the asset writing: the command error's kind
// ("invalid_input" or "io") and message.
struct SingleImportError {
    std::string kind;
    std::string message;
};

struct ConvertResult {
    std::optional<ImportedDocument> doc;
    SingleImportError error;
    explicit operator bool() const { return doc.has_value(); }
};

// The largest file the import reads, the size one entry of an imported package may have: a
// larger one is refused before any of it is decoded.
inline constexpr std::uint64_t kMaxDocumentBytes = ZipLimits{}.max_entry_size;

// The refusal of a file of `size` bytes, larger than kMaxDocumentBytes (kind "invalid_input").
SingleImportError too_large_error(std::uint64_t size);

// The text after the file name's last "." (the whole name when it has none), lowercased.
std::string import_extension(std::string_view file_name);
// Picks the reader by the extension (docx, html/htm, odt, rtf, md/txt) and converts the bytes.
// Unsupported extensions fail with "unsupported file format: .<ext>"; reader failures with the
// reader error's text, bytes over kMaxDocumentBytes with too_large_error; all of kind
// "invalid_input".
ConvertResult convert_document(std::string_view bytes, std::string_view file_name);

// The entry title for a file name: the part after its last "/", without the part from its last
// "." on (a leading "." does not count as one).
std::string title_from_file_name(std::string_view file_name);

// Writes the pictures to <root>/StoryBible/assets/<ULID>.<ext> and replaces each placeholder in
// the body with the file's project-relative path. Every file written is listed in `written`, so
// that a later failure can take them away again (remove_files). On failure gives the error (kind
// "io", the system's text); the files written before it are removed already.
std::optional<SingleImportError> store_images(const std::filesystem::path& root, ImportedDocument& doc,
                                              std::vector<std::filesystem::path>& written);
void remove_files(const std::vector<std::filesystem::path>& files);

// Placeholder -> the stored picture's project-relative path, in the order of the pictures.
using ImageLinks = std::vector<std::pair<std::string, std::string>>;
// Writes the pictures as store_images does and gives their links, without touching any body.
std::optional<SingleImportError> store_image_files(const std::filesystem::path& root, const std::vector<ImageAsset>& images,
                                                   std::vector<std::filesystem::path>& written, ImageLinks& links);
// Replaces every placeholder of `links` in the body with its path.
void link_images(std::string& body, const ImageLinks& links);

}  // namespace vantrel::doc_import
