/*
 * Carries an entry's relationships between the index and the "relationships" list in the front
 * matter of its Markdown file, and prepares them for display. Views show rows from both
 * directions, while the file lists only those that start at the entry. A rewrite takes the index
 * as the source: it finds the file, parses it, replaces the list and writes it back. An entry
 * whose file cannot be found, read or parsed is passed over without an error.
 */
#include "vantrel/story_bible/relationships.hpp"

#include "vantrel/db_index/node_registry.hpp"
#include "vantrel/document_io/error.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/story_bible/entries.hpp"
#include "vantrel/story_bible/paths.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::story_bible {
namespace fs = std::filesystem;
namespace dio = document_io;
using dio::YamlValue;

// A label that is absent leaves its key out, while an empty one is written as "", so the two can
// still be told apart in the file.
std::vector<YamlValue> relationship_inputs_to_yaml(const std::vector<RelationshipInput>& inputs) {
    std::vector<YamlValue> out;
    for (const auto& in : inputs) {
        std::vector<YamlValue::Entry> e;
        e.push_back({YamlValue::string("target"), YamlValue::string(in.to_ulid)});
        e.push_back({YamlValue::string("type"), YamlValue::string(in.rel_type)});
        if (in.forward_label) e.push_back({YamlValue::string("forwardLabel"), YamlValue::string(*in.forward_label)});
        if (in.reverse_label) e.push_back({YamlValue::string("reverseLabel"), YamlValue::string(*in.reverse_label)});
        out.push_back(YamlValue::mapping(std::move(e)));
    }
    return out;
}

// Here every key is present, and an absent label becomes null.
nlohmann::ordered_json to_json(const RelationshipView& v) {
    auto opt = [](const std::optional<std::string>& s) {
        return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json j;
    j["toUlid"] = v.to_ulid;
    j["toTitle"] = v.to_title;
    j["relType"] = v.rel_type;
    j["forwardLabel"] = opt(v.forward_label);
    j["reverseLabel"] = opt(v.reverse_label);
    j["outbound"] = v.outbound;
    return j;
}

// Each row is turned to be seen from the given entry, so to_ulid holds the other end whichever way
// the row points. For a row from A to B with the forward label "sister" and no reverse label, the
// view from B has outbound false, to_ulid A and forward label "sister".
std::vector<RelationshipView> relationship_views(db_index::Connection& conn, const std::string& ulid) {
    std::vector<RelationshipView> out;
    for (const auto& row : db_index::relationships_of_node(conn, ulid)) {
        RelationshipView v;
        v.outbound = row.from_ulid == ulid;
        v.to_ulid = v.outbound ? row.to_ulid : row.from_ulid;
        v.rel_type = row.type;
        // This entry's side: its own label, else the other one standing in.
        v.forward_label = v.outbound ? (row.forward_label ? row.forward_label : row.reverse_label)
                                     : (row.reverse_label ? row.reverse_label : row.forward_label);
        try {
            v.to_title = db_index::get_node(conn, v.to_ulid).title;
        } catch (const std::exception&) {
            // A target missing from the index keeps its row, shown without a title.
        }
        out.push_back(std::move(v));
    }
    return out;
}

std::vector<RelationshipInput> owned_relationship_rows(db_index::Connection& conn, const std::string& ulid) {
    // Rows of type 'fulfills' are left out because a document states them in its list of fulfilled
    // beats, not among its relationships. Ordering by id keeps the list from being reshuffled by a
    // rewrite.
    auto st = conn.prepare(
        "SELECT to_ulid, type, forward_label, reverse_label FROM story_relationship "
        "WHERE from_ulid = ?1 AND type <> 'fulfills' ORDER BY id");
    st.bind(1, ulid);
    std::vector<RelationshipInput> out;
    while (st.step()) out.push_back({st.text(0), st.text(1), st.opt_text(2), st.opt_text(3)});
    return out;
}

// An unknown ulid, a node of another kind and a refused path all give no value, so a caller cannot
// tell them apart.
std::optional<fs::path> entry_file_of(db_index::Connection& conn, const fs::path& root, const std::string& ulid) {
    db_index::NodeRow row;
    try {
        row = db_index::get_node(conn, ulid);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Only a Markdown document takes front matter; an index path that could lead out of the
    // project counts as a file that cannot be read.
    if (row.kind != "document" || !row.disk_path.ends_with(".md")) return std::nullopt;
    return index_path_file(root, row.disk_path);
}

namespace {

// A failed read and a failed parse both give no value, which keeps the callers from writing over a
// file they could not understand.
std::optional<dio::Document> read_entry(const fs::path& file) {
    std::error_code ec;
    std::optional<std::string> bytes = util_io::read_whole_file(file, ec);
    if (!bytes) return std::nullopt;
    try {
        return dio::parse_document_bytes(*bytes);
    } catch (const dio::DocumentError&) {
        return std::nullopt;
    }
}

void write_items(const fs::path& file, dio::Document doc, const std::vector<RelationshipInput>& items) {
    // An empty list removes the key altogether, so no empty "relationships" stays behind.
    if (items.empty()) {
        remove_extra_key(doc.meta.extra, "relationships");
    } else {
        doc.meta.extra["relationships"] = YamlValue::sequence(relationship_inputs_to_yaml(items));
    }
    // The hash comes from the earlier read, so the write can be checked against the content that
    // was parsed; the body and the other keys go back as read.
    dio::write_document(file, doc.meta, doc.body, doc.hash);
}

}  // namespace

// The items replace the whole list and are not merged with it, so pass the complete set.
void write_relationship_items(const fs::path& file, const std::vector<RelationshipInput>& items) {
    if (auto doc = read_entry(file)) write_items(file, std::move(*doc), items);
}

// Change the index before calling this, because the new list is read from there.
void rewrite_relationships_from_index(db_index::Connection& conn, const fs::path& root, const std::string& ulid) {
    std::optional<fs::path> file = entry_file_of(conn, root, ulid);
    if (!file) return;
    std::optional<dio::Document> doc = read_entry(*file);
    if (!doc) return;
    write_items(*file, std::move(*doc), owned_relationship_rows(conn, ulid));
}

}  // namespace vantrel::story_bible
