#pragma once
// Text checking and suggestions. Positions count Unicode code points of the text after its
// normalisation to Form C. Word characters are ASCII letters, Alphabetic code points from U+00AA
// on, and the ASCII apostrophe (trimmed from both ends of a word); everything else separates
// words, the typographic apostrophe U+2019 included.
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/spellcheck/state.hpp"

namespace vantrel::spellcheck {

struct Misspelling {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string word;
    bool operator==(const Misspelling&) const = default;
};
/// {"start", "end", "word"}.
nlohmann::ordered_json to_json(const Misspelling& m);

/// The text normalised to Form C (invalid UTF-8 is read leniently, as U+FFFD).
std::string nfc(std::string_view text);
/// The words of NFC text with their code-point ranges, in text order.
std::vector<Misspelling> scan_words(std::string_view nfc_text);
/// Full Unicode lower-casing (final sigma included).
std::string lower(std::string_view text);

/// The words of `text` that the checker of `lang` does not know and the custom words do not hold
/// (exactly, or in lower case). Call with the state's lock held. Throws SpellcheckError from the
/// dictionary lookup (also for an empty text).
std::vector<Misspelling> check_text(SpellcheckData& data, std::string_view text, std::string_view lang);
/// Hunspell's suggestions for `word` (normalised to Form C, otherwise untouched). A word holding
/// a NUL character has no suggestions. Call with the state's lock held. Throws SpellcheckError
/// from the dictionary lookup.
std::vector<std::string> suggest(SpellcheckData& data, std::string_view word, std::string_view lang);

/// Removes the misspellings whose word the thesaurus database knows (tables `relations` and
/// `senses`, column `word`, compared with SQLite's NOCASE). The database is opened read-only and
/// never created; when it cannot be opened or queried the list is answered unfiltered.
std::vector<Misspelling> thesaurus_crosscheck(const std::filesystem::path& db, std::vector<Misspelling> misspellings);

}  // namespace vantrel::spellcheck
