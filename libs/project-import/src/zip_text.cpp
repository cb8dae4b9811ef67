/*
 * Reads one archive entry as text and turns the archive reader's error kinds into ImportError, so
 * a caller gets either the text or that one exception type.
 */
#include "zip_text.hpp"

#include "vantrel/project_import/project_import.hpp"

namespace vantrel::project_import {

std::string read_zip_entry_text(doc_import::ZipArchive& archive, std::string_view name) {
    doc_import::ZipError err;
    auto text = archive.read_text(name, err);
    if (text) return std::move(*text);
    switch (err.kind) {
        case doc_import::ZipErrorKind::Missing: throw ImportError::parse("epub: missing " + std::string(name));
        case doc_import::ZipErrorKind::Limit:
        case doc_import::ZipErrorKind::NotZip: throw ImportError::parse(err.message);
        case doc_import::ZipErrorKind::Read:
        case doc_import::ZipErrorKind::Io: break;
    }
    // Standing after the switch, this also covers a kind that no case lists.
    throw ImportError::io(err.message);
}

}  // namespace vantrel::project_import
