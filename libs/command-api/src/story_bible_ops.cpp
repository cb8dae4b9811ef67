// The story bible's changes on the open project, over the story-bible library and the managed
// states: the binder lock for files and the tree, then the index lock for the rows.
#include "vantrel/command_api/story_bible_ops.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <set>
#include <system_error>

#include "vantrel/binder_model/ops.hpp"
#include "vantrel/binder_model/tree.hpp"
#include "vantrel/command_api/binder_ops.hpp"
#include "vantrel/command_api/document_ops.hpp"
#include "vantrel/db_index/derived_facts.hpp"
#include "vantrel/db_index/index_error.hpp"
#include "vantrel/db_index/node_registry.hpp"
#include "vantrel/document_io/error.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/platform/utf8.hpp"
#include "vantrel/snapshot_service/mirror.hpp"
#include "vantrel/story_bible/craft.hpp"
#include "vantrel/story_bible/files.hpp"
#include "vantrel/story_bible/methodologies.hpp"
#include "vantrel/story_bible/paths.hpp"
#include "vantrel/story_bible/tags.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::command_api {
namespace fs = std::filesystem;
namespace sb = story_bible;
namespace dio = document_io;

CommandError story_bible_error_to_command_error(const sb::StoryBibleError& e) {
    switch (e.kind()) {
        case sb::StoryBibleError::Kind::InvalidInput: return invalid_input_error(e.what());
        case sb::StoryBibleError::Kind::NotFound: return not_found_error(e.what());
        case sb::StoryBibleError::Kind::Conflict: return conflict_error(e.what());
        case sb::StoryBibleError::Kind::Io: return command_error_io(e.what());
        case sb::StoryBibleError::Kind::ProjectFormat: return CommandError(ErrorKind::ProjectFormat, e.what());
    }
    // Reached only when kind() holds a value the switch does not list; the message is still passed
    // on.
    return internal_error(e.what());
}

// Returns a copy of the root and releases the binder lock. A caller that needs the tree afterwards
// has to lock again and check again that a project is open.
fs::path bible_project_root(ManagedStates& st) {
    auto guard = lock_state(st.binder.tree);
    if (!*guard) throw no_project_open();
    return (*guard)->root;
}

// Turns the null for an unknown id into an error, so callers can use the record without a check.
const sb::MethodologyRecord& methodology_or_error(const std::string& id) {
    const sb::MethodologyRecord* rec = sb::find_methodology(id);
    if (!rec) throw invalid_input_error("unknown methodology: " + id);
    return *rec;
}

namespace {

void stderr_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// Brings the index rows of files just written to what the files now say, by the same derivation
// a save and a rebuild use.
void reindex(ManagedStates& st, const fs::path& root, const std::vector<fs::path>& files) {
    std::vector<dio::ProjectPath> paths;
    // Pairs the full path with its form relative to the root, written with forward slashes on
    // every platform: root /p and file /p/notes/a.md give "notes/a.md". The relation is worked out
    // from the text alone, so the files must be spelled with the same root.
    for (const fs::path& f : files) paths.push_back({f, f.lexically_relative(root).generic_string()});
    index_saved_documents(st, paths);
}

// Whether a row of `type` runs from `from` to `to`.
bool has_row(db_index::Connection& conn, const std::string& from, const std::string& to, const std::string& type) {
    // Looks in one direction only: a row from B to A does not answer for A to B. Callers swap the
    // two ends to ask about the opposite row.
    auto q = conn.prepare("SELECT 1 FROM story_relationship WHERE from_ulid = ?1 AND to_ulid = ?2 AND type = ?3");
    q.bind(1, from).bind(2, to).bind(3, type);
    return q.step();
}

// After a change between two entries: the owner of the row found is rewritten, and so is the other
// entry when it owned a row of the same type the other way (the statement changed both).
// Answers the files of the owners, for their rows to be derived again from what was written.
std::vector<fs::path> rewrite_owners(db_index::Connection& conn, const fs::path& root,
                                     const db_index::RelationshipRow& row, bool reverse_row) {
    // With a row A to B and an opposite row B to A, both entries are rewritten and both files
    // returned. Without the opposite row, only A is.
    std::vector<fs::path> files;
    auto rewrite = [&](const std::string& ulid) {
        // The file's list is written from the index rows as they are now, so the index change has
        // to come first. An entry without a file adds nothing to the answer.
        sb::rewrite_relationships_from_index(conn, root, ulid);
        if (auto f = sb::entry_file_of(conn, root, ulid)) files.push_back(*f);
    };
    rewrite(row.from_ulid);
    // A relationship from an entry to itself is its own opposite; the second test keeps that file
    // from being written twice.
    if (reverse_row && row.to_ulid != row.from_ulid) rewrite(row.to_ulid);
    return files;
}

// Fills what is known without opening the image; the other columns, the content hash among them,
// keep their defaults.
db_index::NodeRow image_row(const binder_model::BinderNode& node, const std::string& path) {
    db_index::NodeRow row;
    row.ulid = node.ulid;
    row.kind = "image";
    row.disk_path = path;
    row.title = node.title;
    row.scope = "bible";
    return row;
}

// Walks a methodology's scaffold depth first, creating folders and entries as it meets them, and
// collects the results in out. It holds references to the states and the record, so it must not
// outlive the call that made it.
struct ApplyRun {
    ManagedStates& st;
    const sb::MethodologyRecord& rec;
    std::string locale;
    MethodologyApplied out;

    // parent is a folder relative to the project root, and none means the bible folder. A folder
    // node "Acts" under "Plan" becomes "Plan/Acts", which is then the parent for its children.
    void materialise(const sb::ScaffoldNode& node, const std::optional<std::string>& parent) {
        const std::string& title = node.title.in(locale);
        if (node.folder) {
            fs::path dir;
            std::string path;
            {
                auto guard = lock_state(st.binder.tree);
                // Checked for each folder, because the binder lock is released between nodes and
                // the project may have been closed meanwhile.
                if (!*guard) throw invalid_input_error("no project open");
                const fs::path& root = (*guard)->root;
                dir = root / parent.value_or(sb::kBibleFolder) / title;
                std::error_code ec;
                fs::create_directories(dir, ec);
                if (ec)
                    throw command_error_io(
                        fmt::format("create folder {}: {} (os error {})", title, ec.message(), ec.value()));
                fs::path rel = dir.lexically_relative(root);
                path = rel.empty() ? std::string(sb::kBibleFolder) + "/" + title : rel.generic_string();
            }
            // The binder lock has ended with the block above. It must not be held here, since
            // creating a child entry takes it again.
            for (const auto& child : node.children) materialise(child, path);
            return;
        }
        dio::ExtraMap initial;
        for (const auto& [k, v] : node.fields) initial[k] = dio::YamlValue::string(v);
        // Marks the entry with family and id joined by a colon: family "acts" and id "three" give
        // "acts:three". Set after the fields, so it wins over a field of the same name.
        if (node.overview) initial["scaffolded_by"] = dio::YamlValue::string(rec.family + ":" + rec.id);
        sb::CreatedEntry e = create_story_entry_op(st, node.entry_type, title, parent, initial, "");
        // The overview's scaffold row comes from its scaffolded_by, derived when it was indexed.
        if (node.overview && !out.primary) out.primary = e.ulid;
        // Moved last, because the line above still reads its ulid.
        out.created.push_back(std::move(e));
    }
};

}  // namespace

sb::CreatedEntry create_story_entry_op(ManagedStates& st, const std::string& entry_type, const std::string& title,
                                       const std::optional<std::string>& parent_path, const dio::ExtraMap& initial,
                                       const std::string& body) {
    sb::CreatedEntry created = map_story_bible_errors([&] {
        // One hold of the lock covers both the new entry and the saved layout, so no other command
        // sees a tree that has the entry but is not yet saved. If either step throws, the indexing
        // below is not reached.
        auto guard = lock_state(st.binder.tree);
        if (!*guard) throw no_project_open();
        sb::CreatedEntry c = sb::create_entry_in_tree(**guard, entry_type, title, parent_path, initial, body);
        save_layout_checked(**guard);
        return c;
    });
    // The new file is indexed as a save would index it (under the binder's id for it).
    const fs::path root = bible_project_root(st);
    reindex(st, root, {root / created.rel_path});
    return created;
}

// Finds the file through the binder, then reads, edits and writes it without holding the binder
// lock. The front matter keeps what the edit leaves alone, while the body is replaced whole by
// content.
void save_story_entry_op(ManagedStates& st, const std::string& ulid, const sb::EntryEdit& edit,
                         const std::string& content) {
    map_story_bible_errors([&] {
        fs::path file;
        fs::path root;
        {
            auto guard = lock_state(st.binder.tree);
            if (!*guard) throw no_project_open();
            const binder_model::BinderTree& tree = **guard;
            // This points into the tree, so it may be used only while the guard lives. The root
            // and the file path are copied out for the work after the lock.
            const binder_model::BinderNode* node = tree.find(ulid);
            fs::path rel;
            try {
                rel = binder_model::node_disk_path(tree, ulid);
            } catch (const binder_model::TreeError&) {
                node = nullptr;  // no path (a missing ancestor): refused below as an unknown entry
            }
            if (!node) throw invalid_input_error(fmt::format("entry {} not found in binder", ulid));
            // Only a Markdown document takes front matter: an image or a canvas is never rewritten.
            if (node->kind != binder_model::NodeKind::Document || rel.extension() != ".md")
                throw invalid_input_error(fmt::format("entry {} is not a document", ulid));
            root = tree.root;
            file = tree.root / rel;
        }
        dio::Document doc = dio::read_document(file);
        sb::apply_entry_edit(doc.meta, edit);
        // The hash from the read above goes along, so the write is tied to the version that was
        // edited.
        dio::write_document(file, doc.meta, content, doc.hash);
        reindex(st, root, {file});
    });
}

// Works on a path instead of an id. A dry run goes through the same checks and works out the same
// change, but neither writes the file nor touches the index.
EntryTypeChange set_entry_type_op(ManagedStates& st, const std::string& path, const std::string& entry_type,
                                  bool dry_run) {
    return map_story_bible_errors([&] {
        sb::ConfinedPath p = sb::confine_path(bible_project_root(st), path, true);
        std::error_code ec;
        std::optional<std::string> bytes = util_io::read_whole_file(p.absolute, ec);
        if (!bytes) throw command_error_io(fmt::format("{} (os error {})", ec.message(), ec.value()));
        // A type change adds front matter only to what already is an entry document.
        if (!p.relative.ends_with(".md") || !sb::has_front_matter(*bytes))
            throw invalid_input_error(fmt::format("entry {} is not a document", path));
        // Parsed from the very bytes that passed the front matter check, so the check and the edit
        // cannot see two different versions of the file.
        dio::Document doc = dio::parse_document_bytes(*bytes);
        // The change is made to doc.meta in memory; nothing reaches the disk until the write
        // below.
        EntryTypeChange out{entry_type, sb::change_entry_type(doc.meta, entry_type)};
        if (!dry_run) {
            dio::write_document(p.absolute, doc.meta, doc.body, doc.hash);
            index_saved_documents(st, {{p.absolute, p.relative}});
        }
        return out;
    });
}

// Replaces the whole list of relationships for one entry, first in the index and then in its file.
// If the index refuses the list, the file is not touched.
void set_relationships_op(ManagedStates& st, const std::string& from, const std::vector<sb::RelationshipInput>& inputs) {
    map_story_bible_errors([&] {
        with_open_index(st, [&](db_index::Connection& conn) {
            std::vector<db_index::RelationshipEdge> edges;
            for (const auto& in : inputs) edges.push_back({in.to_ulid, in.rel_type, in.forward_label, in.reverse_label});
            db_index::replace_relationships(conn, from, edges);
            return 0;
        });
        const fs::path root = bible_project_root(st);
        std::optional<fs::path> file =
            with_open_index(st, [&](db_index::Connection& conn) { return sb::entry_file_of(conn, root, from); });
        // The list comes from the inputs, so an item the index kept out (a repeat) stays listed.
        if (file) {
            sb::write_relationship_items(*file, inputs);
            reindex(st, root, {*file});
        }
    });
}

// Changes the type and one label of a relationship, named from either end. The index is changed
// first, the owners' files are rewritten from it, and their rows are then derived from those
// files.
void update_relationship_op(ManagedStates& st, const std::string& from, const std::string& to,
                            const std::string& old_type, const std::string& new_type,
                            const std::optional<std::string>& label) {
    map_story_bible_errors([&] {
        const fs::path root = bible_project_root(st);
        const std::vector<fs::path> written = with_open_index(st, [&](db_index::Connection& conn) {
            std::optional<db_index::RelationshipRow> row = db_index::find_relationship(conn, from, to, old_type);
            if (!row) throw invalid_input_error("Relationship not found");
            // The row found may run either way. For a row B to A with the caller at A this is
            // false, so the caller's label is stored as the reverse label and the forward one is
            // kept.
            const bool callers_way = row->from_ulid == from;
            // Has to be asked before the update, because afterwards no row of the old type may be
            // left to find.
            const bool reverse_row = has_row(conn, row->to_ulid, row->from_ulid, old_type);
            std::optional<std::string> mine;
            if (label) {
                // A label that is missing or just spaces becomes no label, which clears the
                // caller's side instead of keeping the old text.
                std::string t = std::string(platform::utf8::trim(*label));
                if (!t.empty()) mine = std::move(t);
            }
            const std::optional<std::string> forward = callers_way ? mine : row->forward_label;
            const std::optional<std::string> reverse = callers_way ? row->reverse_label : mine;
            db_index::update_relationship_pair(conn, from, to, old_type, new_type, forward, reverse);
            return rewrite_owners(conn, root, *row, reverse_row);
        });
        // Runs after with_open_index has returned, since indexing the files needs the index
        // itself.
        reindex(st, root, written);
    });
}

void delete_relationship_op(ManagedStates& st, const std::string& from, const std::string& to, const std::string& type) {
    map_story_bible_errors([&] {
        const fs::path root = bible_project_root(st);
        const std::vector<fs::path> written = with_open_index(st, [&](db_index::Connection& conn) {
            std::optional<db_index::RelationshipRow> row = db_index::find_relationship(conn, from, to, type);
            // Read before the delete removes the evidence. Without it, the entry at the other end
            // would keep the relationship listed in its file.
            const bool reverse_row = row && has_row(conn, row->to_ulid, row->from_ulid, type);
            db_index::delete_relationship_pair(conn, from, to, type);
            // When no row was found there is no owner to rewrite, so the delete ends without an
            // error and without touching a file.
            return row ? rewrite_owners(conn, root, *row, reverse_row) : std::vector<fs::path>{};
        });
        reindex(st, root, written);
    });
}

TagRename rename_bible_tag_op(ManagedStates& st, const std::string& from_given, const std::string& to_given) {
    return map_story_bible_errors([&] {
        // Both names are trimmed before anything else, so " war " and "war" count as the same tag.
        TagRename out{std::string(platform::utf8::trim(from_given)), std::string(platform::utf8::trim(to_given)), 0};
        if (out.from.empty() || out.to.empty()) throw invalid_input_error("a tag cannot be empty");
        const fs::path root = bible_project_root(st);
        std::vector<sb::EntryLocation> entries = with_open_index(st, [&](db_index::Connection& conn) {
            return sb::entry_paths_for_ulids(conn, db_index::nodes_with_keywords(conn, {out.from}));
        });
        // Renaming a tag to itself stops here with a count of 0, before any file is rewritten or
        // snapshot made.
        if (out.from == out.to) return out;
        const std::string label = fmt::format("Before renaming tag \"{}\" to \"{}\"", out.from, out.to);
        std::vector<sb::TagRewrite> rewrites = sb::rename_tag_in_entries(root, entries, out.from, out.to, label);
        // The files are written; their rows follow in one index transaction (a failure is mended
        // by the next indexing), then the snapshots' rows.
        std::vector<fs::path> files;
        for (const auto& w : rewrites) files.push_back(root / w.disk_path);
        // Done before the index lock is taken below, because indexing takes that lock on its own.
        reindex(st, root, files);
        try {
            auto guard = lock_index(st.search);
            if (*guard) {
                db_index::Connection& conn = **guard;
                // A transaction is started only if none is running, and only the one started here
                // is committed. If BEGIN fails, the rows are still inserted, without a transaction
                // around them.
                const bool own = !conn.in_transaction() && conn.try_exec("BEGIN IMMEDIATE");
                for (const auto& w : rewrites) snapshot_service::insert_snapshot_row(conn, w.snapshot);
                // A failed COMMIT can leave the transaction open in SQLite; the ROLLBACK closes
                // it, so later work on this connection does not end up inside it.
                if (own && !conn.try_exec("COMMIT")) conn.try_exec("ROLLBACK");
            }
        } catch (const CommandError&) {
            // A poisoned index lock: the snapshot rows are read again from the manifest on the next open.
        }
        // Counts the rewrites made, which can be fewer than the entries the index listed for the
        // tag.
        out.changed = rewrites.size();
        return out;
    });
}

// Creates the methodology's folder, an explanation entry and then the scaffold's nodes. Each entry
// is saved as it is made, so a throw part way leaves the earlier ones in place.
MethodologyApplied apply_methodology_op(ManagedStates& st, const std::string& methodology_id,
                                        const std::optional<std::string>& parent, bool confirm,
                                        const std::string& locale) {
    return map_story_bible_errors([&] {
        const sb::MethodologyRecord& rec = methodology_or_error(methodology_id);
        {
            // The lock lasts for this check alone, because creating entries below needs the index.
            // With no index open, the check is skipped.
            auto guard = lock_index(st.search);
            if (*guard) {
                // A second methodology of the same family needs confirm; one of another family
                // does not. The error text carries the family after "family:", so the caller can
                // tell which one is in the way.
                for (const auto& [family, applied] : sb::applied_methodologies(**guard))
                    if (family == rec.family && !confirm) throw CommandError(ErrorKind::Conflict, "family:" + family);
            }
        }
        ApplyRun run{st, rec, locale, {}};
        const std::string title = rec.scaffold.title.in(locale);
        const std::string base = parent.value_or(sb::kBibleFolder);
        {
            auto guard = lock_state(st.binder.tree);
            if (!*guard) throw invalid_input_error("no project open");
            const fs::path root = (*guard)->root;
            // Nothing is created outside the story bible: the place is checked before the first folder.
            sb::check_bible_folder(root, base + "/" + title, sb::kEntryOutsideBible);
            std::error_code ec;
            // The folder must exist before the explanation entry is placed in it. A folder that is
            // already there is not an error.
            fs::create_directories(root / base / title, ec);
            if (ec) throw command_error_io(fmt::format("create root folder: {} (os error {})", ec.message(), ec.value()));
        }
        const std::string root_folder = base + "/" + title;
        // The explanation holds the guide text and comes first in the created list. Its title is
        // Spanish for the locale "es" and English for all others.
        run.out.created.push_back(create_story_entry_op(st, "Note", locale == "es" ? "Explicación" : "Explanation",
                                                        root_folder, {}, rec.guide.in(locale)));
        // Given parent and not root_folder, because materialise adds the scaffold's own title.
        // With parent "Plan" and title "Acts", both ways lead to "Plan/Acts"; passing root_folder
        // would give "Plan/Acts/Acts".
        run.materialise(rec.scaffold, parent);
        return std::move(run.out);
    });
}

void save_canvas_op(ManagedStates& st, const std::string& id, const std::string& text,
                    const std::optional<std::string>& disk_path) {
    map_story_bible_errors([&] {
        auto [file, rel] = sb::resolve_canvas_file(bible_project_root(st), id, disk_path);
        sb::save_canvas(file, text);
        // Without a given path the save ends here and the index row is left as it was.
        if (!disk_path) return;
        const std::string hash = util_io::content_hash(text);
        auto guard = lock_index(st.search);
        if (!*guard) return;
        try {
            // The row is read, given the new hash and written back under one hold of the lock, so
            // its other columns keep their values.
            db_index::NodeRow row = db_index::get_node(**guard, id);
            row.content_hash = hash;
            db_index::upsert_node(**guard, row);
        } catch (const std::exception&) {
            // No row for the canvas (or an index failure): the file is saved, the row catches up later.
        }
    });
}

std::string create_bible_image_node_op(ManagedStates& st, const std::string& rel_path,
                                       const std::optional<std::string>& title) {
    return map_story_bible_errors([&] {
        binder_model::BinderNode node;
        std::string path;
        {
            auto guard = lock_state(st.binder.tree);
            if (!*guard) throw no_project_open();
            binder_model::BinderTree& tree = **guard;
            sb::ImagePath p = sb::checked_image_path(tree.root, rel_path);
            // With a title the file takes a name made from it. This has to come before the node is
            // built, since the node records the file name.
            if (title) p.name = sb::name_image_after_title(tree.root, p, *title);
            node = sb::image_node(title.value_or(p.title), p.name, sb::ensure_folder_path(tree, p.folder));
            path = binder_model::path_text(binder_model::insert_node(tree, node));
            save_layout_checked(tree);
        }
        // Taken after the binder lock has been released. The node is already saved in the project
        // by now, so a failed row is reported on stderr and the id is still returned.
        auto guard = lock_index(st.search);
        if (*guard) {
            try {
                db_index::upsert_node(**guard, image_row(node, path));
            } catch (const std::exception& e) {
                stderr_line(fmt::format("create_bible_image_node_cmd: failed to index node {}: {}", node.ulid, e.what()));
            }
        }
        return node.ulid;
    });
}

// Registers image files in the assets folder that the project does not know yet. It notes the
// known names under the binder lock, scans the folder without a lock, drops files the index knows,
// adds the rest to the tree and last writes their rows. The binder and index locks are never held
// together.
std::uint32_t sync_bible_assets_op(ManagedStates& st) {
    return map_story_bible_errors([&]() -> std::uint32_t {
        fs::path root;
        std::vector<std::string> known;
        {
            auto guard = lock_state(st.binder.tree);
            if (!*guard) throw no_project_open();
            root = (*guard)->root;
            for (const auto& [u, n] : (*guard)->nodes)
                if (n.kind == binder_model::NodeKind::Image && n.disk_name) known.push_back(*n.disk_name);
        }
        const fs::path assets = root / sb::kBibleFolder / "assets";
        std::error_code ec;
        (void)fs::status(assets, ec);
        // When the folder's status cannot be read there is nothing to register, and the folder is
        // not created for it.
        if (ec) return 0u;
        sb::check_bible_folder(root, sb::kAssetsFolder, "the assets folder leads outside StoryBible/");
        sb::ensure_folder_with_meta(assets, "assets");
        std::vector<std::string> candidates = sb::asset_candidates(assets, known);
        const std::string folder = sb::kAssetsFolder;

        // Files the index already knows by their path are registered.
        {
            auto guard = lock_index(st.search);
            if (*guard) {
                // The index is asked by path, the folder joined to the file name, while the binder
                // comparisons go by file name alone.
                std::erase_if(candidates, [&](const std::string& name) {
                    try {
                        return db_index::get_node_by_path(**guard, folder + "/" + name).has_value();
                    } catch (const std::exception&) {
                        return false;  // a row that cannot be read: the file is registered anew
                    }
                });
            }
        }
        // One pass over the binder for the whole batch, project.json saved once. The names are
        // looked at again under the lock: another command may have added an image meanwhile.
        std::vector<binder_model::BinderNode> added;
        {
            auto guard = lock_state(st.binder.tree);
            if (!*guard) throw no_project_open();
            binder_model::BinderTree& tree = **guard;
            std::set<std::string> names;
            for (const auto& [u, n] : tree.nodes)
                if (n.kind == binder_model::NodeKind::Image && n.disk_name) names.insert(*n.disk_name);
            std::optional<std::string> parent;
            bool have_parent = false;
            for (const auto& name : candidates) {
                if (names.contains(name)) continue;
                // The folder node is asked for when the first new image needs it, so a run that
                // finds nothing new leaves the tree alone.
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
                // Entered at once, so a name that appears twice among the candidates is added
                // once.
                names.insert(name);
                added.push_back(std::move(node));
            }
            if (!added.empty()) save_layout_checked(tree);
        }
        // Counts rows written, not files found. With four new images and one failed row the answer
        // is 3.
        std::uint32_t count = 0;
        auto guard = lock_index(st.search);
        // With no index open the answer is the number of images added to the binder, since that
        // part is already saved.
        if (!*guard) return static_cast<std::uint32_t>(added.size());
        db_index::Connection& conn = **guard;
        // Puts the rows in one savepoint. A row that fails is reported and skipped, and the others
        // go on.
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
            // The rows did not go through as a batch, so none are counted, though the images stay
            // in the saved binder.
            count = 0;
        }
        return count;
    });
}

// Changes the tree and saves the layout under one hold of the binder lock. No index step follows
// here.
std::string create_bible_folder_op(ManagedStates& st, const std::string& title,
                                   const std::optional<std::string>& parent) {
    return map_story_bible_errors([&] {
        auto guard = lock_state(st.binder.tree);
        if (!*guard) throw no_project_open();
        std::string rel = sb::create_bible_folder_in_tree(**guard, title, parent);
        save_layout_checked(**guard);
        return rel;
    });
}

// Checks the source and the destination under the binder lock, chooses a title for the copy, then
// passes the copying on with no lock held.
std::string duplicate_story_bible_node_op(ManagedStates& st, const std::string& src,
                                          const std::optional<std::string>& target, const std::string& locale) {
    return map_story_bible_errors([&] {
        std::string dest;
        std::string title;
        binder_model::NodeKind kind = binder_model::NodeKind::Document;
        fs::path root;
        {
            auto guard = lock_state(st.binder.tree);
            if (!*guard) throw no_project_open();
            const binder_model::BinderTree& tree = **guard;
            root = tree.root;
            const binder_model::BinderNode* node = tree.find(src);
            if (!node) throw invalid_input_error(fmt::format("source node {} not found", src));
            fs::path path = binder_model::node_disk_path(tree, src);
            // The empty test comes first, because reading the first part of an empty path is not
            // allowed. That first part must be the bible folder itself, so a folder whose name
            // merely starts the same is refused.
            if (path.begin() == path.end() || *path.begin() != sb::kBibleFolder)
                throw invalid_input_error("duplicate_bible_node_cmd: source node is not in StoryBible/");
            const std::string folder = sb::resolve_entry_folder(root, target);
            sb::check_bible_folder(root, folder, sb::kPasteOutsideBible);
            // Joins the parts with forward slashes and no leading one: "A" and "B" become "A/B".
            for (const auto& part : sb::relative_components(folder)) dest += dest.empty() ? part : "/" + part;
            // Copied out because the node belongs to the tree and may change once the lock is
            // released.
            title = node->title;
            kind = node->kind;
        }
        std::string copy_title;
        {
            // A second hold of the lock, so the project is checked again: it may have been closed
            // since the first.
            auto guard = lock_state(st.binder.tree);
            if (!*guard) throw no_project_open();
            copy_title = binder_model::copy_file_name(root / dest, title, kind, locale);
        }
        return duplicate_bible_node_inner(src, copy_title, "bible", true, dest, st.binder, st.search);
    });
}

}  // namespace vantrel::command_api
