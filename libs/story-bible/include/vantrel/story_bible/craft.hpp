#pragma once
// The story-bible facts a document's front matter gives the index: its typed relationships, the
// beats a scene fulfils, the scenes a theme appears in (with what it means there) and the
// methodology that scaffolded the entry. The derivation is pure; applying it writes the index
// rows the document owns. Every save of a story-bible document and every rebuild of the index
// derive the same rows from the same files.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/db_index/derived_facts.hpp"
#include "vantrel/db_index/sqlite.hpp"
#include "vantrel/document_io/format.hpp"

namespace vantrel::story_bible {

/// Whether the `type` value (tags followed) is exactly five bytes equal to `name` ("scene" or
/// "theme") with ASCII case folded. No trimming.
bool type_is(const document_io::ExtraMap& extra, const char* name);

/// What a document's `scaffolded_by` asks of its scaffold row.
struct ScaffoldMarker {
    enum class Action { Remove, Set, Keep };
    Action action = Action::Keep;
    std::string family;
    std::string methodology_id;
};
/// Missing, not a string or empty: Remove. "family:id" with both sides non-empty: Set. A bare
/// methodology id of the catalogue: Set with its family. Anything else: Keep.
ScaffoldMarker scaffold_marker(const document_io::ExtraMap& extra);

/// One appearance of a theme in a scene.
struct ThemeAppearance {
    std::string scene;
    std::optional<std::string> meaning;
};
/// The scenes a theme names in `appears_in`, each once (the first element naming a scene gives
/// its meaning), in document order; none when the document is no theme or `appears_in` is not a
/// sequence.
std::optional<std::vector<ThemeAppearance>> theme_appearances(const document_io::ExtraMap& extra);

/// Everything one document contributes.
struct DocumentFacts {
    std::vector<db_index::RelationshipEdge> relationships;
    /// Set for scenes only (possibly empty): the beat ids of beats_fulfilled.
    std::optional<std::vector<std::string>> fulfils;
    /// Set for themes with an appears_in sequence.
    std::optional<std::vector<ThemeAppearance>> appearances;
    ScaffoldMarker scaffold;
};
DocumentFacts derive_document_facts(const document_io::ExtraMap& extra);

/// Writes the facts of the document `ulid`: its relationship rows (its "fulfills" rows too when
/// it is a scene), its scaffold row, and for a theme each scene it names or named before gets the
/// rows it has from other themes (in stored order) followed by this theme's row, written once per
/// scene. Every step runs even when an earlier one failed; failures are dropped. The caller holds
/// the index lock (and may hold a transaction).
void apply_document_facts(db_index::Connection& conn, const std::string& ulid, const DocumentFacts& facts);

/// derive_document_facts then apply_document_facts: the call a document save makes for a
/// story-bible document after writing it.
void sync_craft_links(db_index::Connection& conn, const std::string& ulid, const document_io::ExtraMap& extra);

/// For a rebuild: the theme rows of every scene named by the given (theme ulid, front matter)
/// documents, gathered before any is written, each scene's list in document order without
/// repeating a theme. Keyed by scene ulid.
std::map<std::string, std::vector<db_index::CraftLinkInput>> theme_rows_by_scene(
    const std::vector<std::pair<std::string, const document_io::ExtraMap*>>& documents);

/// One (family, methodology id) per family, from the most recently created scaffolded entry of
/// that family that is not in the trash (later ulids win ties of the creation time), by family.
std::vector<std::pair<std::string, std::string>> applied_methodologies(db_index::Connection& conn);

}  // namespace vantrel::story_bible
