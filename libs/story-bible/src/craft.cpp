/*
 * Turns an entry's front matter into the craft facts the index keeps, and writes them there.
 * derive_bible_facts works on the metadata alone and gathers relationships, fulfilled beats, theme
 * appearances and the scaffold marker into one value; apply_bible_facts then takes that value with
 * a connection and stores its four parts under the entry's ULID. Theme items and markers of the
 * wrong shape are passed over, not thrown. applied_methodologies goes the other way and reads
 * stored markers back from the index.
 */
#include "vantrel/story_bible/craft.hpp"

#include <algorithm>

#include "text.hpp"
#include "vantrel/document_io/extras.hpp"
#include "vantrel/story_bible/methodologies.hpp"

namespace vantrel::story_bible {
namespace dio = document_io;
using dio::YamlValue;

namespace {

// The first text key equal to `key` wins; keys of another kind are passed over. The result points
// into `map` and must not outlive it.
const YamlValue* mapping_value(const YamlValue& map, std::string_view key) {
    for (const auto& e : map.entries()) {
        const YamlValue& k = e.key.untagged();
        if (k.kind() == YamlValue::Kind::String && k.str() == key) return &e.value;
    }
    return nullptr;
}

std::optional<std::string> string_of(const YamlValue* v) {
    if (!v) return std::nullopt;
    const YamlValue& u = v->untagged();
    if (u.kind() != YamlValue::Kind::String) return std::nullopt;
    return u.str();
}

}  // namespace

// Letter case is ignored, for ASCII letters only. A type that is missing or not text matches
// nothing.
bool type_is(const dio::ExtraMap& extra, const char* name) {
    std::optional<std::string> t = string_of(dio::extra_value(extra, "type"));
    return t && detail::ascii_iequals(*t, name);
}

std::optional<std::pair<std::string, std::string>> scaffold_marker(const dio::ExtraMap& extra) {
    std::optional<std::string> text = string_of(dio::extra_value(extra, "scaffolded_by"));
    if (!text || text->empty()) return std::nullopt;
    // The split is at the first colon, so "a:b:c" gives "a" and "b:c". When one side is empty, as
    // in ":b" or "a:", the whole text is looked up as a methodology instead, just like a text with
    // no colon.
    if (std::size_t colon = text->find(':'); colon != std::string::npos) {
        if (colon > 0 && colon + 1 < text->size()) return std::make_pair(text->substr(0, colon), text->substr(colon + 1));
    }
    if (const MethodologyRecord* rec = find_methodology(*text)) return std::make_pair(rec->family, rec->id);
    return std::nullopt;
}

std::vector<ThemeAppearance> theme_appearances(const dio::ExtraMap& extra) {
    std::vector<ThemeAppearance> out;
    if (!type_is(extra, "theme")) return out;
    const YamlValue* seq = dio::extra_value(extra, "appears_in");
    if (!seq || seq->kind() != YamlValue::Kind::Sequence) return out;
    for (const YamlValue& item : seq->items()) {
        if (item.kind() != YamlValue::Kind::Mapping) continue;
        const YamlValue* scene = mapping_value(item, "scene");
        std::optional<std::string> id = scene ? dio::strip_wl_marker(*scene) : std::nullopt;
        if (!id) continue;
        // The first item naming a scene wins; a later repeat is dropped together with its meaning,
        // so a scene appears at most once in the result.
        if (std::any_of(out.begin(), out.end(), [&](const ThemeAppearance& a) { return a.scene == *id; })) continue;
        std::optional<std::string> meaning = string_of(mapping_value(item, "meaning"));
        if (meaning && meaning->empty()) meaning.reset();
        out.push_back({*id, meaning});
    }
    return out;
}

BibleFacts derive_bible_facts(const dio::ExtraMap& extra) {
    BibleFacts f;
    for (auto& r : dio::relationships_from_meta(extra))
        f.relationships.push_back({r.target, r.rel_type, r.forward_label, r.reverse_label});
    // Beats are read for scenes alone. An entry of another type gets an empty list even when the
    // key is present, and apply_bible_facts still hands that empty list on.
    if (type_is(extra, "scene")) f.fulfils = dio::ref_list_from_meta(extra, "beats_fulfilled");
    f.theme_scenes = theme_appearances(extra);
    f.scaffold = scaffold_marker(extra);
    return f;
}

void apply_bible_facts(db_index::Connection& conn, const std::string& ulid, const BibleFacts& facts) {
    db_index::replace_relationships(conn, ulid, facts.relationships);
    db_index::replace_fulfills(conn, ulid, facts.fulfils);
    db_index::replace_craft_scaffold(conn, ulid, facts.scaffold);
    apply_theme_links(conn, ulid, facts.theme_scenes);
}

void apply_theme_links(db_index::Connection& conn, const std::string& theme, const std::vector<ThemeAppearance>& scenes) {
    // Only scenes that are indexed can hold a row (the row belongs to the scene's node).
    auto known = conn.prepare("SELECT 1 FROM node WHERE ulid = ?1");
    std::vector<std::pair<std::string, std::optional<std::string>>> rows;
    for (const auto& a : scenes) {
        known.bind(1, a.scene);
        if (known.step()) rows.emplace_back(a.scene, a.meaning);
        // One statement serves all the scenes, and SQLite refuses new bindings on a statement that
        // has been stepped but not reset.
        known.reset();
    }
    db_index::replace_theme_links_of(conn, theme, rows);
}

std::vector<std::pair<std::string, std::string>> applied_methodologies(db_index::Connection& conn) {
    // Per family the marked entry created last; ULIDs grow with time, so they settle entries
    // created within the same second.
    auto st = conn.prepare(
        "SELECT cs.family, cs.methodology_id FROM craft_scaffold cs JOIN node n ON n.ulid = cs.node_ulid "
        "WHERE n.kind != 'trash' AND n.disk_path NOT LIKE 'Trash/%' "
        "ORDER BY cs.family, n.created_at DESC, cs.node_ulid DESC");
    std::vector<std::pair<std::string, std::string>> out;
    while (st.step()) {
        std::string family = st.text(0);
        // Rows come sorted by family, so comparing with the last kept one is enough: the first row
        // of a family stays and the others are passed over.
        if (!out.empty() && out.back().first == family) continue;
        out.emplace_back(std::move(family), st.text(1));
    }
    return out;
}

}  // namespace vantrel::story_bible
