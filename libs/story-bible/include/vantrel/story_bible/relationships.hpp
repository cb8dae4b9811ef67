#pragma once
// Typed relationships between entries. The owning entry's front matter lists its outbound
// relationships under "relationships"; the index mirrors them in story_relationship, which is what
// lets an entry see the relationships that point at it. No operation here writes the file of the
// entry pointed at.
//
// The functions that take a connection run while the caller holds the index lock; they throw
// IndexError for index failures and DocumentError for a failed write.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/db_index/derived_facts.hpp"
#include "vantrel/db_index/sqlite.hpp"
#include "vantrel/document_io/yaml.hpp"

namespace vantrel::story_bible {

/// One relationship as a caller gives it.
struct RelationshipInput {
    std::string to_ulid;
    std::string rel_type;
    std::optional<std::string> forward_label;
    std::optional<std::string> reverse_label;
};

/// The front-matter items of the inputs, one mapping per input in order: target, type, then
/// forwardLabel and reverseLabel when present.
std::vector<document_io::YamlValue> relationship_inputs_to_yaml(const std::vector<RelationshipInput>& inputs);

/// One relationship seen from an entry.
struct RelationshipView {
    std::string to_ulid;  // the other entry, whichever way the row runs
    std::string to_title;
    std::string rel_type;
    std::optional<std::string> forward_label;  // the label of this entry's side
    std::optional<std::string> reverse_label;  // always none
    bool outbound = false;
};
nlohmann::ordered_json to_json(const RelationshipView& v);

/// The entry's relationships both ways ("fulfills" rows included), in the order the index gives
/// them, leaving out those whose other end is trashed or missing. A title that cannot be read is "".
std::vector<RelationshipView> relationship_views(db_index::Connection& conn, const std::string& ulid);

/// The entry's own rows other than "fulfills", every one of them (targets trashed or gone
/// included), in the order they were stored.
std::vector<RelationshipInput> owned_relationship_rows(db_index::Connection& conn, const std::string& ulid);

/// The file of the entry whose index row is `ulid`, or none when it has no row, is not a Markdown
/// document, or its path cannot be trusted to stay in the project.
std::optional<std::filesystem::path> entry_file_of(db_index::Connection& conn, const std::filesystem::path& root,
                                                   const std::string& ulid);

/// Rewrites the entry file's "relationships" list to `items` (the key removed when there are
/// none), under the conflict check of the hash read. A file that cannot be read or does not parse
/// is left alone. Throws DocumentError when the write fails (a change made meanwhile: Conflict).
void write_relationship_items(const std::filesystem::path& file, const std::vector<RelationshipInput>& items);

/// Rewrites the owner's list from its stored rows (owned_relationship_rows): every row it owns
/// stays listed, "fulfills" rows never are. Nothing is written when the entry has no usable file;
/// throws IndexError when the rows cannot be read, DocumentError when the write fails.
void rewrite_relationships_from_index(db_index::Connection& conn, const std::filesystem::path& root,
                                      const std::string& ulid);

}  // namespace vantrel::story_bible
