/*
 * Builds each SpellcheckError from its kind and a finished message, so the wording lives in one
 * place. Callers pass only the varying detail and no prefix of their own: io("No project open")
 * reads "I/O error: No project open".
 */
#include "vantrel/spellcheck/error.hpp"

namespace vantrel::spellcheck {

SpellcheckError SpellcheckError::dictionary_not_found(const std::string& code) {
    return {Kind::DictionaryNotFound, "Dictionary not found for language '" + code + "'"};
}
SpellcheckError SpellcheckError::load_failed(const std::string& message) {
    return {Kind::LoadFailed, "Failed to load dictionary: " + message};
}
SpellcheckError SpellcheckError::download_failed(const std::string& message) {
    return {Kind::DownloadFailed, "Download failed: " + message};
}
SpellcheckError SpellcheckError::checksum_mismatch(const std::string& expected, const std::string& actual) {
    return {Kind::ChecksumMismatch, "Checksum mismatch: expected " + expected + ", got " + actual};
}
SpellcheckError SpellcheckError::catalog_parse(const std::string& message) {
    return {Kind::CatalogParse, "Catalog parse error: " + message};
}
SpellcheckError SpellcheckError::io(const std::string& message) { return {Kind::Io, "I/O error: " + message}; }

}  // namespace vantrel::spellcheck
