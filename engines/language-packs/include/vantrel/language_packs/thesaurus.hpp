#pragma once
// The thesaurus pack: its gzip-compressed JSON-lines source, the SQLite database built from it,
// and the lookup of one word's senses with their synonyms and antonyms.
//
// Source: one JSON object per line, {"word": text, "senses": [{"pos": text|null,
// "definition": text|null, "synonyms": [text], "antonyms": [text]}]}; every member but "word" may
// be left out, other members are skipped, a member twice in one object is an error.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::language_packs {

struct SourceSense {
    std::optional<std::string> pos;
    std::optional<std::string> definition;
    std::vector<std::string> synonyms;
    std::vector<std::string> antonyms;
};

struct SourceEntry {
    std::string word;
    std::vector<SourceSense> senses;
};

/// Decodes the first gzip member and reads its lines. Throws PackError: "I/O error: " for gzip
/// and UTF-8 faults, "JSON parse error on line N: " for the first line that is not an entry.
std::vector<SourceEntry> read_thesaurus_source(std::string_view compressed);

/// Reads one trimmed, non-empty source line. Throws JsonReadError.
SourceEntry parse_source_line(std::string_view line);

/// Builds the database at `path` (created or added to): WAL journal, the tables "senses" and
/// "relations" filled in one transaction, then their case-insensitive word indexes. Throws
/// PackError ("SQLite error: ", or "I/O error: " when the folder cannot be made).
void build_thesaurus_db(const std::filesystem::path& path, const std::vector<SourceEntry>& entries);

struct ThesaurusSense {
    std::optional<std::string> pos;
    std::optional<std::string> definition;
    std::vector<std::string> synonyms;
    std::vector<std::string> antonyms;
    bool has_relations() const { return !synonyms.empty() || !antonyms.empty(); }
};

struct ThesaurusResult {
    std::string word;
    std::vector<ThesaurusSense> senses;
    bool has_relations() const;
};

/// Looks `word` up (ASCII case-insensitively, bound exactly as given) in the database at `db`.
/// The connection stays open for the next lookup while the file is the same one (device, inode,
/// size, modification time); any other file is opened afresh. Throws PackError("SQLite error: ...").
ThesaurusResult lookup_in_db(const std::filesystem::path& db, const std::string& word);

/// Closes the connection kept for `db`, if any, before its files are removed or replaced.
void close_thesaurus(const std::filesystem::path& db);

}  // namespace vantrel::language_packs
