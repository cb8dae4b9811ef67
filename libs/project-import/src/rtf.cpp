// The RTF body text of the project import, read by the single-document import's RTF reader.
#include "vantrel/project_import/rtf.hpp"

#include "vantrel/doc_import/readers.hpp"
#include "vantrel/doc_import/text.hpp"

namespace vantrel::project_import {

char32_t windows1252_char(std::uint8_t byte) { return doc_import::windows1252_char(byte); }

void flush_run(std::string& run, std::string& paragraph, bool bold, bool italic, bool strike) {
    doc_import::flush_rtf_run(run, paragraph, bold, italic, strike);
}

std::string rtf_to_text(std::string_view s) {
    auto doc = doc_import::read_rtf_document(s, doc_import::RtfReading::Text);
    return doc ? std::move(doc->body) : std::string();
}

}  // namespace vantrel::project_import
