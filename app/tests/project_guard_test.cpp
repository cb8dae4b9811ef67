// Opening and watching a project without losing or mixing up its files: a file another program
// creates in new folders, a copy that keeps its document's id, a damaged cache index, a .vantrel
// that is a link out of the project, and project paths that are not absolute.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "dispatch.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/command_api/project_ops.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/project_lifecycle/cache.hpp"
#include "vantrel/project_manager/layout.hpp"
#include "vantrel/project_manager/settings.hpp"

using namespace vantrel;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;
using test_support::eventually;
using test_support::read_file;

namespace {

// Creates the missing parent folders too, so with a project open the watcher can meet new folders
// and a new file almost at once.
void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    test_support::write_file(p, bytes);
}

// Two files made with one id imitate a document copied outside the application, front matter and
// all.
std::string doc(const std::string& id, const std::string& title, const std::string& body) {
    document_io::DocumentMeta m;
    m.id = id;
    m.title = title;
    return document_io::render_front_matter(m, body);
}

// Builds the project's files by hand instead of through create_project_cmd, so a test can add
// files or replace the layout before the first open. dir is declared first and so destroyed last,
// after the application that works in it.
struct ProjectGuard : ::testing::Test {
    test_support::TempDir dir;
    fs::path root = dir.path() / "Novel.vantrel";
    std::unique_ptr<app::Application> application = app::make_application(dir.path() / "data");
    std::shared_ptr<command_api::CollectingSink> events = std::make_shared<command_api::CollectingSink>();

    ProjectGuard() {
        fs::create_directories(root);
        put(root / ".vantrel-id-GUARDTEST", "");
        project_manager::save_project_layout(root, project_manager::default_project_layout());
        project_manager::save_settings(root, project_manager::new_project_settings("Novel"));
        application->context->events.add_sink(events);
        command_api::set_merge_retest_wait(*application->context, std::chrono::milliseconds(0));
    }
    // Runs before the members are destroyed, so no watcher is left running while the application
    // and the folder go away.
    ~ProjectGuard() override { command_api::stop_project_watcher(*application->context); }

    app::Answer call(const std::string& name, json args) { return application->dispatcher->call(name, std::move(args)); }
    app::Answer open() { return call("open_project_cmd", {{"path", root.string()}}); }
    // Usable before the project is opened, which lets a test plant a file in the cache first. The
    // result is dereferenced unchecked, so the root must be one that yields a cache folder.
    fs::path cache() { return *project_lifecycle::project_cache_dir(application->context->app_data_dir, root); }

    // The binder's nodes by path.
    std::multimap<std::string, ordered_json> binder() {
        // A multimap, so that a path listed twice gives a count of 2. A plain map would hide the
        // duplicate these tests look for.
        std::multimap<std::string, ordered_json> out;
        auto listed = call("list_binder", json::object());
        for (const auto& n : listed.value) out.emplace(n["disk_path"].get<std::string>(), n);
        return out;
    }
    std::vector<std::string> search_paths(const std::string& query) {
        std::vector<std::string> out;
        auto r = call("search_documents", {{"query", query}});
        EXPECT_TRUE(r.ok) << r.value.dump();
        for (const auto& hit : r.value) out.push_back(hit["disk_path"]);
        return out;
    }
};

}  // namespace

TEST_F(ProjectGuard, AFileCreatedInNewFoldersJoinsTheBinderUnderThoseFoldersOnce) {
    ASSERT_TRUE(open().ok);
    put(root / "Fresh" / "Deep" / "d.md", "Written elsewhere.\n");
    // The watcher reports in its own time, so the binder is asked repeatedly until the file shows
    // up.
    ASSERT_TRUE(eventually([&] { return binder().count("Fresh/Deep/d.md") == 1; })) << ordered_json(binder()).dump();
    auto nodes = binder();
    ASSERT_EQ(nodes.count("Fresh"), 1u);
    ASSERT_EQ(nodes.count("Fresh/Deep"), 1u);
    const auto& file = nodes.find("Fresh/Deep/d.md")->second;
    // The parent links are followed upwards: d.md to Fresh/Deep, and that to Fresh. Right paths
    // under wrong parents would fail here.
    EXPECT_EQ(file["parent_ulid"], nodes.find("Fresh/Deep")->second["ulid"]);
    EXPECT_EQ(nodes.find("Fresh/Deep")->second["parent_ulid"], nodes.find("Fresh")->second["ulid"]);
    // A node with the bare file name would mean the file had been hung at the top level, apart
    // from its folders.
    EXPECT_EQ(nodes.count("d.md"), 0u);

    // Later changes to the file add nothing.
    put(root / "Fresh" / "Deep" / "d.md", "Written elsewhere, and again.\n");
    put(root / "Fresh" / "Deep" / "d.md", "Written elsewhere, and again, and again.\n");
    // That nothing is added cannot be polled for, so the watcher simply gets half a second to do
    // something wrong.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    nodes = binder();
    EXPECT_EQ(nodes.count("Fresh/Deep/d.md"), 1u);
    // Three nodes: Fresh, Fresh/Deep and the file.
    EXPECT_EQ(nodes.size(), 3u) << ordered_json(nodes).dump();
    // The layout on disk agrees: the project opens again with the same three nodes.
    command_api::stop_project_watcher(*application->context);
    ASSERT_TRUE(open().ok);
    EXPECT_EQ(binder().size(), 3u);
}

TEST_F(ProjectGuard, ACopyThatKeepsItsDocumentsIdGetsAnIdOfItsOwn) {
    const std::string id = "01J9ZQ4V7C2D8K3M5N6P7R8S9T";
    put(root / "Chapter.md", doc(id, "Chapter", "The lighthouse keeper slept.\n"));
    put(root / "Chapter copy.md", doc(id, "Chapter", "The shipwreck came at dawn.\n"));
    project_manager::ProjectLayout layout = project_manager::default_project_layout();
    // Only Chapter.md is in the saved layout, so it has the older claim to the id. The copy is
    // first found when the project opens, and it is the one that must change.
    layout.nodes.push_back({id, project_manager::NodeKind::Document, "Chapter.md", {}, std::nullopt});
    project_manager::save_project_layout(root, layout);
    ASSERT_TRUE(open().ok);

    // Each body has a word the other lacks. If both files were indexed under the shared id, one
    // text would replace the other and one of these searches would come back empty.
    EXPECT_EQ(search_paths("lighthouse"), std::vector<std::string>{"Chapter.md"});
    EXPECT_EQ(search_paths("shipwreck"), std::vector<std::string>{"Chapter copy.md"});
    auto nodes = binder();
    ASSERT_EQ(nodes.count("Chapter.md"), 1u);
    ASSERT_EQ(nodes.count("Chapter copy.md"), 1u);
    EXPECT_EQ(nodes.find("Chapter.md")->second["ulid"], id);
    EXPECT_NE(nodes.find("Chapter copy.md")->second["ulid"], id);

    // One more copy appearing while the project is open joins the binder too, under its own id.
    put(root / "Chapter again.md", doc(id, "Chapter", "A third telling.\n"));
    ASSERT_TRUE(eventually([&] { return binder().count("Chapter again.md") == 1; }));
    // The same rule must hold on the watcher's path as on opening: the newcomer gets a new id and
    // the document already in the binder keeps its own.
    EXPECT_NE(binder().find("Chapter again.md")->second["ulid"], id);
    EXPECT_EQ(binder().find("Chapter.md")->second["ulid"], id);
}

TEST_F(ProjectGuard, ADamagedCacheIndexIsSetAsideAndRebuilt) {
    put(root / "Chapter.md", doc("01J9ZQ4V7C2D8K3M5N6P7R8S9T", "Chapter", "The lighthouse keeper slept.\n"));
    // The 36-character phrase is repeated until 8192 bytes are reached, which takes 228 rounds and
    // gives 8208 bytes: a file of some size, not an empty or very short one.
    std::string junk;
    while (junk.size() < 8192) junk += "this is not a database, only words. ";
    put(cache() / "index.sqlite", junk);

    auto r = open();
    ASSERT_TRUE(r.ok) << r.value.dump();
    // The junk held nothing to search, so this hit can only come from an index built again from
    // the project's files.
    EXPECT_EQ(search_paths("lighthouse"), std::vector<std::string>{"Chapter.md"});
    // The damaged file is kept beside the new one.
    bool kept = false;
    // Both the name's prefix and the bytes must match, so an empty or cut-off copy does not count
    // as kept.
    for (const auto& e : fs::directory_iterator(cache()))
        kept = kept || (e.path().filename().string().starts_with("index.sqlite.damaged-") && read_file(e.path()) == junk);
    EXPECT_TRUE(kept);
}

TEST_F(ProjectGuard, AVantrelFolderThatLeadsOutsideIsNeitherMigratedNorUsed) {
    const fs::path elsewhere = dir.path() / "elsewhere";
    put(elsewhere / "index.sqlite", "someone else's file");
    put(elsewhere / "sync-base" / "01J9ZQ4V7C2D8K3M5N6P7R8S9T.md", "someone else's copy");
    // The link has the name of the project's own folder, so anything done through it would land in
    // elsewhere.
    fs::create_directory_symlink(elsewhere, root / ".vantrel");

    auto r = open();
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value["kind"], "io") << r.value.dump();
    EXPECT_EQ(read_file(elsewhere / "index.sqlite"), "someone else's file");
    EXPECT_EQ(read_file(elsewhere / "sync-base" / "01J9ZQ4V7C2D8K3M5N6P7R8S9T.md"), "someone else's copy");
    // The cache may or may not have an index by now; what must not be there is a copy of the
    // outside file. The existence test comes first, so a missing file is not read.
    EXPECT_FALSE(fs::exists(cache() / "index.sqlite") && read_file(cache() / "index.sqlite") == "someone else's file");

    // Creating a project over such a folder is refused as well.
    const fs::path fresh = dir.path() / "Fresh.vantrel";
    fs::create_directories(fresh);
    fs::create_directory_symlink(elsewhere, fresh / ".vantrel");
    auto c = call("create_project_cmd", {{"path", fresh.string()}, {"name", "Fresh"}});
    ASSERT_FALSE(c.ok);
    // A Trash folder made through the link would turn up here, outside the project.
    EXPECT_FALSE(fs::exists(elsewhere / "Trash"));
}

TEST_F(ProjectGuard, ProjectPathsMustBeAbsolute) {
    // Run from a folder of our own, so that a path taken relative to it harms nothing.
    const fs::path previous = fs::current_path();
    const fs::path cwd = dir.path() / "cwd";
    fs::create_directories(cwd);
    fs::current_path(cwd);
    // Puts the working folder back even when an ASSERT leaves the test early. The setting belongs
    // to the whole process, and the folder entered here is deleted with the fixture.
    struct Back {
        fs::path to;
        ~Back() { fs::current_path(to); }
    } back{previous};
    for (const std::string path : {"", "relative/Novel.vantrel", "."}) {
        for (const char* cmd : {"open_project_cmd", "create_project_cmd"}) {
            auto r = call(cmd, {{"path", path}, {"name", "Novel"}});
            ASSERT_FALSE(r.ok) << cmd << " \"" << path << "\"";
            EXPECT_EQ(r.value["kind"], "invalid_input") << cmd << ": " << r.value.dump();
        }
    }
    // Three paths with two commands make six calls, none of which may leave anything in the folder
    // that relative paths would resolve to.
    EXPECT_TRUE(fs::is_empty(cwd));
}

TEST_F(ProjectGuard, APipeInPlaceOfTheCustomDictionaryDoesNotStallTheOpen) {
    fs::create_directories(root / ".vantrel");
    const fs::path pipe = root / ".vantrel" / "custom-dictionary.dic";
    // Opening a pipe for reading normally blocks until some process opens it for writing, and here
    // nobody does.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Opened on a second thread, so that this one can give up after 20 seconds instead of hanging
    // along with it.
    auto opened = std::async(std::launch::async, [&] { return open(); });
    if (opened.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Stalled on the pipe: give it a writer so that the test can end, then fail.
        int fd = ::open(pipe.c_str(), O_WRONLY);
        // Closing the only writer gives the stalled reader an end of file. The wait that follows
        // lets the call finish before the fixture it uses is torn down.
        if (fd >= 0) ::close(fd);
        opened.wait();
        FAIL() << "open_project_cmd waited on a pipe";
    }
    auto answer = opened.get();
    // The pipe must not fail the open either: the project opens and its binder can be listed.
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_TRUE(call("list_binder", json::object()).ok);
}
