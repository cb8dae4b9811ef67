#pragma once
// Reading a ZIP entry as text for the project-import readers, with the import's error texts.
#include <string>
#include <string_view>

#include "vantrel/doc_import/zip_reader.hpp"

namespace vantrel::project_import {

/// The entry's whole content as UTF-8 text. Throws ImportError: Parse "epub: missing <name>" when
/// the entry cannot be opened, Parse with the reader's text when it exceeds the archive limits,
/// Io when reading fails or the content is not UTF-8.
std::string read_zip_entry_text(doc_import::ZipArchive& archive, std::string_view name);

}  // namespace vantrel::project_import
