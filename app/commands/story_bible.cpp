// The story-bible commands of the front-end: entry types, entries (reading, listing, creating,
// saving, changing the type), typed relationships, tags, methodologies, backlinks, craft links,
// canvases, image assets, folders and duplication. The bodies live in the story-bible library;
// this file reads the arguments, takes the managed states in their order (the binder before the
// index, never both unless a step says so) and turns failures into the command error record.
#include "commands/story_bible.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <system_error>

#include "vantrel/platform/json.hpp"
#include "vantrel/binder_model/ops.hpp"
#include "vantrel/binder_model/tree.hpp"
#include "vantrel/command_api/binder_ops.hpp"
#include "vantrel/command_api/document_ops.hpp"
#include "vantrel/db_index/derived_facts.hpp"
#include "vantrel/db_index/index_error.hpp"
#include "vantrel/db_index/node_registry.hpp"
#include "vantrel/document_io/document_args.hpp"
#include "vantrel/document_io/error.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/snapshot_service/mirror.hpp"
#include "vantrel/story_bible/craft.hpp"
#include "vantrel/story_bible/entry_types.hpp"
#include "vantrel/story_bible/error.hpp"
#include "vantrel/story_bible/files.hpp"
#include "vantrel/story_bible/methodologies.hpp"
#include "vantrel/story_bible/paths.hpp"
#include "vantrel/story_bible/relationships.hpp"
#include "vantrel/story_bible/tags.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::app::commands {
namespace fs = std::filesystem;
namespace sb = story_bible;
namespace dio = document_io;
using command_api::CommandError;
using command_api::ErrorKind;
using command_api::Invocation;
using command_api::lock_state;
using command_api::ManagedStates;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// ---- arguments ----

std::string describe(const json& v) { return platform::describe_json_value(v); }

// One argument record read from the key "args": an object (unknown keys ignored) or an array of
// its fields in declaration order. Failures answer the invalid-arguments error naming the record.
class Record {
public:
    Record(Invocation& inv, std::string name, std::vector<std::string> fields)
        : inv_(inv), name_(std::move(name)), fields_(std::move(fields)) {
        const json* raw = nullptr;
        if (inv.args.is_object())
            if (auto it = inv.args.find("args"); it != inv.args.end()) raw = &*it;
        if (!raw || raw->is_null()) inv.fail("args", fmt::format("command {} missing required key args", inv.command));
        values_.assign(fields_.size(), nullptr);
        if (raw->is_object()) {
            for (std::size_t i = 0; i < fields_.size(); ++i)
                if (auto it = raw->find(fields_[i]); it != raw->end()) values_[i] = &*it;
        } else if (raw->is_array()) {
            if (raw->size() != fields_.size())
                fail(fmt::format("invalid length {}, expected struct {} with {} element{}", raw->size(), name_,
                                 fields_.size(), fields_.size() == 1 ? "" : "s"));
            for (std::size_t i = 0; i < fields_.size(); ++i) values_[i] = &(*raw)[i];
        } else {
            fail(fmt::format("invalid type: {}, expected struct {}", describe(*raw), name_));
        }
    }

    [[noreturn]] void fail(const std::string& cause) const { inv_.fail("args", cause); }

    std::string str(std::size_t i) const {
        const json* v = values_[i];
        if (!v) fail(fmt::format("missing field `{}`", fields_[i]));
        if (!v->is_string()) fail(fmt::format("invalid type: {}, expected a string", describe(*v)));
        return v->get<std::string>();
    }
    std::optional<std::string> opt_str(std::size_t i) const {
        const json* v = values_[i];
        if (!v || v->is_null()) return std::nullopt;
        return str(i);
    }
    std::string str_or(std::size_t i, std::string fallback) const {
        return values_[i] && !values_[i]->is_null() ? str(i) : std::move(fallback);
    }
    // An optional boolean: absent means `fallback`; null is refused like any other non-boolean.
    bool flag(std::size_t i, bool fallback) const {
        const json* v = values_[i];
        if (!v) return fallback;
        if (!v->is_boolean()) fail(fmt::format("invalid type: {}, expected a boolean", describe(*v)));
        return v->get<bool>();
    }
    // An array of any values; absent means empty.
    json list(std::size_t i) const {
        const json* v = values_[i];
        if (!v) return json::array();
        if (!v->is_array()) fail(fmt::format("invalid type: {}, expected a sequence", describe(*v)));
        return *v;
    }
    std::vector<std::string> strings(std::size_t i) const {
        const json* v = values_[i];
        if (!v) fail(fmt::format("missing field `{}`", fields_[i]));
        if (!v->is_array()) fail(fmt::format("invalid type: {}, expected a sequence", describe(*v)));
        std::vector<std::string> out;
        for (const auto& x : *v) {
            if (!x.is_string()) fail(fmt::format("invalid type: {}, expected a string", describe(x)));
            out.push_back(x.get<std::string>());
        }
        return out;
    }
    // Bytes given as an array of integers 0..255 (read by the request reader into a binary value).
    std::string bytes(std::size_t i) const {
        const json* v = values_[i];
        if (!v) fail(fmt::format("missing field `{}`", fields_[i]));
        if (v->is_binary()) return std::string(v->get_binary().begin(), v->get_binary().end());
        if (!v->is_array()) fail(fmt::format("invalid type: {}, expected a sequence", describe(*v)));
        std::string out;
        out.reserve(v->size());
        for (const auto& x : *v) {
            if (x.is_number_unsigned() || (x.is_number_integer() && x.get<std::int64_t>() >= 0)) {
                auto n = x.get<std::uint64_t>();
                if (n > 255) fail(fmt::format("invalid value: integer `{}`, expected u8", n));
                out.push_back(static_cast<char>(n));
            } else if (x.is_number_integer()) {
                fail(fmt::format("invalid value: integer `{}`, expected u8", x.dump()));
            } else {
                fail(fmt::format("invalid type: {}, expected u8", describe(x)));
            }
        }
        return out;
    }
    const json* raw(std::size_t i) const { return values_[i]; }

private:
    Invocation& inv_;
    std::string name_;
    std::vector<std::string> fields_;
    std::vector<const json*> values_;
};

// ---- errors ----

CommandError to_command_error(const sb::StoryBibleError& e) {
    switch (e.kind()) {
        case sb::StoryBibleError::Kind::InvalidInput: return command_api::invalid_input_error(e.what());
        case sb::StoryBibleError::Kind::NotFound: return command_api::not_found_error(e.what());
        case sb::StoryBibleError::Kind::Conflict: return command_api::conflict_error(e.what());
        case sb::StoryBibleError::Kind::Io: return command_api::command_error_io(e.what());
        case sb::StoryBibleError::Kind::ProjectFormat: return CommandError(ErrorKind::ProjectFormat, e.what());
    }
    return command_api::internal_error(e.what());
}

// The library's failures as the command error record: index failures are "io" with the index's
// text, document and tree failures as their own mappings.
template <class F>
Handler guarded(F body) {
    return [body](Invocation& inv) -> ordered_json {
        try {
            return body(inv);
        } catch (const sb::StoryBibleError& e) {
            throw to_command_error(e);
        } catch (const dio::DocumentError& e) {
            throw command_api::document_error_to_command_error(e);
        } catch (const db_index::IndexError& e) {
            throw command_api::command_error_io(e.what());
        } catch (const binder_model::TreeError& e) {
            throw command_api::tree_error_to_command_error(e);
        }
    };
}

ManagedStates& states(Invocation& inv) { return inv.ctx().states; }

// The open project's folder; the binder lock is held only for the copy.
fs::path project_root(ManagedStates& st) {
    auto guard = lock_state(st.binder.tree);
    if (!*guard) throw command_api::no_project_open();
    return (*guard)->root;
}

template <class F>
auto with_index(ManagedStates& st, F&& f) {
    auto guard = lock_index(st.search);
    if (!*guard) throw command_api::no_project_open();
    return f(**guard);
}

// Brings the index rows of files this command wrote to what the files now say, by the same
// derivation a save and a rebuild use.
void reindex(ManagedStates& st, const fs::path& root, const std::vector<fs::path>& files) {
    std::vector<dio::ProjectPath> paths;
    for (const fs::path& f : files) paths.push_back({f, f.lexically_relative(root).generic_string()});
    command_api::index_saved_documents(st, paths);
}

ordered_json opt_json(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); }

void stderr_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

ordered_json tag_counts_json(const std::vector<db_index::KeywordCount>& counts) {
    ordered_json out = ordered_json::array();
    for (const auto& [tag, count] : counts) out.push_back(ordered_json{{"tag", tag}, {"count", count}});
    return out;
}

// ---- entry types and entries ----

ordered_json get_entry_type_schemas_cmd(Invocation&) { return sb::entry_type_schemas_json(); }

ordered_json read_story_entry_cmd(Invocation& inv) {
    auto path = inv.arg<std::string>("path");
    sb::ConfinedPath p = sb::confine_path(project_root(states(inv)), path, true);
    return dio::to_json(dio::document_dto_from(dio::read_document(p.absolute)));
}

ordered_json list_story_entries_cmd(Invocation& inv) {
    auto type = inv.opt<std::string>("entryType");
    ordered_json out = ordered_json::array();
    for (const auto& row : sb::list_story_entries(project_root(states(inv)), type)) out.push_back(sb::to_json(row));
    return out;
}

ordered_json create_story_entry_cmd(Invocation& inv) {
    Record r(inv, "CreateStoryEntryArgs", {"entryType", "title", "parentPath"});
    auto type = r.str(0);
    auto title = r.str(1);
    auto parent = r.opt_str(2);
    sb::CreatedEntry e = create_entry_inner(states(inv), type, title, parent, {}, "");
    return ordered_json{{"ulid", e.ulid}, {"relPath", e.rel_path}};
}

ordered_json save_story_entry_cmd(Invocation& inv) {
    Record r(inv, "SaveStoryEntryArgs",
             {"ulid", "title", "entryType", "parentPath", "synopsis", "cover", "content", "tags", "relationships",
              "customFields"});
    const std::string ulid = r.str(0);
    sb::EntryEdit edit;
    edit.title = r.str(1);
    edit.entry_type = r.str(2);
    (void)r.opt_str(3);  // accepted; a save never moves the file
    edit.synopsis = r.str_or(4, "");
    edit.cover = r.str_or(5, "");
    const std::string content = r.str_or(6, "");
    edit.tags = r.list(7);
    edit.relationships = r.list(8);
    edit.custom_fields = r.list(9);

    fs::path file;
    fs::path root;
    {
        auto guard = lock_state(states(inv).binder.tree);
        if (!*guard) throw command_api::no_project_open();
        const binder_model::BinderTree& tree = **guard;
        const binder_model::BinderNode* node = tree.find(ulid);
        fs::path rel;
        try {
            rel = binder_model::node_disk_path(tree, ulid);
        } catch (const binder_model::TreeError&) {
            node = nullptr;
        }
        if (!node) throw command_api::invalid_input_error(fmt::format("entry {} not found in binder", ulid));
        // Only a Markdown document takes front matter: an image or a canvas is never rewritten.
        if (node->kind != binder_model::NodeKind::Document || rel.extension() != ".md")
            throw command_api::invalid_input_error(fmt::format("entry {} is not a document", ulid));
        root = tree.root;
        file = tree.root / rel;
    }
    dio::Document doc = dio::read_document(file);
    sb::apply_entry_edit(doc.meta, edit);
    dio::write_document(file, doc.meta, content, doc.hash);
    reindex(states(inv), root, {file});
    return nullptr;
}

ordered_json set_entry_type_cmd(Invocation& inv) {
    Record r(inv, "SetEntryTypeArgs", {"path", "entryType", "dryRun"});
    const std::string path = r.str(0);
    const std::string type = r.str(1);
    const bool dry_run = r.flag(2, false);
    sb::ConfinedPath p = sb::confine_path(project_root(states(inv)), path, true);
    std::error_code ec;
    std::optional<std::string> bytes = util_io::read_whole_file(p.absolute, ec);
    if (!bytes) throw command_api::command_error_io(fmt::format("{} (os error {})", ec.message(), ec.value()));
    // A type change adds front matter only to what already is an entry document.
    if (!p.relative.ends_with(".md") || !sb::has_front_matter(*bytes))
        throw command_api::invalid_input_error(fmt::format("entry {} is not a document", path));
    dio::Document doc = dio::parse_document_bytes(*bytes);
    std::vector<sb::DroppedField> dropped = sb::change_entry_type(doc.meta, type);
    if (!dry_run) {
        dio::write_document(p.absolute, doc.meta, doc.body, doc.hash);
        command_api::index_saved_documents(states(inv), {{p.absolute, p.relative}});
    }
    ordered_json list = ordered_json::array();
    for (const auto& d : dropped) list.push_back(ordered_json{{"key", d.key}, {"label", d.label}});
    return ordered_json{{"entryType", type}, {"dropped", std::move(list)}};
}

// ---- relationships ----

ordered_json get_relationships_cmd(Invocation& inv) {
    Record r(inv, "GetRelationshipsArgs", {"ulid"});
    const std::string ulid = r.str(0);
    return with_index(states(inv), [&](db_index::Connection& conn) {
        ordered_json out = ordered_json::array();
        for (const auto& v : sb::relationship_views(conn, ulid)) out.push_back(sb::to_json(v));
        return out;
    });
}

std::vector<sb::RelationshipInput> relationship_inputs(const Record& r, std::size_t i) {
    const json* v = r.raw(i);
    if (!v) r.fail("missing field `relationships`");
    if (!v->is_array()) r.fail(fmt::format("invalid type: {}, expected a sequence", describe(*v)));
    std::vector<sb::RelationshipInput> out;
    for (const auto& item : *v) {
        if (!item.is_object()) r.fail(fmt::format("invalid type: {}, expected struct RelationshipInput", describe(item)));
        auto text = [&](const char* key, bool required) -> std::optional<std::string> {
            auto it = item.find(key);
            if (it == item.end() || it->is_null()) {
                if (required) r.fail(fmt::format("missing field `{}`", key));
                return std::nullopt;
            }
            if (!it->is_string()) r.fail(fmt::format("invalid type: {}, expected a string", describe(*it)));
            return it->get<std::string>();
        };
        sb::RelationshipInput in;
        in.to_ulid = *text("toUlid", true);
        in.rel_type = *text("relType", true);
        in.forward_label = text("forwardLabel", false);
        in.reverse_label = text("reverseLabel", false);
        out.push_back(std::move(in));
    }
    return out;
}

ordered_json set_relationships_cmd(Invocation& inv) {
    Record r(inv, "SetRelationshipsArgs", {"fromUlid", "relationships"});
    const std::string from = r.str(0);
    const std::vector<sb::RelationshipInput> inputs = relationship_inputs(r, 1);
    ManagedStates& st = states(inv);
    with_index(st, [&](db_index::Connection& conn) {
        std::vector<db_index::RelationshipEdge> edges;
        for (const auto& in : inputs) edges.push_back({in.to_ulid, in.rel_type, in.forward_label, in.reverse_label});
        db_index::replace_relationships(conn, from, edges);
        return 0;
    });
    const fs::path root = project_root(st);
    std::optional<fs::path> file =
        with_index(st, [&](db_index::Connection& conn) { return sb::entry_file_of(conn, root, from); });
    // The list comes from the inputs, so an item the index kept out (a repeat) stays listed.
    if (file) {
        sb::write_relationship_items(*file, inputs);
        reindex(st, root, {*file});
    }
    return nullptr;
}

// Whether a row of `type` runs from `from` to `to`.
bool has_row(db_index::Connection& conn, const std::string& from, const std::string& to, const std::string& type) {
    auto q = conn.prepare("SELECT 1 FROM story_relationship WHERE from_ulid = ?1 AND to_ulid = ?2 AND type = ?3");
    q.bind(1, from).bind(2, to).bind(3, type);
    return q.step();
}

// After a change between two entries: the owner of the row found is rewritten, and so is the other
// entry when it owned a row of the same type the other way (the statement changed both).
// Answers the files of the owners, for their rows to be derived again from what was written.
std::vector<fs::path> rewrite_owners(db_index::Connection& conn, const fs::path& root,
                                     const db_index::RelationshipRow& row, bool reverse_row) {
    std::vector<fs::path> files;
    auto rewrite = [&](const std::string& ulid) {
        sb::rewrite_relationships_from_index(conn, root, ulid);
        if (auto f = sb::entry_file_of(conn, root, ulid)) files.push_back(*f);
    };
    rewrite(row.from_ulid);
    if (reverse_row && row.to_ulid != row.from_ulid) rewrite(row.to_ulid);
    return files;
}

ordered_json update_relationship_cmd(Invocation& inv) {
    Record r(inv, "UpdateRelationshipArgs", {"fromUlid", "toUlid", "oldRelType", "relType", "label"});
    const std::string from = r.str(0), to = r.str(1), old_type = r.str(2), new_type = r.str(3);
    const std::optional<std::string> label = r.opt_str(4);
    ManagedStates& st = states(inv);
    const fs::path root = project_root(st);
    const std::vector<fs::path> written = with_index(st, [&](db_index::Connection& conn) {
        std::optional<db_index::RelationshipRow> row = db_index::find_relationship(conn, from, to, old_type);
        if (!row) throw command_api::invalid_input_error("Relationship not found");
        const bool callers_way = row->from_ulid == from;
        const bool reverse_row = has_row(conn, row->to_ulid, row->from_ulid, old_type);
        std::optional<std::string> mine;
        if (label) {
            std::string t = binder_model::trim_unicode_whitespace(*label);
            if (!t.empty()) mine = std::move(t);
        }
        const std::optional<std::string> forward = callers_way ? mine : row->forward_label;
        const std::optional<std::string> reverse = callers_way ? row->reverse_label : mine;
        db_index::update_relationship_pair(conn, from, to, old_type, new_type, forward, reverse);
        return rewrite_owners(conn, root, *row, reverse_row);
    });
    reindex(st, root, written);
    return nullptr;
}

ordered_json delete_relationship_cmd(Invocation& inv) {
    Record r(inv, "DeleteRelationshipArgs", {"fromUlid", "toUlid", "relType"});
    const std::string from = r.str(0), to = r.str(1), type = r.str(2);
    ManagedStates& st = states(inv);
    const fs::path root = project_root(st);
    const std::vector<fs::path> written = with_index(st, [&](db_index::Connection& conn) {
        std::optional<db_index::RelationshipRow> row = db_index::find_relationship(conn, from, to, type);
        const bool reverse_row = row && has_row(conn, row->to_ulid, row->from_ulid, type);
        db_index::delete_relationship_pair(conn, from, to, type);
        return row ? rewrite_owners(conn, root, *row, reverse_row) : std::vector<fs::path>{};
    });
    reindex(st, root, written);
    return nullptr;
}

// ---- tags ----

ordered_json list_bible_tags_cmd(Invocation& inv) {
    return with_index(states(inv),
                      [](db_index::Connection& conn) { return tag_counts_json(db_index::keyword_counts(conn, "bible")); });
}

ordered_json list_bible_tags_for_entries_cmd(Invocation& inv) {
    Record r(inv, "ListTagsForEntriesArgs", {"ulids"});
    const auto ulids = r.strings(0);
    return with_index(states(inv), [&](db_index::Connection& conn) {
        return tag_counts_json(db_index::keyword_counts_for_nodes(conn, ulids));
    });
}

ordered_json list_entries_with_tags_cmd(Invocation& inv) {
    Record r(inv, "ListEntriesWithTagsArgs", {"tags"});
    const auto tags = r.strings(0);
    return with_index(states(inv), [&](db_index::Connection& conn) {
        ordered_json out = ordered_json::array();
        for (const auto& u : sb::entries_with_tags(conn, tags)) out.push_back(u);
        return out;
    });
}

ordered_json rename_bible_tag_cmd(Invocation& inv) {
    Record r(inv, "RenameBibleTagArgs", {"from", "to"});
    const std::string from = binder_model::trim_unicode_whitespace(r.str(0));
    const std::string to = binder_model::trim_unicode_whitespace(r.str(1));
    if (from.empty() || to.empty()) throw command_api::invalid_input_error("a tag cannot be empty");
    ManagedStates& st = states(inv);
    const fs::path root = project_root(st);
    std::vector<sb::EntryLocation> entries = with_index(st, [&](db_index::Connection& conn) {
        return sb::entry_paths_for_ulids(conn, db_index::nodes_with_keywords(conn, {from}));
    });
    auto answer = [&](std::size_t changed) { return ordered_json{{"from", from}, {"to", to}, {"changed", changed}}; };
    if (from == to) return answer(0);
    const std::string label = fmt::format("Before renaming tag \"{}\" to \"{}\"", from, to);
    std::vector<sb::TagRewrite> rewrites = sb::rename_tag_in_entries(root, entries, from, to, label);
    // The files are written; their rows follow in one index transaction (a failure is mended by
    // the next indexing), then the snapshots' rows.
    std::vector<fs::path> files;
    for (const auto& w : rewrites) files.push_back(root / w.disk_path);
    reindex(st, root, files);
    try {
        auto guard = lock_index(st.search);
        if (*guard) {
            db_index::Connection& conn = **guard;
            const bool own = !conn.in_transaction() && conn.try_exec("BEGIN IMMEDIATE");
            for (const auto& w : rewrites) snapshot_service::insert_snapshot_row(conn.handle(), w.snapshot);
            if (own && !conn.try_exec("COMMIT")) conn.try_exec("ROLLBACK");
        }
    } catch (const CommandError&) {
        // A poisoned index lock: the snapshot rows are read again from the manifest on the next open.
    }
    return answer(rewrites.size());
}

// ---- methodologies ----

ordered_json list_methodologies_cmd(Invocation& inv) {
    return sb::methodology_summaries_json(inv.arg<std::string>("locale"));
}

const sb::MethodologyRecord& methodology_or_error(const std::string& id) {
    const sb::MethodologyRecord* rec = sb::find_methodology(id);
    if (!rec) throw command_api::invalid_input_error("unknown methodology: " + id);
    return *rec;
}

ordered_json get_methodology_cmd(Invocation& inv) {
    auto id = inv.arg<std::string>("id");
    auto locale = inv.arg<std::string>("locale");
    return sb::methodology_detail_json(methodology_or_error(id), locale);
}

struct ApplyRun {
    ManagedStates& st;
    const sb::MethodologyRecord& rec;
    std::string locale;
    ordered_json created = ordered_json::array();
    std::optional<std::string> primary;

    fs::path root_or_refusal() {
        auto guard = lock_state(st.binder.tree);
        if (!*guard) throw command_api::invalid_input_error("no project open");
        return (*guard)->root;
    }

    void add(const sb::CreatedEntry& e) { created.push_back(ordered_json{{"ulid", e.ulid}, {"relPath", e.rel_path}}); }

    void materialise(const sb::ScaffoldNode& node, const std::optional<std::string>& parent) {
        const std::string& title = node.title.in(locale);
        if (node.folder) {
            fs::path dir;
            std::string path;
            {
                auto guard = lock_state(st.binder.tree);
                if (!*guard) throw command_api::invalid_input_error("no project open");
                const fs::path& root = (*guard)->root;
                dir = root / parent.value_or(sb::kBibleFolder) / title;
                std::error_code ec;
                fs::create_directories(dir, ec);
                if (ec)
                    throw command_api::command_error_io(
                        fmt::format("create folder {}: {} (os error {})", title, ec.message(), ec.value()));
                fs::path rel = dir.lexically_relative(root);
                path = rel.empty() ? std::string(sb::kBibleFolder) + "/" + title : rel.generic_string();
            }
            for (const auto& child : node.children) materialise(child, path);
            return;
        }
        dio::ExtraMap initial;
        for (const auto& [k, v] : node.fields) initial[k] = dio::YamlValue::string(v);
        if (node.overview) initial["scaffolded_by"] = dio::YamlValue::string(rec.family + ":" + rec.id);
        sb::CreatedEntry e = create_entry_inner(st, node.entry_type, title, parent, initial, "");
        // The overview's scaffold row comes from its scaffolded_by, derived when it was indexed.
        if (node.overview) {
            if (!primary) primary = e.ulid;
        }
        add(e);
    }
};

ordered_json apply_methodology_cmd(Invocation& inv) {
    Record r(inv, "ApplyMethodologyArgs", {"methodologyId", "parentPath", "confirmReplace", "locale"});
    const std::string id = r.str(0);
    const std::optional<std::string> parent = r.opt_str(1);
    const bool confirm = r.flag(2, false);
    const std::string locale = r.opt_str(3).value_or("en");
    const sb::MethodologyRecord& rec = methodology_or_error(id);
    ManagedStates& st = states(inv);

    {
        auto guard = lock_index(st.search);
        if (*guard) {
            for (const auto& [family, applied] : sb::applied_methodologies(**guard))
                if (family == rec.family && !confirm) throw CommandError(ErrorKind::Conflict, "family:" + family);
        }
    }

    ApplyRun run{st, rec, locale};
    const std::string title = rec.scaffold.title.in(locale);
    const std::string base = parent.value_or(sb::kBibleFolder);
    {
        auto guard = lock_state(st.binder.tree);
        if (!*guard) throw command_api::invalid_input_error("no project open");
        const fs::path root = (*guard)->root;
        // Nothing is created outside the story bible: the place is checked before the first folder.
        sb::check_bible_folder(root, base + "/" + title, sb::kEntryOutsideBible);
        std::error_code ec;
        fs::create_directories(root / base / title, ec);
        if (ec)
            throw command_api::command_error_io(fmt::format("create root folder: {} (os error {})", ec.message(), ec.value()));
    }
    const std::string root_folder = base + "/" + title;
    run.add(create_entry_inner(st, "Note", locale == "es" ? "Explicación" : "Explanation", root_folder, {},
                               rec.guide.in(locale)));
    run.materialise(rec.scaffold, parent);
    return ordered_json{{"createdNodes", std::move(run.created)}, {"primaryUlid", opt_json(run.primary)}};
}

ordered_json get_applied_methodologies_cmd(Invocation& inv) {
    auto guard = lock_index(states(inv).search);
    ordered_json out = ordered_json::array();
    if (!*guard) return out;
    for (const auto& [family, id] : sb::applied_methodologies(**guard))
        out.push_back(ordered_json{{"family", family}, {"methodologyId", id}});
    return out;
}

// ---- backlinks, autocomplete, craft links ----

ordered_json get_backlinks_cmd(Invocation& inv) {
    Record r(inv, "GetBacklinksArgs", {"targetUlid"});
    const std::string target = r.str(0);
    return with_index(states(inv), [&](db_index::Connection& conn) {
        ordered_json out = ordered_json::array();
        for (const auto& row : db_index::story_links_to(conn, target)) {
            std::string title;
            try {
                title = db_index::get_node(conn, row.src_ulid).title;
            } catch (const std::exception&) {
                // A link from a document no longer indexed is still listed, without a title.
            }
            out.push_back(ordered_json{{"srcUlid", row.src_ulid}, {"srcTitle", title}, {"location", opt_json(row.location)}});
        }
        return out;
    });
}

ordered_json list_entries_for_autocomplete_cmd(Invocation& inv) {
    return with_index(states(inv), [](db_index::Connection& conn) {
        ordered_json out = ordered_json::array();
        for (const auto& n : db_index::list_entry_nodes(conn))
            if (n.entry_type)
                out.push_back(ordered_json{{"ulid", n.ulid}, {"title", n.title}, {"entryType", *n.entry_type}});
        return out;
    });
}

ordered_json get_themes_for_scene_cmd(Invocation& inv) {
    auto scene = inv.arg<std::string>("sceneUlid");
    return with_index(states(inv), [&](db_index::Connection& conn) {
        ordered_json out = ordered_json::array();
        for (const auto& [target, meaning] : db_index::theme_links_for_scene(conn, scene))
            out.push_back(ordered_json{{"targetId", target}, {"meaning", opt_json(meaning)}});
        return out;
    });
}

ordered_json get_scenes_for_theme_cmd(Invocation& inv) {
    auto theme = inv.arg<std::string>("themeUlid");
    return with_index(states(inv), [&](db_index::Connection& conn) {
        ordered_json out = ordered_json::array();
        for (const auto& [source, title, meaning] : db_index::scenes_for_theme(conn, theme))
            out.push_back(ordered_json{{"sourceUlid", source}, {"sourceTitle", title}, {"meaning", opt_json(meaning)}});
        return out;
    });
}

// ---- canvases and assets ----

ordered_json storybible_load_canvas_cmd(Invocation& inv) {
    Record r(inv, "LoadCanvasArgs", {"canvasId", "diskPath"});
    const std::string id = r.str(0);
    const std::optional<std::string> disk_path = r.opt_str(1);
    auto [file, rel] = sb::resolve_canvas_file(project_root(states(inv)), id, disk_path);
    std::optional<std::string> text = sb::load_canvas(file);
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

ordered_json storybible_save_canvas_cmd(Invocation& inv) {
    Record r(inv, "SaveCanvasArgs", {"canvasId", "json", "diskPath"});
    const std::string id = r.str(0);
    const std::string text = r.str(1);
    const std::optional<std::string> disk_path = r.opt_str(2);
    ManagedStates& st = states(inv);
    auto [file, rel] = sb::resolve_canvas_file(project_root(st), id, disk_path);
    sb::save_canvas(file, text);
    if (!disk_path) return nullptr;
    const std::string hash = util_io::content_hash(text);
    auto guard = lock_index(st.search);
    if (!*guard) return nullptr;
    try {
        db_index::NodeRow row = db_index::get_node(**guard, id);
        row.content_hash = hash;
        db_index::upsert_node(**guard, row);
    } catch (const std::exception&) {
        // No row for the canvas (or an index failure): the file is saved, the row catches up later.
    }
    return nullptr;
}

ordered_json storybible_save_asset_cmd(Invocation& inv) {
    Record r(inv, "SaveAssetArgs", {"bytes", "ext"});
    const std::string bytes = r.bytes(0);
    const std::string ext = r.str(1);
    return ordered_json{{"relPath", sb::save_asset(project_root(states(inv)), bytes, ext)}};
}

db_index::NodeRow image_row(const binder_model::BinderNode& node, const std::string& path) {
    db_index::NodeRow row;
    row.ulid = node.ulid;
    row.kind = "image";
    row.disk_path = path;
    row.title = node.title;
    row.scope = "bible";
    return row;
}

ordered_json create_bible_image_node_cmd(Invocation& inv) {
    Record r(inv, "CreateBibleImageNodeArgs", {"relPath", "title"});
    const std::string rel_path = r.str(0);
    const std::optional<std::string> title = r.opt_str(1);
    ManagedStates& st = states(inv);
    binder_model::BinderNode node;
    std::string path;
    {
        auto guard = lock_state(st.binder.tree);
        if (!*guard) throw command_api::no_project_open();
        binder_model::BinderTree& tree = **guard;
        sb::ImagePath p = sb::checked_image_path(tree.root, rel_path);
        if (title) p.name = sb::name_image_after_title(tree.root, p, *title);
        node = sb::image_node(title.value_or(p.title), p.name, sb::ensure_folder_path(tree, p.folder));
        path = binder_model::path_text(binder_model::insert_node(tree, node));
        command_api::save_layout_checked(tree);
    }
    auto guard = lock_index(st.search);
    if (*guard) {
        try {
            db_index::upsert_node(**guard, image_row(node, path));
        } catch (const std::exception& e) {
            stderr_line(fmt::format("create_bible_image_node_cmd: failed to index node {}: {}", node.ulid, e.what()));
        }
    }
    return node.ulid;
}

// ---- folders, sync, duplication ----

ordered_json ensure_story_bible_cmd(Invocation& inv) {
    const fs::path root = project_root(states(inv));
    sb::check_bible_folder(root, sb::kBibleFolder, "the StoryBible folder leads outside the project");
    sb::ensure_folder_with_meta(root / sb::kBibleFolder, sb::kBibleFolder);
    return platform::path_to_text(root);
}

ordered_json sync_bible_assets_cmd(Invocation& inv) {
    ManagedStates& st = states(inv);
    fs::path root;
    std::vector<std::string> known;
    {
        auto guard = lock_state(st.binder.tree);
        if (!*guard) throw command_api::no_project_open();
        root = (*guard)->root;
        for (const auto& [u, n] : (*guard)->nodes)
            if (n.kind == binder_model::NodeKind::Image && n.disk_name) known.push_back(*n.disk_name);
    }
    const fs::path assets = root / sb::kBibleFolder / "assets";
    std::error_code ec;
    (void)fs::status(assets, ec);
    if (ec) return 0u;
    sb::check_bible_folder(root, sb::kAssetsFolder, "the assets folder leads outside StoryBible/");
    sb::ensure_folder_with_meta(assets, "assets");
    std::vector<std::string> candidates = sb::asset_candidates(assets, known);
    const std::string folder = sb::kAssetsFolder;

    // Files the index already knows by their path are registered.
    {
        auto guard = lock_index(st.search);
        if (*guard) {
            std::erase_if(candidates, [&](const std::string& name) {
                try {
                    return db_index::get_node_by_path(**guard, folder + "/" + name).has_value();
                } catch (const std::exception&) {
                    return false;
                }
            });
        }
    }
    // One pass over the binder for the whole batch, project.json saved once. The names are looked
    // at again under the lock: another command may have added an image meanwhile.
    std::vector<binder_model::BinderNode> added;
    {
        auto guard = lock_state(st.binder.tree);
        if (!*guard) throw command_api::no_project_open();
        binder_model::BinderTree& tree = **guard;
        std::set<std::string> names;
        for (const auto& [u, n] : tree.nodes)
            if (n.kind == binder_model::NodeKind::Image && n.disk_name) names.insert(*n.disk_name);
        std::optional<std::string> parent;
        bool have_parent = false;
        for (const auto& name : candidates) {
            if (names.contains(name)) continue;
            if (!have_parent) {
                parent = sb::ensure_folder_path(tree, folder);
                have_parent = true;
            }
            binder_model::BinderNode node = sb::image_node(sb::asset_title(name), name, parent);
            try {
                binder_model::insert_node(tree, node);
            } catch (const binder_model::TreeError& e) {
                stderr_line(fmt::format("sync_bible_assets: insert failed for {}: {}", name, e.display()));
                continue;
            }
            names.insert(name);
            added.push_back(std::move(node));
        }
        if (!added.empty()) command_api::save_layout_checked(tree);
    }
    std::uint32_t count = 0;
    auto guard = lock_index(st.search);
    if (!*guard) return static_cast<std::uint32_t>(added.size());
    db_index::Connection& conn = **guard;
    db_index::Savepoint batch(conn, "sync_bible_assets");
    for (const auto& node : added) {
        try {
            db_index::upsert_node(conn, image_row(node, folder + "/" + *node.disk_name));
            ++count;
        } catch (const std::exception& e) {
            stderr_line(fmt::format("sync_bible_assets: failed to index {}: {}", node.ulid, e.what()));
        }
    }
    try {
        batch.release();
    } catch (const std::exception& e) {
        stderr_line(fmt::format("sync_bible_assets: failed to index the new images: {}", e.what()));
        count = 0;
    }
    return count;
}

ordered_json duplicate_bible_node_cmd(Invocation& inv) {
    const auto src = inv.arg<std::string>("srcUlid");
    const auto target = inv.opt<std::string>("targetParentPath");
    const auto locale = inv.arg<std::string>("locale");
    ManagedStates& st = states(inv);
    std::string dest;
    std::string title;
    binder_model::NodeKind kind = binder_model::NodeKind::Document;
    fs::path root;
    {
        auto guard = lock_state(st.binder.tree);
        if (!*guard) throw command_api::no_project_open();
        const binder_model::BinderTree& tree = **guard;
        root = tree.root;
        const binder_model::BinderNode* node = tree.find(src);
        if (!node) throw command_api::invalid_input_error(fmt::format("source node {} not found", src));
        fs::path path = binder_model::node_disk_path(tree, src);
        if (path.begin() == path.end() || *path.begin() != sb::kBibleFolder)
            throw command_api::invalid_input_error("duplicate_bible_node_cmd: source node is not in StoryBible/");
        const std::string folder = sb::resolve_entry_folder(root, target);
        sb::check_bible_folder(root, folder, sb::kPasteOutsideBible);
        for (const auto& part : sb::relative_components(folder)) dest += dest.empty() ? part : "/" + part;
        title = node->title;
        kind = node->kind;
    }
    std::string copy_title;
    {
        auto guard = lock_state(st.binder.tree);
        if (!*guard) throw command_api::no_project_open();
        copy_title = binder_model::copy_file_name(root / dest, title, kind, locale);
    }
    return command_api::duplicate_bible_node_inner(src, copy_title, "bible", true, dest, st.binder, st.search);
}

ordered_json create_bible_folder_cmd(Invocation& inv) {
    Record r(inv, "CreateBibleFolderArgs", {"title", "parentPath"});
    const std::string title = r.str(0);
    const std::optional<std::string> parent = r.opt_str(1);
    auto guard = lock_state(states(inv).binder.tree);
    if (!*guard) throw command_api::no_project_open();
    std::string rel = sb::create_bible_folder_in_tree(**guard, title, parent);
    command_api::save_layout_checked(**guard);
    return rel;
}

}  // namespace

sb::CreatedEntry create_entry_inner(ManagedStates& st, const std::string& entry_type, const std::string& title,
                                    const std::optional<std::string>& parent_path, const dio::ExtraMap& initial,
                                    const std::string& body) {
    sb::CreatedEntry created;
    try {
        {
            auto guard = lock_state(st.binder.tree);
            if (!*guard) throw command_api::no_project_open();
            created = sb::create_entry_in_tree(**guard, entry_type, title, parent_path, initial, body);
            command_api::save_layout_checked(**guard);
        }
    } catch (const sb::StoryBibleError& e) {
        throw to_command_error(e);
    } catch (const dio::DocumentError& e) {
        throw command_api::document_error_to_command_error(e);
    } catch (const binder_model::TreeError& e) {
        throw command_api::tree_error_to_command_error(e);
    }
    // The new file is indexed as a save would index it (under the binder's id for it).
    const fs::path root = project_root(st);
    reindex(st, root, {root / created.rel_path});
    return created;
}

void register_story_bible_commands(CommandTable& t) {
    auto add = [&t](const char* name, auto body) { t.add(name, Arm::Spawned, guarded(body)); };
    add("ensure_story_bible_cmd", ensure_story_bible_cmd);
    add("duplicate_bible_node_cmd", duplicate_bible_node_cmd);
    add("get_entry_type_schemas_cmd", get_entry_type_schemas_cmd);
    add("create_story_entry_cmd", create_story_entry_cmd);
    add("save_story_entry_cmd", save_story_entry_cmd);
    add("create_bible_folder_cmd", create_bible_folder_cmd);
    add("read_story_entry_cmd", read_story_entry_cmd);
    add("list_story_entries_cmd", list_story_entries_cmd);
    add("set_entry_type_cmd", set_entry_type_cmd);
    add("storybible_save_asset_cmd", storybible_save_asset_cmd);
    add("create_bible_image_node_cmd", create_bible_image_node_cmd);
    add("sync_bible_assets_cmd", sync_bible_assets_cmd);
    add("list_entries_for_autocomplete_cmd", list_entries_for_autocomplete_cmd);
    add("get_backlinks_cmd", get_backlinks_cmd);
    add("get_relationships_cmd", get_relationships_cmd);
    add("set_relationships_cmd", set_relationships_cmd);
    add("delete_relationship_cmd", delete_relationship_cmd);
    add("update_relationship_cmd", update_relationship_cmd);
    add("list_bible_tags_cmd", list_bible_tags_cmd);
    add("list_entries_with_tags_cmd", list_entries_with_tags_cmd);
    add("list_bible_tags_for_entries_cmd", list_bible_tags_for_entries_cmd);
    add("rename_bible_tag_cmd", rename_bible_tag_cmd);
    add("list_methodologies_cmd", list_methodologies_cmd);
    add("get_methodology_cmd", get_methodology_cmd);
    add("apply_methodology_cmd", apply_methodology_cmd);
    add("get_applied_methodologies_cmd", get_applied_methodologies_cmd);
    add("get_scenes_for_theme_cmd", get_scenes_for_theme_cmd);
    add("get_themes_for_scene_cmd", get_themes_for_scene_cmd);
    add("storybible_save_canvas_cmd", storybible_save_canvas_cmd);
    add("storybible_load_canvas_cmd", storybible_load_canvas_cmd);
}

}  // namespace vantrel::app::commands
