#pragma once
// The one error type of spell checking: every fallible operation of this library throws it, and
// the command layer answers it as the error record of kind "internal" with its display text.
#include <stdexcept>
#include <string>

namespace vantrel::spellcheck {

class SpellcheckError : public std::runtime_error {
public:
    enum class Kind { DictionaryNotFound, LoadFailed, DownloadFailed, ChecksumMismatch, CatalogParse, Io };

    /// "Dictionary not found for language '<code>'".
    static SpellcheckError dictionary_not_found(const std::string& code);
    /// "Failed to load dictionary: <message>".
    static SpellcheckError load_failed(const std::string& message);
    /// "Download failed: <message>".
    static SpellcheckError download_failed(const std::string& message);
    /// "Checksum mismatch: expected <expected>, got <actual>".
    static SpellcheckError checksum_mismatch(const std::string& expected, const std::string& actual);
    /// "Catalog parse error: <message>".
    static SpellcheckError catalog_parse(const std::string& message);
    /// "I/O error: <message>" (the system's text, or a plain message).
    static SpellcheckError io(const std::string& message);

    Kind kind() const noexcept { return kind_; }
    /// The display text (what() gives the same).
    const std::string& display() const noexcept { return display_; }

private:
    SpellcheckError(Kind kind, std::string display)
        : std::runtime_error(display), kind_(kind), display_(std::move(display)) {}
    Kind kind_;
    std::string display_;
};

}  // namespace vantrel::spellcheck
