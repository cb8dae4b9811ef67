// The story-bible commands through the real dispatch, over a real project folder, binder and index.
#include <gtest/gtest.h>

#include "dispatch.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/binder_model/tree.hpp"
#include "vantrel/command_api/binder_state.hpp"
#include "vantrel/command_api/search_state.hpp"
#include "vantrel/command_api/states.hpp"
#include "vantrel/db_index/derived_facts.hpp"
#include "vantrel/db_index/index_db.hpp"
#include "vantrel/db_index/node_registry.hpp"
#include "vantrel/document_io/document_args.hpp"
#include "vantrel/document_io/extras.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/platform/ulid.hpp"
#include "vantrel/project_manager/folder_meta.hpp"
#include "vantrel/project_manager/layout.hpp"
#include "vantrel/snapshot_service/store.hpp"
#include "vantrel/util_io/util_io.hpp"

using namespace vantrel;
using binder_model::BinderNode;
using binder_model::NodeKind;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace dio = vantrel::document_io;
using test_support::read_file;
using test_support::write_file;

namespace {

// Runs the story-bible commands through the dispatcher and checks their answers against the
// Markdown files, the binder in memory and the index, which have to agree. The fixture opens a
// project by filling the shared binder, root and index states directly, and closes it, or the
// index alone, by emptying them. Its helpers separate calls meant to succeed from calls meant to
// fail, find the current file of an id, and plant nodes that no command made. Files are read back
// from disk, so a correct answer with a wrong file still fails.
void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    write_file(p, bytes);
}

struct StoryBible : ::testing::Test {
    test_support::TempDir dir;
    fs::path root = dir.path() / "project";
    std::unique_ptr<app::Application> application = app::make_application(dir.path() / "data");
    // A reference into the context owned by the application, so it must be declared after it.
    command_api::ManagedStates& states = application->context->states;

    StoryBible() {
        fs::create_directories(root);
        // Writes project.json, which needs the root folder made just above.
        project_manager::save_project_layout(root, project_manager::default_project_layout());
        command_api::lock_state(states.binder.tree)->emplace(binder_model::new_node_maps(root));
        command_api::lock_state(states.snapshot.inner)->project_root = root;
        command_api::lock_index(states.search)->emplace(db_index::open_index(dir.path() / "index.db"));
    }
    // Empties all three states, because commands differ in which of them they ask for.
    void close_project() {
        command_api::lock_state(states.binder.tree)->reset();
        command_api::lock_state(states.snapshot.inner)->project_root.reset();
        command_api::lock_index(states.search)->reset();
    }
    // Leaves the binder and the root in place, to show what works with an open project but no
    // index.
    void close_index() { command_api::lock_index(states.search)->reset(); }

    app::Answer call(const std::string& name, json args = json::object()) {
        return application->dispatcher->call(name, std::move(args));
    }
    ordered_json ok(const std::string& name, json args = json::object()) {
        auto a = call(name, std::move(args));
        EXPECT_TRUE(a.ok) << name << ": " << a.value.dump();
        return a.value;
    }
    // Answers the error's kind and message. Arguments that cannot be read come back as a plain
    // string, which gets the kind "<plain>" so that a test can tell them from a refusal by the
    // command itself.
    std::pair<std::string, std::string> err(const std::string& name, json args) {
        auto a = call(name, std::move(args));
        EXPECT_FALSE(a.ok) << name << ": " << a.value.dump();
        if (!a.value.is_object()) return {"<plain>", a.value.is_string() ? a.value.get<std::string>() : a.value.dump()};
        return {a.value.value("kind", ""), a.value.value("message", "")};
    }
    json args(json record) { return json{{"args", std::move(record)}}; }

    // The lock is held only while the reference is taken. The reference ends with the connection,
    // so take it afresh after the index was closed.
    db_index::Connection& index() { return **command_api::lock_index(states.search); }
    // Turns an exception from the lookup into nullopt, so that a test can assert on a row without
    // catching anything.
    std::optional<db_index::NodeRow> row(const std::string& ulid) {
        try {
            return db_index::get_node(index(), ulid);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    // Creates an entry through the command; answers its ulid.
    std::string entry(const std::string& type, const std::string& title, json parent = nullptr) {
        auto a = ok("create_story_entry_cmd", args({{"entryType", type}, {"title", title}, {"parentPath", parent}}));
        return a["ulid"];
    }
    // Looked up on each call, since the binder decides the file name and may add a suffix or move
    // the file.
    std::string path_of(const std::string& ulid) {
        auto guard = command_api::lock_state(states.binder.tree);
        return binder_model::path_text(binder_model::node_disk_path(**guard, ulid));
    }
    // Reads the file again each time, so a check sees what the last command really wrote.
    dio::Document doc(const std::string& ulid) { return dio::read_document(root / path_of(ulid)); }
    // Adds a binder node with an index row and a file.
    std::string add_node(NodeKind kind, const std::string& title, const std::string& bytes) {
        BinderNode n;
        n.ulid = platform::new_ulid();
        n.title = title;
        n.kind = kind;
        n.disk_name = title;
        // Declared outside the block because the file and the row need it after the binder lock is
        // released.
        std::string rel;
        {
            auto guard = command_api::lock_state(states.binder.tree);
            // The parent folder must be known before the insertion, which works out the path from
            // it.
            n.parent_ulid = binder_model::ensure_folder_path(**guard, "StoryBible");
            // The path comes from the binder and is then used for the file and the row alike, so
            // all three name the same place.
            rel = binder_model::path_text(binder_model::insert_node(**guard, n));
        }
        put(root / rel, bytes);
        db_index::NodeRow r;
        r.ulid = n.ulid;
        r.kind = binder_model::node_kind_text(kind);
        r.disk_path = rel;
        r.title = title;
        r.scope = "bible";
        db_index::upsert_node(index(), r);
        return n.ulid;
    }
};

// Picks one field out of each row and keeps the order, so that sorting can be checked.
std::vector<std::string> strings(const ordered_json& j, const char* key) {
    std::vector<std::string> out;
    for (const auto& x : j) out.push_back(x[key]);
    return out;
}

}  // namespace

// ---- entries ----

TEST_F(StoryBible, CreateListReadEntries) {
    // The same folder is given in three ways: with a trailing slash, with a backslash, and as the
    // path of a file in it. All three land in Characters, where equal titles give anna.md,
    // anna-2.md and anna-3.md.
    const std::string a1 = entry("Character", "Anna", "StoryBible/Characters/");
    const std::string a2 = entry("Character", "Anna", "StoryBible\\Characters");
    const std::string a3 = entry("Character", "Anna", "StoryBible/Characters/anna.md");
    EXPECT_EQ(path_of(a2), "StoryBible/Characters/anna-2.md");
    EXPECT_EQ(path_of(a3), "StoryBible/Characters/anna-3.md");
    // A title with nothing usable in a file name falls back to "entry", and this type has no
    // folder of its own, so the file lies directly in StoryBible.
    const std::string ship = entry("Spaceship", "???");
    EXPECT_EQ(path_of(ship), "StoryBible/entry.md");

    // The file, project.json and the index row.
    dio::Document d = doc(a1);
    EXPECT_EQ(d.meta.id, a1);
    EXPECT_EQ(d.meta.title, "Anna");
    // A new entry carries only its type as an extra key; tags, relationships and custom fields are
    // not written until a save brings them.
    EXPECT_EQ(d.meta.extra.size(), 1u);
    EXPECT_EQ(d.meta.rev.size(), 1u);
    EXPECT_EQ(d.meta.rev.begin()->second, 1u);
    EXPECT_EQ(d.body, "");
    const std::string layout = read_file(root / "project.json");
    EXPECT_NE(layout.find(a3), std::string::npos);
    EXPECT_NE(layout.find("StoryBible/Characters/anna-3.md"), std::string::npos);
    auto r = row(ship);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->entry_type, "Spaceship");
    EXPECT_EQ(r->scope, "bible");
    EXPECT_EQ(r->disk_path, "StoryBible/entry.md");

    // A null type means no filter: three characters and the ship.
    auto all = ok("list_story_entries_cmd", {{"entryType", nullptr}});
    EXPECT_EQ(all.size(), 4u);
    // The filter ignores case, while the answer keeps the type as it was written.
    auto characters = ok("list_story_entries_cmd", {{"entryType", "character"}});
    ASSERT_EQ(characters.size(), 3u);
    EXPECT_EQ(characters[0]["entryType"], "Character");

    auto read = ok("read_story_entry_cmd", {{"path", "StoryBible/Characters/anna.md"}});
    EXPECT_EQ(read["ulid"], a1);
    EXPECT_EQ(read["extra"].dump(), R"({"type":"Character"})");
    // The hash covers the whole file, front matter included, and not just the body.
    EXPECT_EQ(read["content_hash"], util_io::content_hash(read_file(root / "StoryBible/Characters/anna.md")));

    // With no index, creation still works and writes no row.
    close_index();
    const std::string quiet = entry("Note", "Quiet");
    EXPECT_FALSE(quiet.empty());
}

TEST_F(StoryBible, PathsOutsideTheBibleAreRefusedBeforeAnythingIsMade) {
    // Lies beside the project folder, so a command can reach it only by leaving the root.
    put(dir.path() / "secret.md", "---\ntype: Character\n---\nsecret\n");
    fs::create_directories(root / "StoryBible");
    // A link inside the story bible that leads to the folder above the project. A path through it
    // looks as if it stayed inside, so checking the text of the path is not enough.
    fs::create_directory_symlink(dir.path(), root / "StoryBible/up");
    const std::string outside = "Cannot create a bible entry outside StoryBible/";
    // In turn: another folder, the wrong case, a step up, a leading dot, an absolute path, and a
    // way through the link.
    for (const char* parent : {"Manuscript/Chapter 1", "storybible/Characters", "StoryBible/../x", "./StoryBible",
                               "/tmp/vantrel-x", "StoryBible/up/x"}) {
        EXPECT_EQ(err("create_story_entry_cmd", args({{"entryType", "Note"}, {"title", "x"}, {"parentPath", parent}})),
                  std::make_pair(std::string("invalid_input"), outside))
            << parent;
        EXPECT_EQ(err("create_bible_folder_cmd", args({{"title", "x"}, {"parentPath", parent}})).second,
                  "Cannot create a bible folder outside StoryBible/")
            << parent;
        EXPECT_EQ(err("apply_methodology_cmd", args({{"methodologyId", "gmc"}, {"parentPath", parent}})).second, outside)
            << parent;
    }
    // The refusal must come before any folder is made. Of the parents above, "StoryBible/../x"
    // would leave x in the project root, and the path through the link would leave x beside the
    // project.
    EXPECT_FALSE(fs::exists(root / "Manuscript"));
    EXPECT_FALSE(fs::exists(root / "x"));
    EXPECT_FALSE(fs::exists("/tmp/vantrel-x"));
    EXPECT_FALSE(fs::exists(dir.path() / "x"));

    // The explicit length of 16 keeps the zero byte inside the string; a plain literal would end
    // at "StoryBible/a".
    for (const std::string& path : std::vector<std::string>{"/etc/passwd", "../secret.md", "StoryBible/up/secret.md",
                                                            "project.json", std::string("StoryBible/a\0.md", 16)}) {
        EXPECT_EQ(err("read_story_entry_cmd", {{"path", path}}).first, "invalid_input") << path;
        EXPECT_EQ(err("set_entry_type_cmd", args({{"path", path}, {"entryType", "Lore"}})).first, "invalid_input") << path;
    }
    // Shows that the type change did not write through the link, beyond having answered an error.
    EXPECT_EQ(read_file(dir.path() / "secret.md"), "---\ntype: Character\n---\nsecret\n");

    for (const char* rel : {"../../x.png", "/home/u/.bashrc", "Manuscript/a.png", "/a.png"})
        EXPECT_EQ(err("create_bible_image_node_cmd", args({{"relPath", rel}, {"title", nullptr}})).first, "invalid_input")
            << rel;
    // No refused call may leave a node behind, not even one for the StoryBible folder.
    EXPECT_EQ(ok("list_binder"), ordered_json::array());
}

TEST_F(StoryBible, NoProjectOpen) {
    close_project();
    // The answer most of these commands share; applying a methodology has its own kind and text.
    const auto none = std::make_pair(std::string("internal"), std::string("No project open"));
    EXPECT_EQ(err("read_story_entry_cmd", {{"path", "StoryBible/a.md"}}), none);
    EXPECT_EQ(err("list_story_entries_cmd", json::object()), none);
    EXPECT_EQ(err("create_story_entry_cmd", args({{"entryType", "Note"}, {"title", "x"}})), none);
    EXPECT_EQ(err("set_entry_type_cmd", args({{"path", "StoryBible/a.md"}, {"entryType", "Lore"}})), none);
    EXPECT_EQ(err("get_relationships_cmd", args({{"ulid", "x"}})), none);
    EXPECT_EQ(err("list_bible_tags_cmd", json::object()), none);
    EXPECT_EQ(err("list_entries_with_tags_cmd", args({{"tags", json::array()}})), none);
    // Renaming a tag to itself would change nothing, yet the missing project is still reported.
    EXPECT_EQ(err("rename_bible_tag_cmd", args({{"from", "a"}, {"to", "a"}})), none);
    // The record may also be sent as an array, with the values in the order of the fields.
    EXPECT_EQ(err("get_backlinks_cmd", args(json::array({"x"}))), none);
    EXPECT_EQ(err("storybible_load_canvas_cmd", args({{"canvasId", platform::new_ulid()}})), none);
    EXPECT_EQ(err("ensure_story_bible_cmd", json::object()), none);
    EXPECT_EQ(err("apply_methodology_cmd", args({{"methodologyId", "gmc"}})),
              std::make_pair(std::string("invalid_input"), std::string("no project open")));
    // Answers an empty list where the other commands report an error.
    EXPECT_EQ(ok("get_applied_methodologies_cmd"), ordered_json::array());
}

TEST_F(StoryBible, SaveAndTypeChange) {
    const std::string anna = entry("Character", "Anna");
    const fs::path file = root / path_of(anna);
    // Saves Anna with a fixed set of fields; update() adds the keys given and replaces those
    // already there.
    auto saved = [&](json extra) {
        json a = {{"ulid", anna}, {"title", "Anna K"}, {"entryType", "Character"}, {"synopsis", "s"},
                  {"content", "Hello\n"}};
        a.update(extra);
        return ok("save_story_entry_cmd", args(a));
    };
    EXPECT_TRUE(saved({{"tags", {"hero", 3}}, {"cover", "StoryBible/assets/c.png"}}).is_null());
    dio::Document d = dio::read_document(file);
    EXPECT_EQ(d.meta.title, "Anna K");
    EXPECT_EQ(d.body, "Hello\n");
    // customFields was not sent, yet the file gets an empty list for it.
    EXPECT_EQ(d.meta.extra.at("custom_fields"), dio::YamlValue::sequence());
    const std::string bytes = read_file(file);
    saved({{"tags", {"hero", 3}}, {"cover", "StoryBible/assets/c.png"}});  // identical: nothing written
    EXPECT_EQ(read_file(file), bytes);

    // The id is looked up in the binder, so an unknown one is refused before any file is involved.
    EXPECT_EQ(err("save_story_entry_cmd", args({{"ulid", "NOPE"}, {"title", "x"}, {"entryType", "x"}})),
              std::make_pair(std::string("invalid_input"), std::string("entry NOPE not found in binder")));
    // Neither an image nor a canvas is ever given front matter.
    for (auto [kind, name, bytes_in] : {std::tuple{NodeKind::Image, "pic.png", std::string("\x89PNG\r\n", 6)},
                                       std::tuple{NodeKind::Canvas, "board", std::string("{\"nodes\":[]}")}}) {
        // The bytes are deliberately no Markdown: a save that added front matter to them would
        // spoil the picture or the board.
        const std::string u = add_node(kind, name, bytes_in);
        const fs::path f = root / path_of(u);
        EXPECT_EQ(err("save_story_entry_cmd", args({{"ulid", u}, {"title", "x"}, {"entryType", "Note"}})),
                  std::make_pair(std::string("invalid_input"), "entry " + u + " is not a document"));
        EXPECT_EQ(read_file(f), bytes_in);
    }

    // Type change: the dry run answers what the change drops, and writes nothing.
    saved({{"tags", json::array()}});
    {
        // Writes the two keys straight into the file, past the save command, to give the type
        // change something to drop.
        dio::DocumentMeta m = dio::read_document(file).meta;
        m.extra["role"] = dio::YamlValue::string("minor");
        m.extra["pov"] = dio::YamlValue::boolean(true);
        dio::write_document(file, m, "Hello\n", "");
    }
    const std::string before = read_file(file);
    json change = {{"path", path_of(anna)}, {"entryType", "Location"}, {"dryRun", true}};
    auto dry = ok("set_entry_type_cmd", args(change));
    // Both keys go when a Character becomes a Location, and each is listed with its label so that
    // the user can be asked first.
    EXPECT_EQ(dry.dump(), R"({"entryType":"Location","dropped":[{"key":"role","label":"Role"},{"key":"pov","label":"POV Character"}]})");
    EXPECT_EQ(read_file(file), before);
    change["dryRun"] = false;
    // The real run must answer exactly what the dry run announced.
    EXPECT_EQ(ok("set_entry_type_cmd", args(change)), dry);
    EXPECT_FALSE(dio::read_document(file).meta.extra.contains("role"));
    EXPECT_EQ(dio::read_document(file).body, "Hello\n");
    // dryRun may be left out, but an explicit null is not accepted and fails as an unreadable
    // argument.
    EXPECT_EQ(err("set_entry_type_cmd", args({{"path", path_of(anna)}, {"entryType", "x"}, {"dryRun", nullptr}})).first,
              "<plain>");

    // A file without front matter, or one that is no Markdown document, is left as it is.
    put(root / "StoryBible/plain.md", "just text\n");
    // Begins like front matter, so it is the file's name, not its content, that shows it is no
    // document.
    put(root / "StoryBible/pic.png", "---\nPNG");
    for (const char* p : {"StoryBible/plain.md", "StoryBible/pic.png"}) {
        const std::string was = read_file(root / p);
        EXPECT_EQ(err("set_entry_type_cmd", args({{"path", p}, {"entryType", "Lore"}})).first, "invalid_input") << p;
        EXPECT_EQ(read_file(root / p), was);
    }
}

// ---- relationships ----

TEST_F(StoryBible, RelationshipsBothWays) {
    const std::string a = entry("Character", "Alice");
    const std::string b = entry("Character", "Bob");
    const std::string c = entry("Character", "Cara");
    json rel = {{"toUlid", a}, {"relType", "family"}, {"forwardLabel", "brother"}, {"reverseLabel", "sister"}};
    // Has the same target and type as the one before and differs only in its label, which makes it
    // a duplicate for the index.
    json dup = {{"toUlid", a}, {"relType", "family"}, {"forwardLabel", "again"}};
    ok("set_relationships_cmd", args({{"fromUlid", b}, {"relationships", {rel, dup}}}));
    // The index keeps one row, the file both items.
    EXPECT_EQ(doc(b).meta.extra.at("relationships").items().size(), 2u);
    // Seen from Alice, the row is turned round: Bob's reverse label "sister" becomes her forward
    // label, and outbound is false.
    auto from_a = ok("get_relationships_cmd", args({{"ulid", a}}));
    ASSERT_EQ(from_a.size(), 1u);
    EXPECT_EQ(from_a[0].dump(), ordered_json({{"toUlid", b}, {"toTitle", "Bob"}, {"relType", "family"}, {"forwardLabel", "sister"},
                                      {"reverseLabel", nullptr}, {"outbound", false}})
                                    .dump());
    auto from_b = ok("get_relationships_cmd", args(json::array({b})));
    ASSERT_EQ(from_b.size(), 1u);
    // Of the two duplicates the first one is kept, so the label is "brother" and not "again".
    EXPECT_EQ(from_b[0]["forwardLabel"], "brother");
    EXPECT_EQ(from_b[0]["outbound"], true);
    // The relationship is stored in Bob's file alone, so Alice's must stay the same to the byte
    // when she edits it.
    const std::string a_bytes = read_file(root / path_of(a));

    // Updated from A's side: B's reverse label changes, its forward label stays; only B's file.
    ok("update_relationship_cmd", args({{"fromUlid", a}, {"toUlid", b}, {"oldRelType", "family"}, {"relType", "family"},
                                        {"label", "  big sister "}}));
    auto items = doc(b).meta.extra.at("relationships").items();
    ASSERT_EQ(items.size(), 1u);  // rewritten from the index: one item per stored row
    auto labels = dio::relationships_from_meta(doc(b).meta.extra);
    EXPECT_EQ(labels[0].forward_label, "brother");
    // The label was sent with spaces around it and is stored trimmed.
    EXPECT_EQ(labels[0].reverse_label, "big sister");
    EXPECT_EQ(read_file(root / path_of(a)), a_bytes);
    // Types are compared with their case, so "Family" does not find the "family" row.
    EXPECT_EQ(err("update_relationship_cmd", args({{"fromUlid", a}, {"toUlid", b}, {"oldRelType", "Family"},
                                                   {"relType", "x"}})),
              std::make_pair(std::string("invalid_input"), std::string("Relationship not found")));

    // B also relates to C (trashed later) and to an id with no node; the scene step's "fulfills"
    // rows of B are never listed as items.
    ok("set_relationships_cmd", args({{"fromUlid", b},
                                      {"relationships",
                                       {{{"toUlid", a}, {"relType", "family"}, {"forwardLabel", "brother"}},
                                        {{"toUlid", c}, {"relType", "rivalry"}},
                                        {{"toUlid", "01HZZZZZZZZZZZZZZZZZZZZZZZ"}, {"relType", "mentor"}}}}}));
    // Written straight to the index, so there is a row of Bob's that has no item in his
    // relationships list.
    db_index::replace_fulfills(index(), b, {"BEATBEATBEATBEATBEATBEAT01"});
    ok("trash_node", {{"ulid", c}});
    // Listed: only the family row; the trashed entry, the id without a node and the beat are not.
    EXPECT_EQ(ok("get_relationships_cmd", args({{"ulid", b}})).size(), 1u);
    // Rewrites Bob's file from his rows, although the call names Alice as the source.
    ok("delete_relationship_cmd", args({{"fromUlid", a}, {"toUlid", b}, {"relType", "family"}}));
    auto left = dio::relationships_from_meta(doc(b).meta.extra);
    // The two relationships that were not listed must survive this rewrite: hiding a trashed or
    // unknown target is not a reason to lose it. The beat row must not turn up as a third item.
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].target, c);
    EXPECT_EQ(left[1].rel_type, "mentor");
    // Deleting the rest removes the key; deleting what is not there touches nothing.
    ok("set_relationships_cmd", args({{"fromUlid", b}, {"relationships", json::array()}}));
    // With no relationships left the key itself goes, so no empty list stays in the front matter.
    EXPECT_FALSE(doc(b).meta.extra.contains("relationships"));
    const std::string b_bytes = read_file(root / path_of(b));
    // Deleting the same relationship again succeeds and writes nothing, so it may be repeated.
    ok("delete_relationship_cmd", args({{"fromUlid", a}, {"toUlid", b}, {"relType", "family"}}));
    EXPECT_EQ(read_file(root / path_of(b)), b_bytes);

    // An image given as the owner keeps its bytes; an unknown owner with items fails on the index.
    const std::string pic = add_node(NodeKind::Image, "pic.png", std::string("\x89PNG", 4));
    // The command succeeds for an image, but no relationships are written into its file.
    ok("set_relationships_cmd", args({{"fromUlid", pic}, {"relationships", {{{"toUlid", a}, {"relType", "x"}}}}}));
    EXPECT_EQ(read_file(root / path_of(pic)), std::string("\x89PNG", 4));
    // There is no check in front for an unknown owner, so the error comes from storing the row and
    // has the kind "io".
    EXPECT_EQ(err("set_relationships_cmd", args({{"fromUlid", "NOPE"}, {"relationships", {{{"toUlid", a}, {"relType", "x"}}}}}))
                  .first,
              "io");
}

// ---- tags ----

TEST_F(StoryBible, TagQueriesAndRename) {
    const std::string a = entry("Character", "A");
    const std::string b = entry("Character", "B");
    const std::string c = entry("Lore", "C");
    // Sets the tags in both the file and the index, because the queries and the rename must start
    // from two places that agree.
    auto tag = [&](const std::string& u, json tags) {
        dio::Document d = doc(u);
        dio::ExtraMap extra = d.meta.extra;
        extra["tags"] = dio::json_to_yaml(tags);
        d.meta.extra = extra;
        dio::write_document(root / path_of(u), d.meta, d.body, "");
        db_index::replace_keywords(index(), u, dio::keywords_from_tags(extra));
    };
    // The entries share hero, Alpha and beta in different orders, and only C has villain as well,
    // so each shared tag counts 3.
    tag(a, {"hero", "Alpha", "beta"});
    tag(b, {"hero", "beta", "Alpha"});
    tag(c, {"villain", "hero", "Alpha", "beta"});
    auto cloud = ok("list_bible_tags_cmd");
    EXPECT_EQ(strings(cloud, "tag"), (std::vector<std::string>{"Alpha", "beta", "hero", "villain"}));
    EXPECT_EQ(cloud[0]["count"], 3);
    // The repeated id adds nothing and the unknown one is passed over, which leaves A's three
    // tags.
    EXPECT_EQ(ok("list_bible_tags_for_entries_cmd", args({{"ulids", {a, a, "unknown"}}})).size(), 3u);
    EXPECT_EQ(ok("list_bible_tags_for_entries_cmd", args({{"ulids", json::array()}})), ordered_json::array());
    // An entry must have all the tags asked for: all three have hero, but only C has villain too.
    EXPECT_EQ(ok("list_entries_with_tags_cmd", args({{"tags", {"villain", "hero"}}})), ordered_json::array({c}));
    EXPECT_EQ(ok("list_entries_with_tags_cmd", args({{"tags", {"hero", "hero"}}})), ordered_json::array());
    // Tags are matched with their case.
    EXPECT_EQ(ok("list_entries_with_tags_cmd", args({{"tags", {"HERO"}}})), ordered_json::array());

    // A name of spaces counts as empty because names are trimmed, as the next rename shows with "
    // hero ".
    EXPECT_EQ(err("rename_bible_tag_cmd", args({{"from", "hero"}, {"to", "  "}})),
              std::make_pair(std::string("invalid_input"), std::string("a tag cannot be empty")));
    auto renamed = ok("rename_bible_tag_cmd", args(json::array({"  hero ", "villain"})));
    EXPECT_EQ(renamed.dump(), R"({"from":"hero","to":"villain","changed":3})");
    // C already had villain, so renaming hero would give it twice. One is kept: villain, hero,
    // Alpha, beta becomes villain, Alpha, beta.
    EXPECT_EQ(dio::keywords_from_tags(doc(c).meta.extra), (std::vector<std::string>{"villain", "Alpha", "beta"}));
    EXPECT_EQ(ok("list_entries_with_tags_cmd", args({{"tags", {"villain"}}})).size(), 3u);
    // Every changed entry gets a snapshot first, whose label names both tags, so a rename can be
    // undone entry by entry.
    auto snaps = snapshot_service::list_node_snapshots(root, a);
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(snaps[0].label, "Before renaming tag \"hero\" to \"villain\"");
    auto st = index().prepare("SELECT COUNT(*) FROM snapshot WHERE kind = 'pre-rollback'");
    ASSERT_TRUE(st.step());
    // One snapshot row for each of the three changed entries.
    EXPECT_EQ(st.integer(0), 3);
    // No entry has hero any more, so the repeated rename succeeds with nothing to change.
    EXPECT_EQ(ok("rename_bible_tag_cmd", args({{"from", "hero"}, {"to", "villain"}}))["changed"], 0);
}

// ---- methodologies ----

TEST_F(StoryBible, MethodologiesApplyWithTheFamilyGuard) {
    EXPECT_EQ(ok("list_methodologies_cmd", {{"locale", "es"}}).size(), 21u);
    EXPECT_EQ(ok("get_methodology_cmd", {{"id", "gmc"}, {"locale", "en"}})["scaffoldPreview"].size(), 4u);
    // Methodology ids are matched with their case.
    EXPECT_EQ(err("get_methodology_cmd", {{"id", "Three-Act"}, {"locale", "en"}}),
              std::make_pair(std::string("invalid_input"), std::string("unknown methodology: Three-Act")));

    auto applied = ok("apply_methodology_cmd", args({{"methodologyId", "three-act"}, {"locale", nullptr}}));
    const auto& created = applied["createdNodes"];
    // The order of creation matters to the caller: the explanation comes first, then the beats,
    // then the acts.
    ASSERT_EQ(created.size(), 11u);
    EXPECT_EQ(created[0]["relPath"], "StoryBible/Three-Act Structure/explanation.md");
    EXPECT_EQ(created[1]["relPath"], "StoryBible/Three-Act Structure/Beats/setup.md");
    EXPECT_EQ(created[10]["relPath"], "StoryBible/Three-Act Structure/Acts/act-iii-resolution.md");
    // The node to open is the first beat, not the explanation that was created before it.
    EXPECT_EQ(applied["primaryUlid"], created[1]["ulid"]);
    dio::Document note = doc(created[0]["ulid"]);
    EXPECT_EQ(note.meta.title, "Explanation");
    EXPECT_TRUE(note.body.starts_with("# Three-Act Structure"));
    dio::Document setup = doc(created[1]["ulid"]);
    // The percentage is stored as text, not as a number.
    EXPECT_EQ(setup.meta.extra.at("target_pct"), dio::YamlValue::string("0"));
    EXPECT_EQ(setup.meta.extra.at("scaffolded_by"), dio::YamlValue::string("plot:three-act"));
    // The marker of family and methodology stands on the first beat but not on the second. Applied
    // methodologies are recognised by it, so one marked entry is enough.
    EXPECT_FALSE(doc(created[2]["ulid"]).meta.extra.contains("scaffolded_by"));
    EXPECT_EQ(ok("get_applied_methodologies_cmd").dump(), R"([{"family":"plot","methodologyId":"three-act"}])");

    const std::size_t nodes = ok("list_binder").size();
    // Both methodologies belong to the family "plot", so the second needs confirmation; the
    // message names the family in conflict.
    EXPECT_EQ(err("apply_methodology_cmd", args({{"methodologyId", "save-the-cat"}})),
              std::make_pair(std::string("conflict"), std::string("family:plot")));
    // The conflict is found before anything is created, so the binder has as many nodes as before.
    EXPECT_EQ(ok("list_binder").size(), nodes);
    // confirmReplace may be left out, but null is refused as an unreadable argument.
    EXPECT_EQ(err("apply_methodology_cmd", args({{"methodologyId", "save-the-cat"}, {"confirmReplace", nullptr}})).first,
              "<plain>");
    ok("apply_methodology_cmd", args({{"methodologyId", "save-the-cat"}, {"confirmReplace", true}}));
    // Sent as an array of id, parent folder, confirmation and locale. It needs no confirmation
    // because "gmc" belongs to another family than the plot methodologies.
    ok("apply_methodology_cmd", args(json::array({"gmc", "StoryBible/Characters", false, "es"})));
    // After the confirmed replacement the plot family names only the newer methodology.
    EXPECT_EQ(ok("get_applied_methodologies_cmd").dump(),
              R"([{"family":"character","methodologyId":"gmc"},{"family":"plot","methodologyId":"save-the-cat"}])");
    // The locale decides the names of folders and files, accents included.
    EXPECT_TRUE(fs::exists(root / "StoryBible/Characters/Objetivo · Motivación · Conflicto/explicación.md"));
    EXPECT_TRUE(fs::exists(root / "StoryBible/Characters/Objetivo · Motivación · Conflicto/Personajes/ejemplo-protagonista.md"));

    // A title with "/" makes nested folders.
    ok("apply_methodology_cmd", args({{"methodologyId", "promise-progress-payoff"}, {"confirmReplace", true}}));
    // The pieces keep the spaces around the slash, so the folders are "Promise ", " Progress " and
    // " Payoff".
    EXPECT_TRUE(fs::exists(root / "StoryBible/Promise / Progress / Payoff/Promise · Progress · Payoff/overview.md"));
}

// ---- backlinks, autocomplete and craft links through the document save ----

TEST_F(StoryBible, BacklinksAutocompleteAndCraftLinks) {
    // The titles mix capitals and small letters so that the sorting check below means something.
    const std::string scene = entry("Scene", "Harbour");
    const std::string theme = entry("Theme", "loss");
    const std::string alice = entry("Character", "alice");
    // Saves as the editor does, with the hash of the file just read, so that the save is not taken
    // for one over a changed file.
    auto write = [&](const std::string& u, json extra, const std::string& body) {
        dio::Document d = doc(u);
        json meta = {{"id", u}, {"title", d.meta.title}, {"extra", extra}};
        return ok("write_document_cmd", args({{"path", path_of(u)}, {"meta", meta}, {"body", body}, {"expected_hash", d.hash}}));
    };
    // Links to the same entry twice, once with a label and once without.
    write(scene, {{"type", "Scene"}}, "She met <!--wl:" + alice + "|Alice--> and <!--wl:" + alice + "-->.\n");
    auto back = ok("get_backlinks_cmd", args({{"targetUlid", alice}}));
    // Each link counts on its own, so two mentions in one scene give two rows.
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].dump(), ordered_json({{"srcUlid", scene}, {"srcTitle", "Harbour"}, {"location", nullptr}}).dump());
    EXPECT_EQ(ok("get_backlinks_cmd", args({{"targetUlid", "nobody"}})), ordered_json::array());
    // The array form needs one value for each field, and the message tells how many were expected.
    EXPECT_EQ(std::get<1>(err("get_backlinks_cmd", args(json::array()))),
              "invalid args `args` for command `get_backlinks_cmd`: invalid length 0, expected struct GetBacklinksArgs with 1 element");

    // Sorted without regard to case: by plain byte order "Harbour" would come before "alice".
    EXPECT_EQ(strings(ok("list_entries_for_autocomplete_cmd"), "title"),
              (std::vector<std::string>{"alice", "Harbour", "loss"}));

    write(theme, {{"type", "Theme"}, {"appears_in", {{{"scene", "<!--wl:" + scene + "|Harbour-->"}, {"meaning", "grief"}}}}},
          "");
    // The link is stored once, from the theme's appears_in, and is read here from the scene's end
    // and below from the theme's.
    EXPECT_EQ(ok("get_themes_for_scene_cmd", {{"sceneUlid", scene}}).dump(),
              ordered_json::array({{{"targetId", theme}, {"meaning", "grief"}}}).dump());
    EXPECT_EQ(ok("get_scenes_for_theme_cmd", {{"themeUlid", theme}}).dump(),
              ordered_json::array({{{"sourceUlid", scene}, {"sourceTitle", "Harbour"}, {"meaning", "grief"}}}).dump());
}

// ---- canvases, assets, folders ----

TEST_F(StoryBible, CanvasesLoadAndSave) {
    const std::string id = platform::new_ulid();
    // A canvas that was never saved is answered with null and not with an error.
    EXPECT_TRUE(ok("storybible_load_canvas_cmd", args({{"canvasId", id}, {"diskPath", nullptr}})).is_null());
    // Loading must not create folders as a side effect.
    EXPECT_FALSE(fs::exists(root / "StoryBible"));
    // Without a disk path the file is named after the id, in the canvases folder.
    ok("storybible_save_canvas_cmd", args({{"canvasId", id}, {"json", "{\n  \"nodes\": []\n}"}}));
    EXPECT_EQ(read_file(root / ("StoryBible/canvases/" + id + ".flow.json")), "{\n  \"nodes\": []\n}");
    EXPECT_EQ(ok("storybible_load_canvas_cmd", args({{"canvasId", id}})), "{\n  \"nodes\": []\n}");

    const std::string board = add_node(NodeKind::Canvas, "Map", "{}");
    const std::string rel = path_of(board);
    // The text is stored as it comes and is not parsed, so even this is written unchanged.
    ok("storybible_save_canvas_cmd", args({{"canvasId", board}, {"json", "not json"}, {"diskPath", rel}}));
    EXPECT_EQ(read_file(root / rel), "not json");
    // The save also renews the hash in the canvas's index row but leaves its title alone.
    EXPECT_EQ(row(board)->content_hash, util_io::content_hash("not json"));
    EXPECT_EQ(row(board)->title, "Map");

    // In turn: an id that is a path, a disk path leading upwards, an absolute one, and a file in
    // the project that is not in the story bible.
    for (json bad : {json{{"canvasId", "../../etc/x"}, {"json", "{}"}},
                     json{{"canvasId", id}, {"json", "{}"}, {"diskPath", "../outside.flow.json"}},
                     json{{"canvasId", id}, {"json", "{}"}, {"diskPath", "/tmp/x.flow.json"}},
                     json{{"canvasId", id}, {"json", "{}"}, {"diskPath", "project.json"}}}) {
        EXPECT_EQ(err("storybible_save_canvas_cmd", args(bad)).first, "invalid_input") << bad.dump();
    }
    EXPECT_EQ(read_file(root / "project.json").find("not json"), std::string::npos);
}

TEST_F(StoryBible, AssetsImageNodesAndSync) {
    // The four bytes are 0x89 and the letters PNG. The extension is accepted with its dot and in
    // capitals, and comes out as ".png".
    auto saved = ok("storybible_save_asset_cmd", args({{"bytes", {137, 80, 78, 71}}, {"ext", ".PNG"}}));
    const std::string rel = saved["relPath"];
    EXPECT_TRUE(rel.starts_with("StoryBible/assets/") && rel.ends_with(".png"));
    EXPECT_EQ(read_file(root / rel), "\x89PNG");
    // 256 is one more than a byte can hold, so the argument is refused before anything is saved.
    EXPECT_EQ(std::get<1>(err("storybible_save_asset_cmd", args({{"bytes", {256}}, {"ext", "png"}}))),
              "invalid args `args` for command `storybible_save_asset_cmd`: invalid value: integer `256`, expected u8");

    // Backslashes are turned into slashes. With no title given, "a.b.png" yields "b", the part
    // between its two dots.
    const std::string u = ok("create_bible_image_node_cmd", args({{"relPath", "StoryBible\\assets\\a.b.png"}}));
    EXPECT_EQ(path_of(u), "StoryBible/assets/a.b.png");
    EXPECT_EQ(row(u)->title, "b");
    EXPECT_EQ(row(u)->kind, "image");
    // A bare file name is taken to lie in the assets folder, and an empty title is accepted.
    const std::string empty_title = ok("create_bible_image_node_cmd", args({{"relPath", "c.png"}, {"title", ""}}));
    EXPECT_EQ(path_of(empty_title), "StoryBible/assets/c.png");

    // Files dropped into the folder by hand get nodes once.
    put(root / "StoryBible/assets/x.JPG", "j");
    put(root / "StoryBible/assets/notes.txt", "t");
    // This path already has a node from the command above, so giving it a file must not bring a
    // second one.
    put(root / "StoryBible/assets/a.b.png", "known by name");
    // Capitals in ".JPG" do not matter, and the text file is left out because it is no picture.
    const auto first = ok("sync_bible_assets_cmd");
    EXPECT_EQ(first, 2);  // the saved asset and x.JPG
    // A second run finds nodes for all the pictures, so it can be repeated without making
    // duplicates.
    EXPECT_EQ(ok("sync_bible_assets_cmd"), 0);
    EXPECT_TRUE(db_index::get_node_by_path(index(), "StoryBible/assets/x.JPG"));
    // The sync leaves metadata for the assets folder itself as well as nodes for the pictures.
    EXPECT_TRUE(fs::exists(root / "StoryBible/assets/.folder.json"));
}

TEST_F(StoryBible, FoldersEnsureAndDuplicate) {
    // Answers the project root, not the path of the StoryBible folder it makes.
    EXPECT_EQ(ok("ensure_story_bible_cmd"), root.string());
    auto meta = project_manager::read_folder_meta(root / "StoryBible");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->title, "StoryBible");
    EXPECT_EQ(ok("create_bible_folder_cmd", args({{"title", "Villains"}})), "StoryBible/villains");
    // The folder name is the title in small letters, with a number added when it is taken; a null
    // parent means StoryBible itself.
    EXPECT_EQ(ok("create_bible_folder_cmd", args(json::array({"Villains", nullptr}))), "StoryBible/villains-2");

    const std::string anna = entry("Character", "Anna", "StoryBible/villains");
    {
        // Gives the entry a tag and a body, written straight to its file, so the copy has
        // something to carry over.
        dio::Document d = doc(anna);
        d.meta.extra["tags"] = dio::YamlValue::sequence({dio::YamlValue::string("hero")});
        dio::write_document(root / path_of(anna), d.meta, "Body\n", "");
    }
    const std::string copy = ok("duplicate_bible_node_cmd", {{"srcUlid", anna}, {"targetParentPath", "StoryBible/villains"},
                                                            {"locale", "es-ES"}});
    dio::Document c = doc(copy);
    // The copy's front matter must hold its own id; with Anna's, two files would claim to be the
    // same entry.
    EXPECT_EQ(c.meta.id, copy);
    EXPECT_EQ(c.meta.title, "Anna");  // "anna.md" is free: the file is named after the title, not its slug
    EXPECT_EQ(c.meta.extra.at("tags"), dio::YamlValue::sequence({dio::YamlValue::string("hero")}));
    EXPECT_EQ(err("duplicate_bible_node_cmd", {{"srcUlid", "NOPE"}, {"locale", "en"}}),
              std::make_pair(std::string("invalid_input"), std::string("source node NOPE not found")));
    // The target folder is held to the same limits as the parent of a new entry, with wording of
    // its own.
    EXPECT_EQ(err("duplicate_bible_node_cmd", {{"srcUlid", anna}, {"targetParentPath", "StoryBible/../x"}, {"locale", "en"}})
                  .second,
              "Cannot paste a bible node outside StoryBible/");
}
