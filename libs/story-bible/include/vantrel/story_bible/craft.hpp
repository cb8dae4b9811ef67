#pragma once
// The story-bible facts a document's front matter gives the index: its typed relationships, the
// beats a scene fulfils, the scenes a theme appears in (with what it means there) and the
// methodology that scaffolded the entry. This is the only place these rules are written: the
// index's document derivation (the save, the rebuild, the binder's moves and copies) calls
// derive_bible_facts and apply_bible_facts, so every road leaves the rows a rebuild from an
// empty index would derive from the same files.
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

/// The scaffold row `scaffolded_by` gives: "family:id" with both sides non-empty as written; a
/// bare methodology id of the catalogue with its family; anything else (missing, empty, not a
/// string, a side empty, an unknown id) none, so the entry holds no scaffold row.
std::optional<std::pair<std::string, std::string>> scaffold_marker(const document_io::ExtraMap& extra);

/// One appearance of a theme in a scene.
struct ThemeAppearance {
    std::string scene;
    std::optional<std::string> meaning;
    bool operator==(const ThemeAppearance&) const = default;
};
/// The scenes a theme names in `appears_in`, each once (the first element naming a scene gives
/// its meaning; an empty meaning is none), in document order; empty when the document is no
/// theme or `appears_in` is not a sequence.
std::vector<ThemeAppearance> theme_appearances(const document_io::ExtraMap& extra);

/// Everything one story-bible document contributes to the index besides its node row, body,
/// wiki links and keywords.
struct BibleFacts {
    std::vector<db_index::RelationshipEdge> relationships;
    /// A scene's fulfilled beats (`beats_fulfilled`, repeats kept); empty for other types.
    std::vector<std::string> fulfils;
    /// A theme's scenes.
    std::vector<ThemeAppearance> theme_scenes;
    /// (family, methodology id).
    std::optional<std::pair<std::string, std::string>> scaffold;
};

/// Pure: the facts of one front matter. A document outside the story bible has none (the empty
/// record), which its caller uses instead.
BibleFacts derive_bible_facts(const document_io::ExtraMap& extra);

/// Replaces every story-bible row the document `ulid` owns with `facts`: its typed relationships,
/// its "fulfills" rows, its scaffold row and the theme rows it gives its scenes. Throws
/// IndexError; the caller holds the transaction.
void apply_bible_facts(db_index::Connection& conn, const std::string& ulid, const BibleFacts& facts);

/// The theme rows alone: each named scene that has a node row gets (scene, "theme", `theme`,
/// meaning); the theme's rows on other scenes are removed. A scene not indexed yet gets its row
/// when the theme is applied again (a rebuild does so once every file is in).
void apply_theme_links(db_index::Connection& conn, const std::string& theme, const std::vector<ThemeAppearance>& scenes);

/// One (family, methodology id) per family, from the most recently created scaffolded entry of
/// that family that is not in the trash (later ulids win ties of the creation time), by family.
std::vector<std::pair<std::string, std::string>> applied_methodologies(db_index::Connection& conn);

}  // namespace vantrel::story_bible
