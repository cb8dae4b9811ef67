#pragma once
// The dictionary catalog (every downloadable Hunspell dictionary, a resource file read once at
// start-up) and the record `meta.json` that each downloaded dictionary keeps in its own folder.
// Pure functions over text and files; safe from any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::spellcheck {

/// One dictionary of the catalog, fields in their declared order (the order of the array form).
struct CatalogEntry {
    std::string code;
    std::string name;
    std::string license;
    std::string upstreamDir;
    std::string aff;
    std::string dic;
    std::string version;
    std::string affSha256;
    std::string dicSha256;
    std::uint64_t sizeBytes = 0;
    bool operator==(const CatalogEntry&) const = default;
};

/// The record of one downloaded dictionary (`meta.json`).
struct InstalledMeta {
    std::string version;
    std::string aff;
    std::string dic;
    std::string aff_sha256;
    std::string dic_sha256;
    bool operator==(const InstalledMeta&) const = default;
};

/// Parses catalog text: one JSON array of entries, each an object with the ten keys (all
/// required, none twice, others ignored) or an array of exactly the ten values. All or nothing:
/// throws SpellcheckError(CatalogParse) naming the first fault.
std::vector<CatalogEntry> parse_catalog(std::string_view text);
/// Reads and parses the catalog file. Throws SpellcheckError: Io when it cannot be read,
/// CatalogParse when it does not parse.
std::vector<CatalogEntry> load_catalog(const std::filesystem::path& file);
/// The first entry with exactly this code, or nullptr (also when `catalog` is absent).
const CatalogEntry* find_entry(const std::optional<std::vector<CatalogEntry>>& catalog, std::string_view code);

/// Parses `meta.json` text (object with the five keys, or an array of the five values); nothing
/// when it does not parse.
std::optional<InstalledMeta> parse_installed_meta(std::string_view text);
/// The record of a dictionary folder's `meta.json`; nothing when the file is missing, unreadable
/// or malformed.
std::optional<InstalledMeta> read_installed_meta(const std::filesystem::path& folder);
/// The five keys in order, two-space indent, no newline after the closing brace.
std::string installed_meta_text(const InstalledMeta& meta);
/// Writes `meta.json` into `folder` with a plain create-or-truncate write. Throws
/// SpellcheckError(Io) on failure.
void write_installed_meta(const std::filesystem::path& folder, const InstalledMeta& meta);

/// A language code usable as a folder name: 1 to 32 of A-Z, a-z, 0-9, '_' and '-'. Every code
/// that reaches a path is checked with this first; any other code counts as an unknown language.
bool is_valid_code(std::string_view code);
/// A dictionary file name usable inside a dictionary folder: one path component, not "." or
/// "..", without '/', '\\', ':' or a NUL byte.
bool is_plain_file_name(std::string_view name);

}  // namespace vantrel::spellcheck
