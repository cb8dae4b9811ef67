// Whichever command writes a story-bible document, the index afterwards holds exactly the rows a
// rebuild from an empty index derives from the files: the node rows, bodies, links, keywords,
// relationships, fulfilled beats, theme links and scaffold markers.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "dispatch.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"
#include "vantrel/binder_model/tree.hpp"
#include "vantrel/command_api/binder_state.hpp"
#include "vantrel/command_api/search_state.hpp"
#include "vantrel/command_api/states.hpp"
#include "vantrel/db_index/index_db.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/project_lifecycle/rebuild.hpp"
#include "vantrel/project_manager/layout.hpp"

using namespace vantrel;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace dio = vantrel::document_io;

namespace {

using Rows = std::multiset<std::string>;

// Every row of the derived tables, each as one line of text (row order is not a fact).
std::map<std::string, Rows> dump(db_index::Connection& conn) {
    // Only the columns named here are compared, so a new derived column or table goes unchecked
    // until it is added to this list.
    const std::pair<const char*, std::vector<const char*>> tables[] = {
        {"node",
         {"ulid", "kind", "disk_path", "title", "synopsis", "content_hash", "word_count", "language", "label", "status",
          "entry_type", "scope"}},
        {"doc_fts", {"ulid", "title", "synopsis", "body"}},
        {"story_link", {"src_ulid", "target_ulid", "location"}},
        {"node_keyword", {"node_ulid", "keyword"}},
        {"story_relationship", {"from_ulid", "to_ulid", "type", "forward_label", "reverse_label"}},
        {"craft_link", {"source_ulid", "kind", "target_id", "meaning"}},
        {"craft_scaffold", {"node_ulid", "family", "methodology_id"}},
    };
    std::map<std::string, Rows> out;
    for (const auto& [table, columns] : tables) {
        std::string sql = "SELECT ''";
        // quote() writes NULL as a word and text in quotes, so a null differs from an empty text
        // and cannot turn the whole concatenation into NULL. Starting from '' lets every column be
        // appended alike: a keyword row becomes |'id'|'hero'.
        for (const char* c : columns) sql += std::string(" || '|' || quote(") + c + ")";
        sql += std::string(" FROM ") + table;
        // Folder rows come from the binder, not from any document: only documents are compared.
        sql += std::string(table) == "node" ? " WHERE kind = 'document'"
               : std::string(table) == "doc_fts" ? " WHERE ulid IN (SELECT ulid FROM node WHERE kind = 'document')"
                                                 : "";
        auto st = conn.prepare(sql);
        // Taking the reference creates the entry, so a table without rows is still compared, as an
        // empty set. The multiset keeps duplicates, so a row written twice differs from one
        // written once.
        Rows& rows = out[table];
        while (st.step()) rows.insert(st.text(0));
    }
    return out;
}

// Opens an empty project by filling the shared states directly, with no open command. A test then
// writes through commands and calls expect_as_rebuilt after each group of them, which sets the
// live index against one built from the files alone. A command that updates the file but not the
// index, or the index but not the file, shows up as a difference.
struct IndexRoads : ::testing::Test {
    test_support::TempDir dir;
    fs::path root = dir.path() / "project";
    std::unique_ptr<app::Application> application = app::make_application(dir.path() / "data");
    // Refers into the context that the application owns, so it has to be declared after it.
    command_api::ManagedStates& states = application->context->states;

    IndexRoads() {
        fs::create_directories(root);
        project_manager::save_project_layout(root, project_manager::default_project_layout());
        command_api::lock_state(states.binder.tree)->emplace(binder_model::new_node_maps(root));
        command_api::lock_state(states.snapshot.inner)->project_root = root;
        // The live index lies beside the project folder, not in it, so it is no part of what a
        // rebuild reads.
        command_api::lock_index(states.search)->emplace(db_index::open_index(dir.path() / "index.db"));
    }

    // Goes on after a failure and returns the error value, since ASSERT cannot be used in a
    // function with a result.
    ordered_json ok(const std::string& name, json a) {
        auto r = application->dispatcher->call(name, std::move(a));
        EXPECT_TRUE(r.ok) << name << ": " << r.value.dump();
        return r.value;
    }
    // The commands that take one record expect it under the single argument "args"; others, such
    // as move_node, take their fields directly.
    static json args(json record) { return json{{"args", std::move(record)}}; }
    std::string entry(const std::string& type, const std::string& title, json parent = nullptr) {
        return ok("create_story_entry_cmd", args({{"entryType", type}, {"title", title}, {"parentPath", parent}}))["ulid"];
    }
    // Asks the binder on each call because a move can change the path. The guard ends with the
    // function, before the caller dispatches a command that needs the binder.
    std::string path_of(const std::string& ulid) {
        auto guard = command_api::lock_state(states.binder.tree);
        return binder_model::path_text(binder_model::node_disk_path(**guard, ulid));
    }
    // Needed because the folder command answers a path while a move wants an id. Searches all
    // nodes and answers an empty string when no folder has that path.
    std::string folder_ulid(const std::string& path) {
        auto guard = command_api::lock_state(states.binder.tree);
        for (const auto& [u, n] : (*guard)->nodes)
            if (n.kind == binder_model::NodeKind::Folder && binder_model::path_text(binder_model::node_disk_path(**guard, u)) == path)
                return u;
        return "";
    }
    // The document save of the editor, with the front matter's extra keys given.
    void save(const std::string& ulid, json extra, const std::string& body, std::vector<std::string> keywords = {}) {
        // Read just before the save so that expected_hash matches the file on disk and the title
        // is carried over unchanged.
        dio::Document d = dio::read_document(root / path_of(ulid));
        json meta = {{"id", ulid}, {"title", d.meta.title}, {"keywords", keywords}, {"extra", std::move(extra)}};
        ok("write_document_cmd", args({{"path", path_of(ulid)}, {"meta", meta}, {"body", body}, {"expected_hash", d.hash}}));
    }
    void expect_as_rebuilt(const std::string& after) {
        // The number gives each comparison a new database file, rebuilt-1.db first, so the rebuild
        // starts from an empty index and not from an earlier result.
        db_index::Connection fresh = db_index::open_index(dir.path() / ("rebuilt-" + std::to_string(++rebuilds) + ".db"));
        project_lifecycle::rebuild_index(fresh, root);
        auto rebuilt = dump(fresh);
        // The temporary guard lives to the end of this statement, so the index stays locked for
        // the whole dump.
        auto live = dump(**command_api::lock_index(states.search));
        // Both maps hold the same tables, so looping over one misses nothing, and EXPECT_EQ goes
        // on to report every table that differs.
        for (const auto& [table, rows] : rebuilt) EXPECT_EQ(live[table], rows) << table << " after " << after;
    }
    int rebuilds = 0;
};

}  // namespace

// One long run on purpose of its checks: each group of writes acts on the rows left by the group
// before, and the label names the group after which the index first differs.
TEST_F(IndexRoads, EveryWriteLeavesWhatARebuildDerives) {
    const std::string scene = entry("Scene", "Harbour");
    const std::string theme = entry("Theme", "Loss");
    const std::string ann = entry("Character", "Ann");
    const std::string ben = entry("Character", "Ben");
    expect_as_rebuilt("creating entries");

    // The editor's save: a scene fulfilling a beat, a theme naming the scene, a marker.
    save(scene, {{"type", "Scene"}, {"beats_fulfilled", {ann, "not-an-id"}}}, "Ann <!--wl:" + ann + "|Ann--> waits.\n");
    // Names the scene twice, once as a link marker with a meaning and once as a bare id without
    // one, so both forms have to give the rows a rebuild gives.
    save(theme,
         {{"type", "Theme"},
          {"scaffolded_by", "three-act"},
          {"appears_in", {{{"scene", "<!--wl:" + scene + "|Harbour-->"}, {"meaning", "grief"}}, {{"scene", scene}}}}},
         "Loss.\n");
    expect_as_rebuilt("the document save");

    // The story-bible save: tags, relationships and custom fields; a scene turned into a note.
    ok("save_story_entry_cmd",
       args({{"ulid", ann},
             {"title", "Ann Lee"},
             {"entryType", "Character"},
             {"synopsis", "Keeper"},
             {"content", "Keeps the light.\n"},
             {"tags", {"hero", "sea"}},
             {"relationships", {{{"target", ben}, {"type", "sibling"}, {"forwardLabel", "sister of"}}}},
             {"customFields", json::array()}}));
    // Ben gets the same tag as Ann, so that the rename further down has two entries to change.
    ok("save_story_entry_cmd", args({{"ulid", ben},
                                     {"title", "Ben"},
                                     {"entryType", "Character"},
                                     {"tags", {"hero"}},
                                     {"relationships", json::array()},
                                     {"customFields", json::array()}}));
    expect_as_rebuilt("the story-bible save");

    // Relationships set, changed and removed from either side.
    ok("set_relationships_cmd",
       args({{"fromUlid", ben}, {"relationships", {{{"toUlid", scene}, {"relType", "appears_in"}}, {{"toUlid", ann}, {"relType", "rival"}}}}}));
    // The sibling relationship was saved by Ann; it is changed here from Ben's end, so the command
    // must find the row in the opposite direction.
    ok("update_relationship_cmd",
       args({{"fromUlid", ben}, {"toUlid", ann}, {"oldRelType", "sibling"}, {"relType", "friend"}, {"label", "friend of"}}));
    // The rival row belongs to Ben and is removed from Ann's end, so again the file to rewrite is
    // not that of the entry named first.
    ok("delete_relationship_cmd", args({{"fromUlid", ann}, {"toUlid", ben}, {"relType", "rival"}}));
    expect_as_rebuilt("relationship edits");

    // A tag renamed across entries, a type changed, a methodology applied.
    EXPECT_EQ(ok("rename_bible_tag_cmd", args({{"from", "hero"}, {"to", "lead"}}))["changed"], 2);
    // The scene still carries its fulfilled beat and is still named by the theme when its type
    // changes, so rows tied to the type could go stale here.
    ok("set_entry_type_cmd", args({{"path", path_of(scene)}, {"entryType", "Note"}}));
    ok("apply_methodology_cmd", args({{"methodologyId", "three-act"}, {"confirmReplace", true}}));
    expect_as_rebuilt("a tag rename, a type change and a methodology");

    // Binder moves within the story bible, and duplication.
    const std::string cast_path = ok("create_bible_folder_cmd", args({{"title", "Cast"}}));
    const std::string cast = folder_ulid(cast_path);
    // An empty id means the folder was not found, and the moves below would then have no real
    // target.
    ASSERT_FALSE(cast.empty());
    // A move leaves the text alone but changes where the file lies, so disk_path in the node row
    // must follow.
    ok("move_node", {{"ulid", ann}, {"newParentUlid", cast}, {"newOrder", 0}});
    ok("move_node", {{"ulid", theme}, {"newParentUlid", cast}, {"newOrder", 1}});
    // The copy has an id of its own, so rows such as its keyword must be written for that id as
    // well as for Ben's.
    ok("duplicate_bible_node_cmd", {{"srcUlid", ben}, {"targetParentPath", cast_path}, {"locale", "en"}});
    expect_as_rebuilt("moves and duplication");
}
