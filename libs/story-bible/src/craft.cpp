#include "vantrel/story_bible/craft.hpp"

#include <algorithm>

#include "text.hpp"
#include "vantrel/document_io/extras.hpp"
#include "vantrel/story_bible/methodologies.hpp"

namespace vantrel::story_bible {
namespace dio = document_io;
using dio::YamlValue;

namespace {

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

template <class F>
void dropping_index_errors(F&& f) {
    try {
        f();
    } catch (const std::exception&) {
        // The index rows follow the files; a failure here is mended by the next save or rebuild.
    }
}

}  // namespace

bool type_is(const dio::ExtraMap& extra, const char* name) {
    std::optional<std::string> t = string_of(dio::extra_value(extra, "type"));
    return t && detail::ascii_iequals(*t, name);
}

ScaffoldMarker scaffold_marker(const dio::ExtraMap& extra) {
    ScaffoldMarker m;
    std::optional<std::string> text = string_of(dio::extra_value(extra, "scaffolded_by"));
    if (!text || text->empty()) {
        m.action = ScaffoldMarker::Action::Remove;
        return m;
    }
    if (std::size_t colon = text->find(':'); colon != std::string::npos && colon > 0 && colon + 1 < text->size()) {
        m.action = ScaffoldMarker::Action::Set;
        m.family = text->substr(0, colon);
        m.methodology_id = text->substr(colon + 1);
        return m;
    }
    if (const MethodologyRecord* rec = find_methodology(*text)) {
        m.action = ScaffoldMarker::Action::Set;
        m.family = rec->family;
        m.methodology_id = rec->id;
    }
    return m;
}

std::optional<std::vector<ThemeAppearance>> theme_appearances(const dio::ExtraMap& extra) {
    if (!type_is(extra, "theme")) return std::nullopt;
    const YamlValue* seq = dio::extra_value(extra, "appears_in");
    if (!seq || seq->kind() != YamlValue::Kind::Sequence) return std::nullopt;
    std::vector<ThemeAppearance> out;
    for (const YamlValue& item : seq->items()) {
        if (item.kind() != YamlValue::Kind::Mapping) continue;
        const YamlValue* scene = mapping_value(item, "scene");
        std::optional<std::string> id = scene ? dio::strip_wl_marker(*scene) : std::nullopt;
        if (!id) continue;
        if (std::any_of(out.begin(), out.end(), [&](const ThemeAppearance& a) { return a.scene == *id; })) continue;
        std::optional<std::string> meaning = string_of(mapping_value(item, "meaning"));
        if (meaning && meaning->empty()) meaning.reset();
        out.push_back({*id, meaning});
    }
    return out;
}

DocumentFacts derive_document_facts(const dio::ExtraMap& extra) {
    DocumentFacts f;
    for (auto& r : dio::relationships_from_meta(extra))
        f.relationships.push_back({r.target, r.rel_type, r.forward_label, r.reverse_label});
    if (type_is(extra, "scene")) f.fulfils = dio::ref_list_from_meta(extra, "beats_fulfilled");
    f.appearances = theme_appearances(extra);
    f.scaffold = scaffold_marker(extra);
    return f;
}

namespace {

// The stored craft-link rows of a scene, in the order they were stored, whatever their target.
std::vector<db_index::CraftLinkInput> stored_craft_links(db_index::Connection& conn, const std::string& scene) {
    auto st = conn.prepare("SELECT kind, target_id, meaning FROM craft_link WHERE source_ulid = ?1 ORDER BY rowid");
    st.bind(1, scene);
    std::vector<db_index::CraftLinkInput> out;
    while (st.step()) out.push_back({st.text(0), st.text(1), st.opt_text(2)});
    return out;
}

// The scenes holding a theme row of `theme`.
std::vector<std::string> scenes_linking(db_index::Connection& conn, const std::string& theme) {
    auto st = conn.prepare("SELECT DISTINCT source_ulid FROM craft_link WHERE kind = 'theme' AND target_id = ?1");
    st.bind(1, theme);
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
}

}  // namespace

void apply_document_facts(db_index::Connection& conn, const std::string& ulid, const DocumentFacts& facts) {
    if (facts.fulfils) dropping_index_errors([&] { db_index::replace_fulfills(conn, ulid, *facts.fulfils); });
    dropping_index_errors([&] { db_index::replace_relationships(conn, ulid, facts.relationships); });

    if (facts.appearances) {
        // Each scene this theme names now or named before gets its rows from the other themes
        // (as stored) and this theme's current row, so a save leaves what a rebuild would derive.
        std::map<std::string, std::optional<std::optional<std::string>>> scenes;
        dropping_index_errors([&] {
            for (auto& s : scenes_linking(conn, ulid)) scenes.emplace(std::move(s), std::nullopt);
        });
        for (const auto& a : *facts.appearances) scenes[a.scene] = a.meaning;
        for (const auto& [scene, meaning] : scenes) {
            dropping_index_errors([&] {
                std::vector<db_index::CraftLinkInput> rows;
                for (auto& row : stored_craft_links(conn, scene))
                    if (!(row.kind == "theme" && row.target_id == ulid)) rows.push_back(std::move(row));
                if (meaning) rows.push_back({"theme", ulid, *meaning});
                db_index::replace_craft_links(conn, scene, rows);
            });
        }
    }

    dropping_index_errors([&] {
        switch (facts.scaffold.action) {
            case ScaffoldMarker::Action::Remove: db_index::replace_craft_scaffold(conn, ulid, std::nullopt); break;
            case ScaffoldMarker::Action::Set:
                db_index::replace_craft_scaffold(conn, ulid,
                                                 std::make_pair(facts.scaffold.family, facts.scaffold.methodology_id));
                break;
            case ScaffoldMarker::Action::Keep: break;
        }
    });
}

void sync_craft_links(db_index::Connection& conn, const std::string& ulid, const dio::ExtraMap& extra) {
    apply_document_facts(conn, ulid, derive_document_facts(extra));
}

std::map<std::string, std::vector<db_index::CraftLinkInput>> theme_rows_by_scene(
    const std::vector<std::pair<std::string, const dio::ExtraMap*>>& documents) {
    std::map<std::string, std::vector<db_index::CraftLinkInput>> out;
    for (const auto& [theme, extra] : documents) {
        if (!extra) continue;
        auto appearances = theme_appearances(*extra);
        if (!appearances) continue;
        for (const auto& a : *appearances) {
            auto& rows = out[a.scene];
            bool present = std::any_of(rows.begin(), rows.end(),
                                       [&](const auto& r) { return r.kind == "theme" && r.target_id == theme; });
            if (!present) rows.push_back({"theme", theme, a.meaning});
        }
    }
    return out;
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
        if (!out.empty() && out.back().first == family) continue;
        out.emplace_back(std::move(family), st.text(1));
    }
    return out;
}

}  // namespace vantrel::story_bible
