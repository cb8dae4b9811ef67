#pragma once
// What the front-end shows of the dictionaries: the installed state of one code, the languages
// usable for checking, and the catalog with each entry's installed state. Read-only: nothing is
// loaded, downloaded or written. Call with the state's lock held.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/spellcheck/state.hpp"

namespace vantrel::spellcheck {

enum class DictionarySource { Bundled, Downloaded };

struct DictionaryStatus {
    std::string code;
    std::string installedVersion;
    DictionarySource source = DictionarySource::Bundled;
    bool updateAvailable = false;
};

struct AvailableLanguage {
    std::string code;
    std::string label;
    bool bundled = false;
    bool downloaded = false;
    std::optional<std::string> version;
    bool updateAvailable = false;
};

struct CatalogRow {
    std::string code;
    std::string name;
    std::string license;
    std::string version;
    std::uint64_t sizeBytes = 0;
    bool installed = false;
    bool downloaded = false;
    bool bundled = false;
    bool updateAvailable = false;
    std::optional<std::string> installedVersion;
};

/// True when the first catalog entry of `code` offers a version other than `installed` (plain
/// text inequality; false without an entry).
bool update_available(const SpellcheckData& data, std::string_view code, std::string_view installed);
/// The version in the `meta.json` beside a resource dictionary, else "bundled-<folder>-1.0".
std::string resource_version(const SpellcheckData& data, std::string_view folder);
/// The downloaded record's state, else the resource dictionary's, else nothing.
std::optional<DictionaryStatus> dictionary_status(const SpellcheckData& data, std::string_view code);
/// The resource languages and the downloaded ones with a readable record, sorted by code bytes.
std::vector<AvailableLanguage> language_list(const SpellcheckData& data);
/// Every catalog entry with its installed state, plus the resource languages the catalog lacks,
/// stably sorted by code bytes.
std::vector<CatalogRow> catalog_rows(const SpellcheckData& data);

nlohmann::ordered_json to_json(const DictionaryStatus& s);
nlohmann::ordered_json to_json(const AvailableLanguage& l);
nlohmann::ordered_json to_json(const CatalogRow& r);

}  // namespace vantrel::spellcheck
