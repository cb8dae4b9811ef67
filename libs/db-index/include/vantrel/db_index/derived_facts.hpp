#pragma once
// The facts derived from each node's front matter and text: keywords, wiki links, typed
// relationships between story-bible entries, craft links from scenes, and the methodology that
// scaffolded an entry. Each set is replaced as a whole for its source node.
//
// Every operation takes the open connection first and throws IndexError (Sqlite) on failure.
// The replace operations run their statements one by one and open no transaction: a failure
// midway leaves what was deleted and inserted so far, until the next replace for that source.
// A caller that needs a replace to be atomic wraps it in a Savepoint of its own.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "vantrel/db_index/sqlite.hpp"

namespace vantrel::db_index {

struct StoryLinkRow {
    std::int64_t id = 0;
    std::string src_ulid;
    std::string target_ulid;
    std::optional<std::string> location;
    bool operator==(const StoryLinkRow&) const = default;
};

struct RelationshipRow {
    std::int64_t id = 0;
    std::string from_ulid;
    std::string to_ulid;
    std::string type;
    std::optional<std::string> forward_label;
    std::optional<std::string> reverse_label;
    bool operator==(const RelationshipRow&) const = default;
};

/// One outgoing relationship to store.
struct RelationshipEdge {
    std::string to_ulid;
    std::string type;
    std::optional<std::string> forward_label;
    std::optional<std::string> reverse_label;
};

/// One craft link to store: kind "beat" or "theme".
struct CraftLinkInput {
    std::string kind;
    std::string target_id;
    std::optional<std::string> meaning;
};

using KeywordCount = std::pair<std::string, std::int64_t>;

// ---- keywords ----

/// Replaces the node's keywords; a keyword listed twice is stored once.
void replace_keywords(Connection& conn, const std::string& node_ulid, const std::vector<std::string>& keywords);
/// Keyword use among non-trash nodes of `scope`: most used first, ties by keyword (ASCII case ignored).
std::vector<KeywordCount> keyword_counts(Connection& conn, const std::string& scope);
/// Keyword use among the given nodes, ordered as keyword_counts. An empty list gives nothing.
std::vector<KeywordCount> keyword_counts_for_nodes(Connection& conn, const std::vector<std::string>& node_ulids);
/// Story-bible nodes (not of kind trash) that carry every listed keyword. Repeated keywords in
/// the list count once. An empty list gives nothing.
std::vector<std::string> nodes_with_keywords(Connection& conn, const std::vector<std::string>& keywords);

// ---- story links ----

/// Replaces the source's outgoing links: (target ulid, optional location) each.
void replace_story_links(Connection& conn, const std::string& src_ulid,
                         const std::vector<std::pair<std::string, std::optional<std::string>>>& links);
/// Every link naming `target_ulid`, trashed sources included.
std::vector<StoryLinkRow> story_links_to(Connection& conn, const std::string& target_ulid);

// ---- relationships ----

/// Replaces the node's outgoing relationships of every type except "fulfills".
void replace_relationships(Connection& conn, const std::string& from_ulid, const std::vector<RelationshipEdge>& edges);
/// Replaces the node's outgoing "fulfills" relationships.
void replace_fulfills(Connection& conn, const std::string& from_ulid, const std::vector<std::string>& targets);
/// The relationship of `type` between a and b, stored in either direction.
std::optional<RelationshipRow> find_relationship(Connection& conn, const std::string& a, const std::string& b,
                                                 const std::string& type);
/// Relationships from or to the node whose both ends have node rows outside the Trash.
std::vector<RelationshipRow> relationships_of_node(Connection& conn, const std::string& ulid);
/// Changes the type and labels of the pair's relationship of `old_type` (either direction);
/// returns the rows changed.
std::int64_t update_relationship_pair(Connection& conn, const std::string& a, const std::string& b,
                                      const std::string& old_type, const std::string& new_type,
                                      const std::optional<std::string>& forward_label,
                                      const std::optional<std::string>& reverse_label);
/// Deletes the pair's relationship of `type` (either direction); returns the rows removed.
std::int64_t delete_relationship_pair(Connection& conn, const std::string& a, const std::string& b,
                                      const std::string& type);

// ---- craft links and scaffolds ----

/// Replaces the scene's craft links.
void replace_craft_links(Connection& conn, const std::string& source_ulid, const std::vector<CraftLinkInput>& links);
/// Replaces the theme's links from scenes: every "theme" craft link naming `theme_ulid` goes, then
/// each listed (scene, meaning) gets one. Scenes must have node rows.
void replace_theme_links_of(Connection& conn, const std::string& theme_ulid,
                            const std::vector<std::pair<std::string, std::optional<std::string>>>& scenes);
/// The scene's theme links (target id, meaning), also to themes that are trashed or gone.
std::vector<std::pair<std::string, std::optional<std::string>>> theme_links_for_scene(Connection& conn,
                                                                                      const std::string& scene_ulid);
/// Non-trash scenes linking the theme: (source ulid, title, meaning), by title (ASCII case ignored).
std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> scenes_for_theme(
    Connection& conn, const std::string& theme_ulid);
/// Records (family, methodology id) for the entry, or removes its record when `marker` is absent.
void replace_craft_scaffold(Connection& conn, const std::string& node_ulid,
                            const std::optional<std::pair<std::string, std::string>>& marker);
/// Per family, the methodology of its most recently created non-trash scaffolded entry, by family.
std::vector<std::pair<std::string, std::string>> applied_scaffold_families(Connection& conn);

}  // namespace vantrel::db_index
