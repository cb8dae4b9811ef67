/*
 * Turns the JSON catalog of dictionaries and the meta.json record in a dictionary's folder into
 * typed values, and writes that record back. Catalog text goes from load_catalog through
 * parse_catalog to parse_entry, and a problem on the way surfaces as a SpellcheckError. Reading an
 * installed record never reports why it failed: a missing, unreadable or malformed meta.json gives
 * an empty result. The two name checks at the end decide which codes and file names may be
 * appended to a folder path.
 */
#include "vantrel/spellcheck/catalog.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "vantrel/platform/error.hpp"
#include "vantrel/platform/json.hpp"
#include "vantrel/spellcheck/error.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::spellcheck {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Carries the message for a bad entry up to parse_catalog, which catches it and rethrows it as a
// catalog_parse error. It does not derive from std::exception, so the entry helpers must run
// inside that try block.
struct Fault {
    std::string message;
};

// The order matters twice: it is the position of each value in the array form of an entry, and it
// must match the member list in entry_from_values. The nine strings come first and sizeBytes stays
// last, at index 9.
const char* const kEntryKeys[10] = {"code", "name",    "license",   "upstreamDir", "aff",
                                    "dic",  "version", "affSha256", "dicSha256",   "sizeBytes"};

std::string string_field(const json& v, std::string_view key, std::size_t index) {
    if (!v.is_string())
        throw Fault{fmt::format("entry {}: `{}` must be a string, found {}", index, key, v.type_name())};
    return v.get<std::string>();
}

// The parser stores a plain non-negative literal as unsigned; the second branch takes a signed
// value that is not negative. Values such as -1, 1.5 or "10" reach the throw, so -1 in entry 2
// ends with "found -1".
std::uint64_t size_field(const json& v, std::size_t index) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    throw Fault{fmt::format("entry {}: `sizeBytes` must be a non-negative integer, found {}", index,
                            v.is_null() ? std::string("null") : v.dump())};
}

// Expects ten non-null pointers in the order of kEntryKeys. Fields are checked in that order, so
// the first one of the wrong type is the one reported.
CatalogEntry entry_from_values(const json* values[10], std::size_t index) {
    CatalogEntry e;
    std::string* strings[9] = {&e.code, &e.name, &e.license, &e.upstreamDir, &e.aff,
                               &e.dic,  &e.version, &e.affSha256, &e.dicSha256};
    for (int i = 0; i < 9; ++i) *strings[i] = string_field(*values[i], kEntryKeys[i], index);
    e.sizeBytes = size_field(*values[9], index);
    return e;
}

// Accepts an entry as an object, where unknown keys are ignored, or as an array of exactly ten
// values. Both forms are reduced to pointers into `item`, so nothing is copied until the types
// have been checked.
CatalogEntry parse_entry(const json& item, std::size_t index) {
    const json* values[10];
    if (item.is_object()) {
        for (int i = 0; i < 10; ++i) {
            auto it = item.find(kEntryKeys[i]);
            if (it == item.end()) throw Fault{fmt::format("entry {}: missing field `{}`", index, kEntryKeys[i])};
            values[i] = &*it;
        }
    } else if (item.is_array()) {
        if (item.size() != 10)
            throw Fault{fmt::format("entry {}: an entry array holds 10 values, found {}", index, item.size())};
        for (int i = 0; i < 10; ++i) values[i] = &item[i];
    } else {
        throw Fault{fmt::format("entry {}: expected an object or an array, found {}", index, item.type_name())};
    }
    return entry_from_values(values, index);
}

// `error` is written only when the result is empty. Exceptions other than ReadFileError pass
// through to the caller.
std::optional<std::string> read_file(const fs::path& p, std::string& error) {
    try {
        // Regular files only: a pipe or device in its place is refused rather than waited on.
        return util_io::read_whole_file(p);
    } catch (const util_io::ReadFileError& e) {
        error = e.what();
        return std::nullopt;
    }
}

}  // namespace

// All or nothing: one bad entry rejects the whole catalog. An empty array is valid and gives an
// empty list, and entries with the same code are all kept.
std::vector<CatalogEntry> parse_catalog(std::string_view text) {
    json doc;
    try {
        doc = platform::parse_json_strict(text);
    } catch (const platform::PlatformError& e) {
        throw SpellcheckError::catalog_parse(e.detail());
    }
    if (!doc.is_array()) throw SpellcheckError::catalog_parse(std::string("expected an array, found ") + doc.type_name());
    std::vector<CatalogEntry> out;
    out.reserve(doc.size());
    try {
        for (std::size_t i = 0; i < doc.size(); ++i) out.push_back(parse_entry(doc[i], i));
    } catch (const Fault& f) {
        throw SpellcheckError::catalog_parse(f.message);
    }
    return out;
}

// A file that cannot be read is an io error, while one that reads but does not parse is a
// catalog_parse error.
std::vector<CatalogEntry> load_catalog(const fs::path& file) {
    std::string error;
    std::optional<std::string> text = read_file(file, error);
    if (!text) throw SpellcheckError::io(error);
    return parse_catalog(*text);
}

// The pointer refers into the catalog's vector and is valid only until that vector changes. With
// duplicate codes the first entry wins, and a catalog that is not loaded looks the same as an
// unknown code.
const CatalogEntry* find_entry(const std::optional<std::vector<CatalogEntry>>& catalog, std::string_view code) {
    if (!catalog) return nullptr;
    for (const CatalogEntry& e : *catalog)
        if (e.code == code) return &e;
    return nullptr;
}

// Takes the same two shapes as a catalog entry, here an object or an array of exactly five
// strings. The catch covers the JSON parser's errors, so malformed text ends in the same empty
// result as a missing key.
std::optional<InstalledMeta> parse_installed_meta(std::string_view text) {
    // This order serves both the array form and the InstalledMeta initialiser below. The keys are
    // written with underscores, unlike affSha256 and dicSha256 in the catalog.
    static const char* const keys[5] = {"version", "aff", "dic", "aff_sha256", "dic_sha256"};
    try {
        json doc = platform::parse_json_strict(text);
        const json* values[5];
        if (doc.is_object()) {
            for (int i = 0; i < 5; ++i) {
                auto it = doc.find(keys[i]);
                if (it == doc.end()) return std::nullopt;
                values[i] = &*it;
            }
        } else if (doc.is_array() && doc.size() == 5) {
            for (int i = 0; i < 5; ++i) values[i] = &doc[i];
        } else {
            return std::nullopt;
        }
        for (const json* v : values)
            if (!v->is_string()) return std::nullopt;
        return InstalledMeta{values[0]->get<std::string>(), values[1]->get<std::string>(), values[2]->get<std::string>(),
                             values[3]->get<std::string>(), values[4]->get<std::string>()};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<InstalledMeta> read_installed_meta(const fs::path& folder) {
    std::string error;
    std::optional<std::string> text = read_file(folder / "meta.json", error);
    if (!text) return std::nullopt;
    return parse_installed_meta(*text);
}

// The keys must stay the same as those parse_installed_meta looks up, otherwise a freshly written
// record would read back as absent. All five are required there.
std::string installed_meta_text(const InstalledMeta& m) {
    nlohmann::ordered_json j;
    j["version"] = m.version;
    j["aff"] = m.aff;
    j["dic"] = m.dic;
    j["aff_sha256"] = m.aff_sha256;
    j["dic_sha256"] = m.dic_sha256;
    return platform::to_pretty_json(j);
}

// Replaces an existing record. The folder must already exist, since opening a stream creates the
// file but no directories.
void write_installed_meta(const fs::path& folder, const InstalledMeta& meta) {
    const std::string text = installed_meta_text(meta);
    std::ofstream out(folder / "meta.json", std::ios::binary | std::ios::trunc);
    if (!out) throw SpellcheckError::io(std::error_code(errno, std::generic_category()).message());
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Flushing before the test brings out write errors that would otherwise stay in the stream's
    // buffer until it is destroyed.
    out.flush();
    if (!out) throw SpellcheckError::io("could not write " + (folder / "meta.json").string());
}

// Codes become folder names, so the allowed set leaves out dots, separators and spaces: "pt_BR"
// passes, while "../en", an empty code and one of 33 characters do not.
bool is_valid_code(std::string_view code) {
    if (code.empty() || code.size() > 32) return false;
    for (char c : code) {
        // The ranges are spelled out so that the answer does not depend on the C locale, as
        // isalnum would.
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Accepts a single path component, so that joining it to a folder cannot lead elsewhere.
// "en_US.aff" passes; "..", "a/b.aff" and "C:x" are refused. Dots inside a name are fine.
bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
    return true;
}

}  // namespace vantrel::spellcheck
