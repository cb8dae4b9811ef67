// Titles given in the window last: a rename in the binder (or the outliner, which renames through
// the binder) puts the title into the document's own file, folders keep theirs in .folder.json, a
// story-bible image keeps the title it was given, and quoted titles come back as written. Each
// case is checked after the project is opened again, which builds the binder from the files.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "dispatch.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/command_api/hash_registry_state.hpp"
#include "vantrel/command_api/project_ops.hpp"
#include "vantrel/command_api/search_state.hpp"
#include "vantrel/db_index/node_registry.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/document_revision/identity.hpp"
#include "vantrel/fs_watcher/own_write_registry.hpp"
#include "vantrel/project_manager/folder_meta.hpp"
#include "vantrel/project_manager/layout.hpp"
#include "vantrel/project_manager/settings.hpp"

using namespace vantrel;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;
using test_support::read_file;

namespace {

void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    test_support::write_file(p, bytes);
}

// The lines of a document's front matter, without those naming `skip` keys, and its body.
std::pair<std::vector<std::string>, std::string> split_document(const std::string& text,
                                                                const std::vector<std::string>& skip) {
    const std::size_t end = text.find("\n---\n", 4);
    EXPECT_NE(end, std::string::npos) << text;
    std::vector<std::string> lines;
    std::istringstream in(text.substr(0, end));
    for (std::string line; std::getline(in, line);) {
        const bool skipped =
            std::any_of(skip.begin(), skip.end(), [&](const std::string& k) { return line.starts_with(k + ":"); });
        if (!skipped) lines.push_back(line);
    }
    return {lines, text.substr(end + 5)};
}

struct Titles : ::testing::Test {
    test_support::TempDir dir;
    fs::path root = dir.path() / "Novel.vantrel";
    std::unique_ptr<app::Application> application = app::make_application(dir.path() / "data");

    Titles() {
        put(root / ".vantrel-id-TITLES", "");
        project_manager::save_settings(root, project_manager::new_project_settings("Novel"));
        project_manager::save_project_layout(root, project_manager::default_project_layout());
        open();
    }
    ~Titles() override { command_api::stop_project_watcher(*application->context); }

    void open() {
        auto r = call("open_project_cmd", {{"path", root.string()}});
        ASSERT_TRUE(r.ok) << r.value.dump();
    }
    // Ends this application and opens the project in a new one: the binder is built from the files.
    void reopen() {
        command_api::stop_project_watcher(*application->context);
        application.reset();
        application = app::make_application(dir.path() / "data");
        open();
    }
    app::Answer call(const std::string& name, json args) { return application->dispatcher->call(name, std::move(args)); }
    ordered_json ok(const std::string& name, json args) {
        auto a = call(name, std::move(args));
        EXPECT_TRUE(a.ok) << name << ": " << a.value.dump();
        return a.value;
    }
    ordered_json node(const std::string& ulid) {
        for (const auto& n : ok("list_binder", json::object()))
            if (n["ulid"] == ulid) return n;
        return nullptr;
    }
    std::string title_of(const std::string& ulid) {
        ordered_json n = node(ulid);
        return n.is_object() ? n["title"].get<std::string>() : "<not listed>";
    }
    ordered_json create(const std::string& kind, const std::string& title, json parent = nullptr) {
        return ok("create_node", {{"args", {{"parent_ulid", parent}, {"kind", kind}, {"title", title}}}});
    }
    std::vector<std::string> own_writes(const fs::path& file) {
        return fs_watcher::queued_hashes(*application->context->states.hash_registry.registry, file);
    }
    db_index::NodeRow row(const std::string& ulid) {
        // Taking the index applies the saves still waiting for it.
        return db_index::get_node(**command_api::lock_index(application->context->states.search), ulid);
    }
};

}  // namespace

TEST_F(Titles, RenameWritesTheTitleIntoTheFrontMatterAndKeepsTheRest) {
    const std::string ulid = create("document", "Chapter")["ulid"];
    // A document as the editor saves it: several keys the system models, keys it does not, and a
    // body whose spacing and missing last line break must survive.
    const std::string body = "It begins at the lighthouse.\n\n  Two spaces before,  two after.  \n\tA tab.\nNo last break";
    json meta = {{"id", ulid},
                 {"title", "Chapter"},
                 {"synopsis", "The keeper: a stranger?"},
                 {"status", "Draft"},
                 {"keywords", {"sea", "light"}},
                 {"target", 1500},
                 {"extra", {{"mood", "stormy"}, {"pov", {{"name", "Ines"}, {"age", 41}}}}}};
    ok("write_document_cmd",
       {{"args", {{"path", "Chapter.md"}, {"meta", meta}, {"body", body}, {"expected_hash", ""}}}});
    const std::string before = read_file(root / "Chapter.md");
    const auto saved = document_io::read_document(root / "Chapter.md");

    auto dto = ok("rename_node", {{"ulid", ulid}, {"newTitle", "New: Scene"}});
    EXPECT_EQ(dto["title"], "New: Scene");
    EXPECT_EQ(dto["disk_path"], "New- Scene.md");
    ASSERT_FALSE(fs::exists(root / "Chapter.md"));

    const fs::path file = root / "New- Scene.md";
    const std::string after = read_file(file);
    const auto doc = document_io::read_document(file);
    EXPECT_EQ(doc.meta.title, "New: Scene");
    // Only the title and the revision vector changed, byte for byte; the vector moved on for
    // this installation.
    EXPECT_EQ(split_document(after, {"title", "rev"}), split_document(before, {"title", "rev"}));
    EXPECT_EQ(doc.body, saved.body);
    const std::string me = document_revision::installer_id();
    EXPECT_EQ(doc.meta.rev.at(me), saved.meta.rev.at(me) + 1);
    // The watcher will meet this write as an echo of our own.
    EXPECT_EQ(own_writes(file).back(), doc.hash);
    // The index row, and so search, carries the new title and the file's hash.
    EXPECT_EQ(row(ulid).title, "New: Scene");
    EXPECT_EQ(row(ulid).content_hash, doc.hash);
    auto found = ok("search_documents", {{"query", "lighthouse"}});
    ASSERT_EQ(found.size(), 1u) << found.dump();
    EXPECT_EQ(found[0]["title"], "New: Scene");
    // What the editor and the continuous view read.
    EXPECT_EQ(ok("read_document_cmd", {{"path", "New- Scene.md"}})["title"], "New: Scene");

    reopen();
    EXPECT_EQ(title_of(ulid), "New: Scene");
    EXPECT_EQ(node(ulid)["disk_path"], "New- Scene.md");
}

TEST_F(Titles, RenameOfADocumentWhoseFileNameStaysStillWritesTheTitle) {
    const std::string ulid = create("document", "Opening")["ulid"];
    // A file name that no longer follows the title: the name stays, the title changes.
    ok("rename_node", {{"ulid", ulid}, {"newTitle", "Start?"}});
    EXPECT_TRUE(fs::exists(root / "Start-.md"));
    reopen();
    EXPECT_EQ(title_of(ulid), "Start?");
    EXPECT_EQ(node(ulid)["disk_path"], "Start-.md");
}

TEST_F(Titles, ARenameTheFileCannotTakeIsUndone) {
    const std::string ulid = create("document", "Broken")["ulid"];
    // A front matter that no YAML reader accepts cannot take a title without losing what it holds.
    put(root / "Broken.md", "---\nid: " + ulid + "\ntitle: Broken\nmood: [unclosed\n---\nBody.\n");
    auto a = call("rename_node", {{"ulid", ulid}, {"newTitle", "Mended"}});
    ASSERT_FALSE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value["kind"], "project_format");
    EXPECT_EQ(read_file(root / "Broken.md"), "---\nid: " + ulid + "\ntitle: Broken\nmood: [unclosed\n---\nBody.\n");
    EXPECT_FALSE(fs::exists(root / "Mended.md"));
    EXPECT_EQ(title_of(ulid), "Broken");
    EXPECT_EQ(node(ulid)["disk_path"], "Broken.md");
}

TEST_F(Titles, AFolderWhoseRecordCannotBeWrittenKeepsItsNameAndTitle) {
    const std::string part = create("folder", "Part")["ulid"];
    const std::string scene = create("document", "Scene", part)["ulid"];
    // A folder where the record should be: the record cannot be replaced.
    fs::remove(root / "Part/.folder.json");
    fs::create_directories(root / "Part/.folder.json");
    auto a = call("rename_node", {{"ulid", part}, {"newTitle", "Book"}});
    ASSERT_FALSE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value["kind"], "io");
    EXPECT_NE(a.value["message"].get<std::string>().find((root / "Book/.folder.json").string()), std::string::npos)
        << a.value.dump();
    EXPECT_FALSE(a.value.contains("details"));
    EXPECT_TRUE(fs::is_directory(root / "Part/.folder.json"));
    EXPECT_FALSE(fs::exists(root / "Book"));
    EXPECT_EQ(title_of(part), "Part");
    EXPECT_EQ(node(scene)["disk_path"], "Part/Scene.md");
}

TEST_F(Titles, FolderTitlesKeepWhatTheirNamesCannotHold) {
    const std::string part = create("folder", "Part: One?")["ulid"];
    const std::string chapter = create("folder", "Chapter 1: The Lighthouse", part)["ulid"];
    const std::string scene = create("document", "Arrival", chapter)["ulid"];
    EXPECT_TRUE(fs::is_directory(root / "Part- One-" / "Chapter 1- The Lighthouse"));
    reopen();
    EXPECT_EQ(title_of(part), "Part: One?");
    EXPECT_EQ(title_of(chapter), "Chapter 1: The Lighthouse");

    // A rename keeps the record's id and synopsis and changes only the title.
    auto meta = *project_manager::read_folder_meta(root / "Part- One-");
    EXPECT_EQ(meta.ulid, part);
    meta.synopsis = "Where it starts.";
    project_manager::write_folder_meta(root / "Part- One-", meta);
    ok("rename_node", {{"ulid", part}, {"newTitle", "Book: First?"}});
    const fs::path moved = root / "Book- First-";
    const auto renamed = project_manager::read_folder_meta(moved);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(*renamed, (project_manager::FolderMeta{part, "Book: First?", "Where it starts."}));
    EXPECT_EQ(own_writes(moved / ".folder.json").size(), 1u);
    EXPECT_TRUE(fs::exists(moved / "Chapter 1- The Lighthouse" / "Arrival.md"));

    reopen();
    EXPECT_EQ(title_of(part), "Book: First?");
    EXPECT_EQ(title_of(chapter), "Chapter 1: The Lighthouse");
    EXPECT_EQ(node(scene)["disk_path"], "Book- First-/Chapter 1- The Lighthouse/Arrival.md");
}

TEST_F(Titles, QuotedTitlesComeBackAsWritten) {
    // Titles the front-matter writer has to quote and escape.
    const std::vector<std::string> titles = {
        "Scene: \"Dawn\"", "\"Quoted\" start", "Back\\slash \\\"both\\\"", "'Single' quotes", "Ends with \"",
    };
    std::vector<std::string> ids;
    for (const auto& t : titles) ids.push_back(create("document", t)["ulid"]);
    const std::string renamed = create("document", "Plain")["ulid"];
    ok("rename_node", {{"ulid", renamed}, {"newTitle", "Said \"no\""}});
    reopen();
    for (std::size_t i = 0; i < titles.size(); ++i) EXPECT_EQ(title_of(ids[i]), titles[i]);
    EXPECT_EQ(title_of(renamed), "Said \"no\"");
}

TEST_F(Titles, AStoryBibleImageKeepsTheTitleItWasGiven) {
    ok("ensure_story_bible_cmd", json::object());
    const json png = json::array({0x89, 'P', 'N', 'G'});
    auto saved = ok("storybible_save_asset_cmd", {{"args", {{"bytes", png}, {"ext", "png"}}}});
    const std::string map = ok("create_bible_image_node_cmd",
                               {{"args", {{"relPath", saved["relPath"]}, {"title", "Map of the Coast"}}}});
    // A second image given the same title is not written over the first.
    auto again = ok("storybible_save_asset_cmd", {{"args", {{"bytes", png}, {"ext", "png"}}}});
    const std::string second = ok("create_bible_image_node_cmd",
                                  {{"args", {{"relPath", again["relPath"]}, {"title", "Map of the Coast"}}}});
    EXPECT_EQ(title_of(map), "Map of the Coast");
    EXPECT_EQ(node(map)["disk_path"], "StoryBible/assets/Map of the Coast.png");
    EXPECT_EQ(node(second)["disk_path"], "StoryBible/assets/Map of the Coast 2.png");
    EXPECT_FALSE(fs::exists(root / saved["relPath"].get<std::string>()));

    reopen();
    EXPECT_EQ(title_of(map), "Map of the Coast");
    EXPECT_EQ(title_of(second), "Map of the Coast 2");
    EXPECT_EQ(read_file(root / "StoryBible/assets/Map of the Coast.png"), "\x89PNG");
}
