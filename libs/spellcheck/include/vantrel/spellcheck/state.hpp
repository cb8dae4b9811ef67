#pragma once
// The spellcheck record shared by every spellcheck operation: the dictionary folders, the catalog,
// the open project's custom words and the cache of Hunspell checkers (one per language code). The
// record has no lock of its own: its owner (the managed spellcheck state) guards it with one mutex
// and every function here is called with that mutex held.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vantrel/spellcheck/catalog.hpp"
#include "vantrel/spellcheck/checker.hpp"

namespace vantrel::spellcheck {

struct SpellcheckData {
    /// `dictionaries` of the application's resource folder (the dictionaries that ship with it).
    std::optional<std::filesystem::path> resource_dir;
    /// `dictionaries` of the application data folder (one folder per downloaded code).
    std::optional<std::filesystem::path> downloads_dir;
    /// The catalog file the catalog was read from.
    std::optional<std::filesystem::path> catalog_path;
    /// The catalog in file order; absent (read as empty) until one loaded.
    std::optional<std::vector<CatalogEntry>> catalog;
    /// The open project's root folder; unset until the first project is activated.
    std::optional<std::filesystem::path> project_root;
    /// The checkers made so far, by code (compared byte for byte).
    std::map<std::string, std::unique_ptr<Checker>, std::less<>> checkers;
    /// The open project's custom dictionary.
    std::unordered_set<std::string> custom_words;
    /// Set when the project's custom dictionary file exists but could not be read at activation:
    /// the in-memory set then does not hold its words, so it must not simply overwrite the file.
    bool custom_load_failed = false;
    /// Codes whose install or update is running (one run per code at a time).
    std::set<std::string, std::less<>> installing;
};

/// One row of the table of dictionaries that ship as resources, searched in this order.
struct ResourceDictionary {
    std::string_view code;
    std::string_view stem;
    std::string_view folder;
};
/// {"en", "en_US", "en"}, {"es", "es_ANY", "es"}.
const std::vector<ResourceDictionary>& resource_dictionaries();

/// Makes sure the cache holds a checker for exactly `code`: the downloaded dictionary (its
/// `meta.json` file names, else the first catalog entry's), else the resource dictionary. Throws
/// SpellcheckError: DictionaryNotFound when no source has both files (also for a code that is not
/// a plain folder name), LoadFailed "invalid path" for a path that is not valid UTF-8.
void dictionary_for(SpellcheckData& data, std::string_view code);
/// The cached checker of `code` (dictionary_for first); never null after it succeeded.
Checker& checker_for(SpellcheckData& data, std::string_view code);
/// Drops and destroys every cached checker.
void clear_dictionary_cache(SpellcheckData& data);
/// Drops and destroys the checker of one code; a code without one is no error.
void evict(SpellcheckData& data, std::string_view code);
/// Deletes the downloaded dictionary of `code`: its folder in the downloads folder (a link there
/// is removed, not followed), then its cached checker. A code with nothing downloaded changes
/// nothing. Throws SpellcheckError: DictionaryNotFound when there is no downloads folder or the
/// code is not one is_valid_code admits (nothing is touched); Io with the system's text when the
/// folder cannot be removed whole (the checker then stays cached).
void delete_downloaded_dictionary(SpellcheckData& data, std::string_view code);

}  // namespace vantrel::spellcheck
