/*
 * Finds the .aff and .dic files for a language code and keeps one loaded Checker per code in the
 * state. dictionary_for asks the cache first, then the downloads folder, then the resource folder.
 * A cached checker is not compared with the files again, so whoever changes them must call evict
 * or clear_dictionary_cache. Nothing here takes a lock.
 */
#include "vantrel/spellcheck/state.hpp"

#include <system_error>

#include "vantrel/spellcheck/catalog.hpp"
#include "vantrel/spellcheck/error.hpp"

namespace vantrel::spellcheck {
namespace fs = std::filesystem;

namespace {

// An error while looking, such as a denied permission, counts as not there.
bool has_metadata(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

struct Pair {
    fs::path aff;
    fs::path dic;
};

// Tries the file names from meta.json first, then those from the catalog, which serves a folder
// that has the files but no usable record. The names come from data files, so they must be plain
// before they are joined to the folder. Both files must exist for a pair to count.
std::optional<Pair> downloaded_pair(const SpellcheckData& data, std::string_view code) {
    if (!data.downloads_dir) return std::nullopt;
    const fs::path folder = *data.downloads_dir / std::string(code);
    if (std::optional<InstalledMeta> meta = read_installed_meta(folder);
        meta && is_plain_file_name(meta->aff) && is_plain_file_name(meta->dic)) {
        Pair p{folder / meta->aff, folder / meta->dic};
        if (has_metadata(p.aff) && has_metadata(p.dic)) return p;
    }
    if (const CatalogEntry* e = find_entry(data.catalog, code);
        e && is_plain_file_name(e->aff) && is_plain_file_name(e->dic)) {
        Pair p{folder / e->aff, folder / e->dic};
        if (has_metadata(p.aff) && has_metadata(p.dic)) return p;
    }
    return std::nullopt;
}

// The first row with the code decides: if one of its two files is missing, the search ends without
// a result.
std::optional<Pair> resource_pair(const SpellcheckData& data, std::string_view code) {
    if (!data.resource_dir) return std::nullopt;
    for (const ResourceDictionary& r : resource_dictionaries()) {
        if (r.code != code) continue;
        const fs::path folder = *data.resource_dir / std::string(r.folder);
        Pair p{folder / (std::string(r.stem) + ".aff"), folder / (std::string(r.stem) + ".dic")};
        if (has_metadata(p.aff) && has_metadata(p.dic)) return p;
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// Built on the first call and kept for the life of the program, so the reference stays valid.
const std::vector<ResourceDictionary>& resource_dictionaries() {
    static const std::vector<ResourceDictionary> table{{"en", "en_US", "en"}, {"es", "es_ANY", "es"}};
    return table;
}

void dictionary_for(SpellcheckData& data, std::string_view code) {
    if (data.checkers.find(code) != data.checkers.end()) return;
    // The code becomes a folder name below: anything but a plain code is an unknown language.
    if (!is_valid_code(code)) throw SpellcheckError::dictionary_not_found(std::string(code));
    std::optional<Pair> pair = downloaded_pair(data, code);
    if (!pair) pair = resource_pair(data, code);
    if (!pair) throw SpellcheckError::dictionary_not_found(std::string(code));
    // Built before the cache is touched, so a constructor that throws leaves no entry behind.
    auto checker = std::make_unique<Checker>(pair->aff, pair->dic);
    data.checkers.insert_or_assign(std::string(code), std::move(checker));
}

// The checker sits behind a pointer, so the reference survives the loading of other languages. It
// ends when this code is evicted, deleted or cleared from the cache.
Checker& checker_for(SpellcheckData& data, std::string_view code) {
    dictionary_for(data, code);
    return *data.checkers.find(code)->second;
}

void clear_dictionary_cache(SpellcheckData& data) { data.checkers.clear(); }

// Does nothing for a code that has no cached checker.
void evict(SpellcheckData& data, std::string_view code) {
    auto it = data.checkers.find(code);
    if (it != data.checkers.end()) data.checkers.erase(it);
}

// Throws for an invalid code or when no downloads folder is set, but returns quietly if the
// language has no folder. After the eviction the next lookup can fall back to the bundled pair.
void delete_downloaded_dictionary(SpellcheckData& data, std::string_view code) {
    if (!data.downloads_dir || !is_valid_code(code)) throw SpellcheckError::dictionary_not_found(std::string(code));
    const fs::path folder = *data.downloads_dir / std::string(code);
    std::error_code ec;
    // symlink_status looks at the link itself, so a link with a missing target still counts as
    // present and is removed.
    if (!fs::exists(fs::symlink_status(folder, ec))) return;
    fs::remove_all(folder, ec);
    if (ec) throw SpellcheckError::io(ec.message());
    evict(data, code);
}

}  // namespace vantrel::spellcheck
