#pragma once
// The project's custom dictionary: words the writer accepted, kept in the spellcheck record while
// the project is open and in `.vantrel/custom-dictionary.dic` of the project (UTF-8, one word per
// line, a line feed after each, written whole through the atomic write). Call with the state's
// lock held.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/spellcheck/state.hpp"

namespace vantrel::spellcheck {

/// <project root>/.vantrel/custom-dictionary.dic, or nothing before a project was activated.
std::optional<std::filesystem::path> custom_dictionary_path(const SpellcheckData& data);

/// The words of the file's text: lines split at line feeds, trimmed of Unicode white space,
/// empty lines skipped.
std::vector<std::string> read_custom_words(std::string_view text);
/// The file's bytes for a set of words: joined by line feeds, with one more after the last.
std::string custom_words_text(const std::vector<std::string>& words);

/// Makes `root` the project of the record and loads its custom words (a missing file gives an
/// empty set). An unreadable file, or one that is not UTF-8, leaves the set empty, marks the load
/// as failed and logs the warning "spellcheck: failed to load custom dictionary: I/O error: ..."
/// under the project-open target. Never throws.
void activate_project(SpellcheckData& data, const std::filesystem::path& root);

/// Adds the word exactly as given and rewrites the file. After a failed load the file is read
/// again first (its words join the set) or, still unreadable, moved aside as
/// `custom-dictionary.dic.unreadable-<UTC time>` so that none of its bytes are lost. Throws
/// SpellcheckError(Io): "No project open", a folder that cannot be made, a failed write (the word
/// then stays in memory).
void add_word(SpellcheckData& data, const std::string& word);
/// Every custom word, in byte order.
std::vector<std::string> list_words(const SpellcheckData& data);

}  // namespace vantrel::spellcheck
