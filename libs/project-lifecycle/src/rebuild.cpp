#include "vantrel/project_lifecycle/rebuild.hpp"

#include <map>
#include <system_error>
#include <unordered_set>

#include "bible_docs.hpp"
#include "text.hpp"
#include "vantrel/db_index/derived_facts.hpp"
#include "vantrel/db_index/node_registry.hpp"
#include "vantrel/document_io/error.hpp"
#include "vantrel/document_io/extras.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/project_lifecycle/align.hpp"
#include "vantrel/project_lifecycle/file_index.hpp"
#include "vantrel/project_lifecycle/paths.hpp"
#include "vantrel/project_manager/layout.hpp"

namespace vantrel::project_lifecycle {
namespace fs = std::filesystem;
namespace pm = project_manager;
namespace dio = document_io;
using document_io::YamlValue;

namespace {

constexpr const char* kTarget = "project_manager";
constexpr const char* kRebuildTarget = "project_manager::rebuild";
// Rows are committed in batches: a reader sees the rebuild progress batch by batch, and a crash
// loses at most the batch in flight, which the next open rebuilds again.
constexpr std::size_t kBatch = 256;

bool is_bible_md(const fs::path& root, const fs::path& file) {
    return file.extension() == ".md" && rel_text(root, file).starts_with("StoryBible/");
}

// Whether the front matter of the (LF-normalised) text holds an "id:" line with a value.
bool front_matter_names_id(std::string_view text) {
    if (!text.starts_with("---\n")) return false;
    std::size_t close = text.find("\n---", 3);
    std::string_view block = text.substr(4, close == std::string_view::npos ? std::string_view::npos : close - 3);
    for (std::string_view line : detail::split_lines(block)) {
        if (line.starts_with("id:") && !detail::strip_quotes(detail::trim_ws(line.substr(3))).empty()) return true;
    }
    return false;
}

const YamlValue* mapping_value(const YamlValue& map, std::string_view key) {
    for (const auto& e : map.entries()) {
        const YamlValue& k = e.key.untagged();
        if (k.kind() == YamlValue::Kind::String && k.str() == key) return &e.value;
    }
    return nullptr;
}

std::optional<std::string> text_of(const YamlValue* v) {
    if (!v) return std::nullopt;
    const YamlValue& u = v->untagged();
    if (u.kind() != YamlValue::Kind::String) return std::nullopt;
    return u.str();
}

void write_relationships(db_index::Connection& conn, const std::vector<detail::BibleDoc>& docs) {
    for (const auto& doc : docs) {
        std::vector<db_index::RelationshipEdge> edges;
        for (auto& r : dio::relationships_from_meta(doc.meta.extra))
            edges.push_back({r.target, r.rel_type, r.forward_label, r.reverse_label});
        try {
            db_index::replace_relationships(conn, doc.meta.id, edges);
        } catch (const db_index::IndexError& e) {
            logging::warn(kRebuildTarget, "derive_bible_relationships: {}: {}", platform::path_to_text(doc.path), e.what());
        }
    }
}

class Batch {
public:
    explicit Batch(db_index::Connection& conn) : conn_(conn) {}
    ~Batch() { finish(); }
    /// Opens the transaction now (it is committed by finish() or at the end of the guard).
    void begin() {
        if (!conn_.in_transaction()) conn_.try_exec("BEGIN");
    }
    void step() {
        if (!conn_.in_transaction()) {
            if (!conn_.try_exec("BEGIN")) return;
            count_ = 0;
        }
        if (++count_ >= kBatch) finish();
    }
    void finish() {
        if (!conn_.in_transaction()) return;
        try {
            conn_.exec("COMMIT");
        } catch (const db_index::IndexError& e) {
            logging::warn(kRebuildTarget, "rebuild_index: could not commit a batch of rows: {}", e.what());
            conn_.try_exec("ROLLBACK");
        }
    }

private:
    db_index::Connection& conn_;
    std::size_t count_ = 0;
};

}  // namespace

std::vector<detail::BibleDoc> detail::read_bible_docs(const fs::path& root, const std::vector<fs::path>& files) {
    std::vector<BibleDoc> out;
    for (const fs::path& file : files) {
        if (!is_bible_md(root, file) || !is_inside_root(root, file)) continue;
        std::string bytes;
        try {
            bytes = read_file(file.string());
        } catch (const std::system_error&) {
            continue;
        }
        dio::Document doc;
        try {
            doc = dio::parse_document_bytes(bytes);
        } catch (const dio::DocumentError&) {
            continue;
        }
        if (doc.meta.id.empty() || !front_matter_names_id(dio::normalize_line_endings(bytes))) continue;
        out.push_back({file, std::move(doc.meta)});
    }
    return out;
}

std::size_t rebuild_index(db_index::Connection& conn, const fs::path& root) {
    std::vector<LayoutEntry> entries;
    try {
        entries = layout_entries(pm::load_layout(root));
    } catch (const pm::FileError&) {
    }
    const LayoutIds ids = layout_ids_of(entries);
    std::unordered_set<std::string> already;
    std::size_t changed = 0;
    {
        // Over an empty index the alignment indexes every file the layout names: one transaction.
        Batch whole(conn);
        whole.begin();
        changed = align_index_with_layout(conn, root, entries, &already);
    }
    if (changed != 0)
        logging::write(logging::Level::Info, kTarget, "rebuild_index: realigned index identities with the layout",
                       {{"changed", std::to_string(changed)}, {"path", platform::path_to_text(root)}});

    std::vector<fs::path> files;
    try {
        collect_indexable_files(root, files);
    } catch (const fs::filesystem_error& e) {
        throw RebuildError::io(e.code().message());
    }
    logging::debug(kRebuildTarget, "rebuild_index: scanning {} files in {}", files.size(), platform::path_to_text(root));

    {
        Batch batch(conn);
        for (const fs::path& file : files) {
            // A file the alignment has just indexed would come out the same again.
            if (already.contains(rel_text(root, file))) continue;
            batch.step();
            try {
                index_file(conn, root, file, ids);
            } catch (const RebuildError& e) {
                logging::warn(kRebuildTarget, "rebuild_index: skipping {}: {}", platform::path_to_text(file), e.what());
            }
        }
    }

    std::vector<detail::BibleDoc> bible = detail::read_bible_docs(root, files);
    std::map<std::string, std::vector<db_index::CraftLinkInput>> craft;
    for (const auto& doc : bible) {
        const std::string& E = doc.meta.id;
        const std::string T = detail::ascii_lower(text_of(dio::extra_value(doc.meta.extra, "type")).value_or(""));
        if (T == "theme") {
            const YamlValue* seq = dio::extra_value(doc.meta.extra, "appears_in");
            if (seq && seq->kind() == YamlValue::Kind::Sequence) {
                for (const YamlValue& item : seq->items()) {
                    if (item.kind() != YamlValue::Kind::Mapping) continue;
                    const YamlValue* scene = mapping_value(item, "scene");
                    std::optional<std::string> S = scene ? dio::strip_wl_marker(*scene) : std::nullopt;
                    if (!S) continue;
                    std::optional<std::string> meaning = text_of(mapping_value(item, "meaning"));
                    if (meaning && meaning->empty()) meaning.reset();
                    auto& links = craft[*S];
                    bool present = false;
                    for (const auto& l : links) present = present || (l.kind == "theme" && l.target_id == E);
                    if (!present) links.push_back({"theme", E, meaning});
                }
            }
        } else if (T == "scene") {
            try {
                db_index::replace_fulfills(conn, E, dio::ref_list_from_meta(doc.meta.extra, "beats_fulfilled"));
            } catch (const db_index::IndexError&) {
            }
        }
        try {
            const YamlValue* sc = dio::extra_value(doc.meta.extra, "scaffolded_by");
            std::optional<std::string> text = text_of(sc);
            if (!text) {
                db_index::replace_craft_scaffold(conn, E, std::nullopt);
            } else if (std::size_t colon = text->find(':'); colon != std::string::npos && colon > 0 &&
                                                             colon + 1 < text->size()) {
                db_index::replace_craft_scaffold(conn, E, std::make_pair(text->substr(0, colon), text->substr(colon + 1)));
            }
        } catch (const db_index::IndexError&) {
        }
    }
    for (const auto& [scene, links] : craft) {
        try {
            db_index::replace_craft_links(conn, scene, links);
        } catch (const db_index::IndexError&) {
        }
    }
    write_relationships(conn, bible);
    logging::write(logging::Level::Info, kTarget, "rebuild_index complete",
                   {{"files", std::to_string(files.size())}, {"path", platform::path_to_text(root)}});
    return files.size();
}

void derive_bible_relationships(db_index::Connection& conn, const fs::path& root) {
    std::vector<fs::path> files;
    try {
        collect_indexable_files(root, files);
    } catch (const fs::filesystem_error& e) {
        logging::warn(kRebuildTarget, "derive_bible_relationships: could not scan {}: {}", platform::path_to_text(root),
                      RebuildError::io(e.code().message()).what());
        return;
    }
    write_relationships(conn, detail::read_bible_docs(root, files));
}

std::size_t backfill_missing_fts_bodies(db_index::Connection& conn, const fs::path& root) {
    std::vector<std::pair<std::string, std::string>> candidates;
    try {
        candidates = db_index::list_documents_without_body(conn);
    } catch (const db_index::IndexError& e) {
        throw RebuildError::db(e.what());
    }
    std::size_t written = 0;
    for (const auto& [ulid, disk_path] : candidates) {
        auto abs = resolve_inside(root, disk_path);
        if (!abs) continue;
        std::string bytes;
        try {
            bytes = detail::read_file(abs->string());
        } catch (const std::system_error&) {
            continue;
        }
        if (!platform::is_valid_utf8(bytes)) continue;
        std::string body = document_body(bytes);
        if (detail::trim_ws(body).empty()) continue;
        try {
            db_index::update_fts_body(conn, ulid, body);
            ++written;
        } catch (const db_index::IndexError& e) {
            logging::warn(kRebuildTarget, "backfill_missing_fts_bodies: {}: {}", disk_path, e.what());
        }
    }
    return written;
}

}  // namespace vantrel::project_lifecycle
