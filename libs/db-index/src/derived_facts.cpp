/*
 * Stores facts about nodes (keywords, links, relationships, craft links and scaffold markers) in
 * index tables of their own and answers questions about them. A function that replaces a list
 * first deletes the rows its owner held, then runs one prepared insert per new entry. No function
 * here begins a transaction, so a delete and its inserts form one unit only when the caller holds
 * a Savepoint or transaction around the call. Readers that join `node` leave out rows whose node
 * is missing or of kind 'trash'; the others return the rows as stored. Engine failures leave as
 * the IndexError that Connection and Statement throw.
 */
#include "vantrel/db_index/derived_facts.hpp"

#include <unordered_set>

namespace vantrel::db_index {

namespace {

// "?<first>, ?<first+1>, ..." for `count` parameters.
std::string placeholders(std::size_t first, std::size_t count) {
    // With first 3 and count 3 this gives "?3, ?4, ?5"; a count of 0 gives an empty string. Only
    // parameter numbers enter the SQL text, while the values are bound afterwards under the same
    // numbers.
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        out += "?" + std::to_string(first + i);
    }
    return out;
}

// The statement must already be bound and must select the keyword as column 0 and its count as
// column 1. The rows keep the order the query gave them.
std::vector<KeywordCount> read_counts(Statement& st) {
    std::vector<KeywordCount> out;
    while (st.step()) out.emplace_back(st.text(0), st.integer(1));
    return out;
}

// Reads by position, so a SELECT used with it must list id, from, to, type, forward label, reverse
// label in that order. Only the two labels may be NULL; a NULL in another column throws.
RelationshipRow relationship_from_row(const Statement& st) {
    return RelationshipRow{st.integer(0), st.text(1), st.text(2), st.text(3), st.opt_text(4), st.opt_text(5)};
}

// `sql` must take the ulid as ?1 and have no other parameter. Deleting nothing is not an error.
void delete_for(Connection& conn, const char* sql, const std::string& ulid) {
    auto st = conn.prepare(sql);
    st.bind(1, ulid);
    st.run();
}

}  // namespace

void replace_keywords(Connection& conn, const std::string& node_ulid, const std::vector<std::string>& keywords) {
    delete_for(conn, "DELETE FROM node_keyword WHERE node_ulid = ?1", node_ulid);
    // OR IGNORE passes over a row that breaks a uniqueness constraint, so a repeated entry does
    // not abort the rest of the list.
    auto ins = conn.prepare("INSERT OR IGNORE INTO node_keyword (node_ulid, keyword) VALUES (?1, ?2)");
    for (const auto& k : keywords) {
        ins.bind(1, node_ulid).bind(2, k);
        ins.run();
        // Rewinds the statement for the next round and clears its bindings, which is why the ulid
        // is bound again for each keyword.
        ins.reset();
    }
}

// Ties in the count are ordered by keyword with ASCII case ignored: beta 3, Alpha 2, zeta 2 come
// out in that order.
std::vector<KeywordCount> keyword_counts(Connection& conn, const std::string& scope) {
    auto st = conn.prepare(
        "SELECT nk.keyword, COUNT(*) AS cnt FROM node_keyword nk JOIN node n ON n.ulid = nk.node_ulid "
        "WHERE n.scope = ?1 AND n.kind != 'trash' GROUP BY nk.keyword ORDER BY cnt DESC, nk.keyword COLLATE NOCASE");
    st.bind(1, scope);
    return read_counts(st);
}

// There is no join with `node` here, so trashed nodes count too if the caller lists them. IN tests
// membership, so a ulid listed twice does not count twice. The list length is bounded by the
// engine's limit on parameter numbers, beyond which prepare() throws.
std::vector<KeywordCount> keyword_counts_for_nodes(Connection& conn, const std::vector<std::string>& node_ulids) {
    if (node_ulids.empty()) return {};
    auto st = conn.prepare("SELECT keyword, COUNT(*) AS cnt FROM node_keyword WHERE node_ulid IN (" +
                           placeholders(1, node_ulids.size()) +
                           ") GROUP BY keyword ORDER BY cnt DESC, keyword COLLATE NOCASE");
    for (std::size_t i = 0; i < node_ulids.size(); ++i) st.bind(static_cast<int>(i + 1), node_ulids[i]);
    return read_counts(st);
}

std::vector<std::string> nodes_with_keywords(Connection& conn, const std::vector<std::string>& keywords) {
    // The count compared with COUNT(DISTINCT keyword) must be the number of distinct keywords,
    // or a list naming one keyword twice could never match.
    std::vector<std::string> distinct;
    std::unordered_set<std::string> seen;
    for (const auto& k : keywords)
        if (seen.insert(k).second) distinct.push_back(k);
    // With no keywords the answer is no nodes, not every node.
    if (distinct.empty()) return {};
    // Parameter ?1 is the scope, ?2 the number of keywords wanted, and the keywords start at ?3.
    // For war, sea, war the distinct list has 2 entries, so ?2 is 2 and the list is "?3, ?4"; a
    // node holding only sea counts 1 and is dropped by HAVING.
    auto st = conn.prepare(
        "SELECT nk.node_ulid FROM node_keyword nk JOIN node nd ON nd.ulid = nk.node_ulid "
        "WHERE nd.scope = ?1 AND nd.kind != 'trash' AND nk.keyword IN (" +
        placeholders(3, distinct.size()) + ") GROUP BY nk.node_ulid HAVING COUNT(DISTINCT nk.keyword) = ?2");
    st.bind(1, std::string_view("bible")).bind(2, static_cast<std::int64_t>(distinct.size()));
    for (std::size_t i = 0; i < distinct.size(); ++i) st.bind(static_cast<int>(i + 3), distinct[i]);
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
}

// Only links going out of `src_ulid` are replaced; links from other nodes to it stay. An absent
// location is stored as NULL.
void replace_story_links(Connection& conn, const std::string& src_ulid,
                         const std::vector<std::pair<std::string, std::optional<std::string>>>& links) {
    delete_for(conn, "DELETE FROM story_link WHERE src_ulid = ?1", src_ulid);
    auto ins = conn.prepare("INSERT OR IGNORE INTO story_link (src_ulid, target_ulid, location) VALUES (?1, ?2, ?3)");
    for (const auto& [target, location] : links) {
        ins.bind(1, src_ulid).bind(2, target).bind(3, location);
        ins.run();
        ins.reset();
    }
}

// Sources are not checked against `node`, so links from trashed nodes are returned as well, and
// the order is unspecified.
std::vector<StoryLinkRow> story_links_to(Connection& conn, const std::string& target_ulid) {
    auto st = conn.prepare("SELECT id, src_ulid, target_ulid, location FROM story_link WHERE target_ulid = ?1");
    st.bind(1, target_ulid);
    std::vector<StoryLinkRow> out;
    while (st.step()) out.push_back(StoryLinkRow{st.integer(0), st.text(1), st.text(2), st.opt_text(3)});
    return out;
}

void replace_relationships(Connection& conn, const std::string& from_ulid, const std::vector<RelationshipEdge>& edges) {
    // Rows of type 'fulfills' belong to replace_fulfills and must survive this delete. For the
    // same reason `edges` should not carry that type: this function would insert such a row but
    // never clear it.
    delete_for(conn, "DELETE FROM story_relationship WHERE from_ulid = ?1 AND type != 'fulfills'", from_ulid);
    auto ins = conn.prepare(
        "INSERT OR IGNORE INTO story_relationship (from_ulid, to_ulid, type, forward_label, reverse_label) "
        "VALUES (?1, ?2, ?3, ?4, ?5)");
    for (const auto& e : edges) {
        ins.bind(1, from_ulid).bind(2, e.to_ulid).bind(3, e.type).bind(4, e.forward_label).bind(5, e.reverse_label);
        ins.run();
        ins.reset();
    }
}

// The counterpart of replace_relationships: it touches only the 'fulfills' rows going out of the
// node, so the two lists can be rewritten independently.
void replace_fulfills(Connection& conn, const std::string& from_ulid, const std::vector<std::string>& targets) {
    delete_for(conn, "DELETE FROM story_relationship WHERE from_ulid = ?1 AND type = 'fulfills'", from_ulid);
    auto ins = conn.prepare(
        "INSERT OR IGNORE INTO story_relationship (from_ulid, to_ulid, type, forward_label, reverse_label) "
        "VALUES (?1, ?2, 'fulfills', NULL, NULL)");
    for (const auto& t : targets) {
        ins.bind(1, from_ulid).bind(2, t);
        ins.run();
        ins.reset();
    }
}

// The pair matches in either direction, so a and b may be given in any order; the from and to of
// the returned row show which way it is stored.
std::optional<RelationshipRow> find_relationship(Connection& conn, const std::string& a, const std::string& b,
                                                 const std::string& type) {
    auto st = conn.prepare(
        "SELECT id, from_ulid, to_ulid, type, forward_label, reverse_label FROM story_relationship "
        "WHERE type = ?3 AND ((from_ulid = ?1 AND to_ulid = ?2) OR (from_ulid = ?2 AND to_ulid = ?1)) LIMIT 1");
    st.bind(1, a).bind(2, b).bind(3, type);
    if (!st.step()) return std::nullopt;
    return relationship_from_row(st);
}

// Both ends are joined, so an edge disappears from the result when either node is missing or
// trashed, whichever end `ulid` is. Trash is tested by kind and also by path, and LIKE ignores
// ASCII case there.
std::vector<RelationshipRow> relationships_of_node(Connection& conn, const std::string& ulid) {
    auto st = conn.prepare(
        "SELECT r.id, r.from_ulid, r.to_ulid, r.type, r.forward_label, r.reverse_label "
        "FROM story_relationship r JOIN node nf ON nf.ulid = r.from_ulid JOIN node nt ON nt.ulid = r.to_ulid "
        "WHERE (r.from_ulid = ?1 OR r.to_ulid = ?1) AND nf.kind != 'trash' AND nt.kind != 'trash' "
        "AND nf.disk_path NOT LIKE 'Trash/%' AND nt.disk_path NOT LIKE 'Trash/%'");
    st.bind(1, ulid);
    std::vector<RelationshipRow> out;
    while (st.step()) out.push_back(relationship_from_row(st));
    return out;
}

// Returns the number of rows changed: 0 when the pair has no relationship of the old type, 2 when
// it is stored once in each direction. An absent label overwrites the old one with NULL. Unlike
// the inserts above, a uniqueness conflict throws here.
std::int64_t update_relationship_pair(Connection& conn, const std::string& a, const std::string& b,
                                      const std::string& old_type, const std::string& new_type,
                                      const std::optional<std::string>& forward_label,
                                      const std::optional<std::string>& reverse_label) {
    auto st = conn.prepare(
        "UPDATE story_relationship SET type = ?4, forward_label = ?5, reverse_label = ?6 "
        "WHERE type = ?3 AND ((from_ulid = ?1 AND to_ulid = ?2) OR (from_ulid = ?2 AND to_ulid = ?1))");
    st.bind(1, a).bind(2, b).bind(3, old_type).bind(4, new_type).bind(5, forward_label).bind(6, reverse_label);
    return st.run();
}

// Removes the type in both directions and returns the number of rows deleted; relationships of
// other types between the two nodes stay.
std::int64_t delete_relationship_pair(Connection& conn, const std::string& a, const std::string& b,
                                      const std::string& type) {
    auto st = conn.prepare(
        "DELETE FROM story_relationship "
        "WHERE type = ?3 AND ((from_ulid = ?1 AND to_ulid = ?2) OR (from_ulid = ?2 AND to_ulid = ?1))");
    st.bind(1, a).bind(2, b).bind(3, type);
    return st.run();
}

void replace_craft_links(Connection& conn, const std::string& source_ulid, const std::vector<CraftLinkInput>& links) {
    // Clears links of every kind, including 'theme' rows written by replace_theme_links_of, so
    // `links` must hold the source's full set.
    delete_for(conn, "DELETE FROM craft_link WHERE source_ulid = ?1", source_ulid);
    auto ins = conn.prepare(
        "INSERT OR IGNORE INTO craft_link (source_ulid, kind, target_id, meaning) VALUES (?1, ?2, ?3, ?4)");
    for (const auto& l : links) {
        ins.bind(1, source_ulid).bind(2, l.kind).bind(3, l.target_id).bind(4, l.meaning);
        ins.run();
        ins.reset();
    }
}

// Rewrites the same table from the target's side: rows are selected by theme, and the scenes'
// links to other targets stay. With OR REPLACE, a row that hits a uniqueness constraint takes the
// place of the old one, so the later meaning wins.
void replace_theme_links_of(Connection& conn, const std::string& theme_ulid,
                            const std::vector<std::pair<std::string, std::optional<std::string>>>& scenes) {
    auto del = conn.prepare("DELETE FROM craft_link WHERE kind = 'theme' AND target_id = ?1");
    del.bind(1, theme_ulid);
    del.run();
    auto ins = conn.prepare(
        "INSERT OR REPLACE INTO craft_link (source_ulid, kind, target_id, meaning) VALUES (?1, 'theme', ?2, ?3)");
    for (const auto& [scene, meaning] : scenes) {
        ins.bind(1, scene).bind(2, theme_ulid).bind(3, meaning);
        ins.run();
        ins.reset();
    }
}

// The trash test is on the scene, so a trashed scene gives an empty list; the themes themselves
// are not looked up.
std::vector<std::pair<std::string, std::optional<std::string>>> theme_links_for_scene(Connection& conn,
                                                                                      const std::string& scene_ulid) {
    auto st = conn.prepare(
        "SELECT cl.target_id, cl.meaning FROM craft_link cl JOIN node n ON n.ulid = cl.source_ulid "
        "WHERE cl.source_ulid = ?1 AND cl.kind = ?2 AND n.kind != 'trash'");
    st.bind(1, scene_ulid).bind(2, std::string_view("theme"));
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    while (st.step()) out.emplace_back(st.text(0), st.opt_text(1));
    return out;
}

std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> scenes_for_theme(
    Connection& conn, const std::string& theme_ulid) {
    auto st = conn.prepare(
        "SELECT cl.source_ulid, n.title, cl.meaning FROM craft_link cl JOIN node n ON n.ulid = cl.source_ulid "
        "WHERE cl.kind = 'theme' AND cl.target_id = ?1 AND n.kind != 'trash' ORDER BY n.title COLLATE NOCASE");
    st.bind(1, theme_ulid);
    std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> out;
    while (st.step()) out.emplace_back(st.text(0), st.text(1), st.opt_text(2));
    return out;
}

void replace_craft_scaffold(Connection& conn, const std::string& node_ulid,
                            const std::optional<std::pair<std::string, std::string>>& marker) {
    // No marker means the node's row is removed.
    if (!marker) {
        delete_for(conn, "DELETE FROM craft_scaffold WHERE node_ulid = ?1", node_ulid);
        return;
    }
    // The upsert relies on `node_ulid` being unique in the table, so a node has at most one marker
    // and a second call overwrites its family and methodology.
    auto st = conn.prepare(
        "INSERT INTO craft_scaffold (node_ulid, family, methodology_id) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(node_ulid) DO UPDATE SET family = excluded.family, methodology_id = excluded.methodology_id");
    st.bind(1, node_ulid).bind(2, marker->first).bind(3, marker->second);
    st.run();
}

// Gives one methodology per family, taken from the most recently created node outside the trash.
// If a family has nodes created at 10, 20 and 30 and the last is trashed, the subquery yields 20
// and that node's methodology is returned. GROUP BY reduces nodes with an equal creation time to
// one row, with no rule for which one.
std::vector<std::pair<std::string, std::string>> applied_scaffold_families(Connection& conn) {
    auto st = conn.prepare(
        "SELECT cs.family, cs.methodology_id FROM craft_scaffold cs JOIN node n ON n.ulid = cs.node_ulid "
        "WHERE n.kind != 'trash' AND n.created_at = ("
        "SELECT MAX(n2.created_at) FROM craft_scaffold cs2 JOIN node n2 ON n2.ulid = cs2.node_ulid "
        "WHERE cs2.family = cs.family AND n2.kind != 'trash') "
        "GROUP BY cs.family ORDER BY cs.family");
    std::vector<std::pair<std::string, std::string>> out;
    while (st.step()) out.emplace_back(st.text(0), st.text(1));
    return out;
}

}  // namespace vantrel::db_index
