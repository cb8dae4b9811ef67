/*
 * Answers which languages are installed, in which version, and whether the catalog holds a
 * different one, and turns the answers into JSON. It joins three sources: the fixed table of
 * resource dictionaries, the records in the downloads folder and the catalog. For the same code a
 * downloaded record takes precedence over a bundled one. The functions only read the state, and
 * they go by the meta.json records and the table without looking at the .aff and .dic files.
 */
#include "vantrel/spellcheck/listing.hpp"

#include <algorithm>
#include <map>

#include "vantrel/platform/paths.hpp"

namespace vantrel::spellcheck {
namespace fs = std::filesystem;

namespace {

bool is_resource_code(std::string_view code) {
    for (const ResourceDictionary& r : resource_dictionaries())
        if (r.code == code) return true;
    return false;
}

// Covers the codes in the resource table. A code added there needs a label here, or its bundled
// row reads "Unknown".
std::string label_of(std::string_view code) {
    if (code == "en") return "English";
    if (code == "es") return "Spanish";
    return "Unknown";
}

}  // namespace

// Compares for difference, not for order: installed "2.0" against "1.9" in the catalog also counts
// as an update. Without a catalog or an entry for the code the answer is false.
bool update_available(const SpellcheckData& data, std::string_view code, std::string_view installed) {
    const CatalogEntry* e = find_entry(data.catalog, code);
    return e && e->version != installed;
}

// Uses the version from the folder's meta.json when that can be read. Otherwise it builds one from
// the folder name, so "en" gives "bundled-en-1.0", and callers compare that text with the catalog
// like any other version.
std::string resource_version(const SpellcheckData& data, std::string_view folder) {
    if (data.resource_dir) {
        if (std::optional<InstalledMeta> meta = read_installed_meta(*data.resource_dir / std::string(folder)))
            return meta->version;
    }
    return "bundled-" + std::string(folder) + "-1.0";
}

// A readable downloaded record settles the answer. A downloads folder without one falls through to
// the resource table, and a code found in neither gives an empty result.
std::optional<DictionaryStatus> dictionary_status(const SpellcheckData& data, std::string_view code) {
    // The code is a folder name below; no other code has a downloaded record or a resource row.
    if (!is_valid_code(code)) return std::nullopt;
    if (data.downloads_dir) {
        if (std::optional<InstalledMeta> meta = read_installed_meta(*data.downloads_dir / std::string(code))) {
            return DictionaryStatus{std::string(code), meta->version, DictionarySource::Downloaded,
                                    update_available(data, code, meta->version)};
        }
    }
    for (const ResourceDictionary& r : resource_dictionaries()) {
        if (r.code != code) continue;
        std::string v = resource_version(data, r.folder);
        // Worked out before the return statement, which moves `v` away.
        bool update = update_available(data, code, v);
        return DictionaryStatus{std::string(code), std::move(v), DictionarySource::Bundled, update};
    }
    return std::nullopt;
}

// Bundled rows go into the map first and downloaded ones overwrite them by code. A language
// present in both therefore has one row, with both flags set and the downloaded version.
std::vector<AvailableLanguage> language_list(const SpellcheckData& data) {
    std::map<std::string, AvailableLanguage> rows;
    for (const ResourceDictionary& r : resource_dictionaries()) {
        std::string v = resource_version(data, r.folder);
        bool update = update_available(data, r.code, v);
        rows.insert_or_assign(std::string(r.code),
                              AvailableLanguage{std::string(r.code), label_of(r.code), true, false, v, update});
    }
    if (data.downloads_dir) {
        std::error_code ec;
        // If the folder cannot be opened, for example because it does not exist, ec is set, the
        // loop is skipped and the bundled rows are still returned.
        fs::directory_iterator it(*data.downloads_dir, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            // A separate error code, so that an entry whose type cannot be read is skipped without
            // ending the scan.
            std::error_code type_ec;
            if (!it->is_directory(type_ec) || type_ec) continue;
            const std::string name = it->path().filename().native();
            // Only folders a check can reach: the same rule every lookup applies to a code.
            if (!platform::is_valid_utf8(name) || !is_valid_code(name)) continue;
            std::optional<InstalledMeta> meta = read_installed_meta(it->path());
            if (!meta) continue;
            const CatalogEntry* e = find_entry(data.catalog, name);
            // The label comes from the catalog, or is the code itself when the catalog has no
            // entry. It replaces the label_of text of a bundled row.
            rows.insert_or_assign(name, AvailableLanguage{name, e ? e->name : name, is_resource_code(name), true,
                                                          meta->version, update_available(data, name, meta->version)});
        }
    }
    std::vector<AvailableLanguage> out;
    for (auto& [code, row] : rows) out.push_back(std::move(row));  // std::map keeps byte order
    return out;
}

// Starts from the catalog's entries and adds bundled languages it lacks, so those are listed even
// when no catalog is loaded. A language that is only downloaded and not in the catalog gets no
// row.
std::vector<CatalogRow> catalog_rows(const SpellcheckData& data) {
    std::vector<CatalogRow> rows;
    if (data.catalog) {
        for (const CatalogEntry& e : *data.catalog) {
            CatalogRow row{e.code, e.name, e.license, e.version, e.sizeBytes};
            if (std::optional<DictionaryStatus> s = dictionary_status(data, e.code)) {
                row.installed = true;
                // The status names a single source, so just one of the two flags is true here,
                // even if a bundled copy also exists. language_list differs by setting both.
                row.downloaded = s->source == DictionarySource::Downloaded;
                row.bundled = s->source == DictionarySource::Bundled;
                row.updateAvailable = s->updateAvailable;
                row.installedVersion = s->installedVersion;
            }
            rows.push_back(std::move(row));
        }
    }
    for (const AvailableLanguage& l : language_list(data)) {
        if (!l.bundled) continue;
        bool listed = std::any_of(rows.begin(), rows.end(), [&](const CatalogRow& r) { return r.code == l.code; });
        if (listed) continue;
        // With no catalog entry there is no licence text or size to show and no version to
        // compare, hence the empty string, the 0 and no update. The installed version fills both
        // version members.
        rows.push_back(CatalogRow{l.code, l.label, "", l.version.value_or(""), 0, true, l.downloaded, true, false,
                                  l.version});
    }
    // A stable sort keeps entries with the same code in catalog order.
    std::stable_sort(rows.begin(), rows.end(), [](const CatalogRow& a, const CatalogRow& b) { return a.code < b.code; });
    return rows;
}

// ordered_json writes the keys in the order they are assigned, so reordering these lines changes
// the output.
nlohmann::ordered_json to_json(const DictionaryStatus& s) {
    nlohmann::ordered_json j;
    j["code"] = s.code;
    j["installedVersion"] = s.installedVersion;
    j["source"] = s.source == DictionarySource::Downloaded ? "downloaded" : "bundled";
    j["updateAvailable"] = s.updateAvailable;
    return j;
}

nlohmann::ordered_json to_json(const AvailableLanguage& l) {
    nlohmann::ordered_json j;
    j["code"] = l.code;
    j["label"] = l.label;
    j["bundled"] = l.bundled;
    j["downloaded"] = l.downloaded;
    // A missing version is written as null instead of being left out, so the object has the same
    // keys either way.
    j["version"] = l.version ? nlohmann::ordered_json(*l.version) : nlohmann::ordered_json(nullptr);
    j["updateAvailable"] = l.updateAvailable;
    return j;
}

nlohmann::ordered_json to_json(const CatalogRow& r) {
    nlohmann::ordered_json j;
    j["code"] = r.code;
    j["name"] = r.name;
    j["license"] = r.license;
    j["version"] = r.version;
    j["sizeBytes"] = r.sizeBytes;
    j["installed"] = r.installed;
    j["downloaded"] = r.downloaded;
    j["bundled"] = r.bundled;
    j["updateAvailable"] = r.updateAvailable;
    // Null when no version is installed, while `version` above is the one on offer.
    j["installedVersion"] = r.installedVersion ? nlohmann::ordered_json(*r.installedVersion) : nlohmann::ordered_json(nullptr);
    return j;
}

}  // namespace vantrel::spellcheck
