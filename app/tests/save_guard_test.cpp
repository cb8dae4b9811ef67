// Saves through the command surface that must never lose an edit or damage the project: racing
// saves of one document (two threads of one process, two processes on one project), a front
// matter the reader would refuse, and paths that name the project's own files.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "dispatch.hpp"
#include "driver_process.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/command_api/project_ops.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/project_manager/layout.hpp"
#include "vantrel/project_manager/settings.hpp"
#include "vantrel/util_io/util_io.hpp"

using namespace vantrel;
using nlohmann::json;
namespace fs = std::filesystem;
namespace dio = document_io;
using test_support::read_file;

namespace {

// The number is padded to two digits so that each id has the 26 characters of a ULID: 7 gives an
// id ending in "07". This holds for n from 0 to 99.
std::string guard_doc_id(int n) {
    std::string digits = std::to_string(n);
    if (digits.size() < 2) digits = "0" + digits;
    return "01J9ZQ4V7C2D8K3M5N6P7R8S" + digits;
}

// The command takes a single argument that is itself named "args", hence the inner object here.
// `expected` is the content hash of the text the edit was based on, and the command compares it
// with the file to notice a save made in between.
json save_args(const std::string& path, const std::string& id, const std::string& body, const std::string& expected,
               json extra = json::object()) {
    return {{"args",
             {{"path", path},
              {"meta", {{"id", id}, {"title", "Chapter"}, {"extra", std::move(extra)}}},
              {"body", body},
              {"expected_hash", expected}}}};
}

// Writes a project of `count` documents "cNN.md" straight to disk, as another machine would leave it.
void make_guard_project(const fs::path& root, int count) {
    // Each id is written twice, into the front matter of the file and into the layout node, and
    // the two must agree. File names are not padded: document 7 is "c7.md" while its id ends in
    // "07".
    fs::create_directories(root);
    test_support::write_file(root / ".vantrel-id-RACES", "");
    project_manager::ProjectLayout layout = project_manager::default_project_layout();
    for (int i = 0; i < count; ++i) {
        dio::DocumentMeta m;
        m.id = guard_doc_id(i);
        m.title = "Chapter";
        const std::string name = "c" + std::to_string(i) + ".md";
        test_support::write_file(root / name, dio::render_front_matter(m, "Base.\n"));
        layout.nodes.push_back(
            project_manager::ProjectNode{m.id, project_manager::NodeKind::Document, name, {}, std::nullopt});
    }
    // Saved only after the loop, once the layout holds a node for each document.
    project_manager::save_project_layout(root, layout);
    project_manager::save_settings(root, project_manager::new_project_settings("Races"));
}

// Opens a project of one document, c0.md, in an application of its own for each test. Members are
// built in the order they stand, so `root` and `application` can use `dir`, and the folder is the
// last to go. The constructor reports a failed opening with EXPECT, since ASSERT cannot be used in
// a constructor.
struct SaveGuard : ::testing::Test {
    test_support::TempDir dir;
    fs::path root = dir.path() / "Races.vantrel";
    std::unique_ptr<app::Application> application = app::make_application(dir.path() / "data");

    SaveGuard() {
        make_guard_project(root, 1);
        auto opened = call("open_project_cmd", {{"path", root.string()}});
        EXPECT_TRUE(opened.ok) << opened.value.dump();
    }
    // Runs before the members are destroyed, so the watcher stops while the context and the
    // watched folder still exist.
    ~SaveGuard() override { command_api::stop_project_watcher(*application->context); }
    app::Answer call(const std::string& name, json args) { return application->dispatcher->call(name, std::move(args)); }
};

}  // namespace

// Both saves carry the hash of the text as it was before either wrote. Whichever is second must
// then find another hash on disk and be refused, whatever the order the threads run in.
TEST_F(SaveGuard, TwoSavesWithOneExpectedHashInOneProcessKeepExactlyOneEdit) {
    for (int round = 0; round < 100; ++round) {
        // Read anew in each round, since the winner of the last round changed the file.
        const std::string expected = util_io::content_hash(read_file(root / "c0.md"));
        std::atomic<int> ready{0};
        auto save = [&](const std::string& body) {
            // Each thread counts itself in and spins until the other has done so too, so that the
            // time taken to start a thread gives neither save a lead.
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
            return call("write_document_cmd", save_args("c0.md", guard_doc_id(0), body, expected));
        };
        const std::string body_a = "A" + std::to_string(round) + "\n", body_b = "B" + std::to_string(round) + "\n";
        // std::launch::async is needed: a deferred first task would run inside a.get() and spin
        // forever, as the second would not have begun.
        auto a = std::async(std::launch::async, save, body_a);
        auto b = std::async(std::launch::async, save, body_b);
        app::Answer ra = a.get(), rb = b.get();
        // Differing `ok` values mean exactly one success; two successes would be a lost edit, two
        // refusals a save that nobody won.
        ASSERT_NE(ra.ok, rb.ok) << "round " << round << ": " << ra.value.dump() << " / " << rb.value.dump();
        const app::Answer& lost = ra.ok ? rb : ra;
        EXPECT_EQ(lost.value["kind"], "conflict") << lost.value.dump();
        // The text on disk must belong to the save that was told it succeeded.
        EXPECT_EQ(dio::read_document(root / "c0.md").body, ra.ok ? body_a : body_b);
    }
}

TEST_F(SaveGuard, AFrontMatterTheReaderWouldRefuseIsRefusedAndNothingIsWritten) {
    const std::string before = read_file(root / "c0.md");
    json deep = "leaf";
    // Each pass wraps the value in one more array, so "leaf" ends up 128 arrays deep.
    for (int i = 0; i < 128; ++i) deep = json::array({deep});
    auto r = call("write_document_cmd", save_args("c0.md", guard_doc_id(0), "Changed.\n", "", {{"outline", deep}}));
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value["kind"], "invalid_input") << r.value.dump();
    // The request also changed the body, so an unchanged file shows that not even that part was
    // written.
    EXPECT_EQ(read_file(root / "c0.md"), before);
    EXPECT_TRUE(call("read_document_cmd", {{"path", "c0.md"}}).ok);
}

TEST_F(SaveGuard, ThePathsOfTheProjectsOwnFilesAreNoDocuments) {
    const std::string layout = read_file(root / "project.json"), settings = read_file(root / "settings.json");
    // Among these are another spelling of a root file ("./project.json") and a name with the
    // document ending inside .vantrel, so neither a plain comparison of names nor a look at the
    // ending would refuse them all.
    for (const char* path : {"project.json", "settings.json", "./project.json", ".vantrel/index.sqlite", ".vantrel/notes.md",
                             ".vantrel-id-ABC"}) {
        auto r = call("write_document_cmd", save_args(path, guard_doc_id(0), "Overwritten.\n", ""));
        ASSERT_FALSE(r.ok) << path;
        EXPECT_EQ(r.value["kind"], "invalid_input") << path << ": " << r.value.dump();
    }
    EXPECT_EQ(read_file(root / "project.json"), layout);
    EXPECT_EQ(read_file(root / "settings.json"), settings);
    // This file did not exist before, so the check is for its absence and not for unchanged text.
    EXPECT_FALSE(fs::exists(root / ".vantrel" / "notes.md"));
    // A document may still carry such a name inside a folder of its own.
    fs::create_directories(root / "Notes");
    EXPECT_TRUE(call("write_document_cmd", save_args("Notes/project.json", guard_doc_id(0), "Fine.\n", "")).ok);
}

TEST(SaveGuardProcesses, TwoApplicationProcessesSavingOneProjectKeepExactlyOneEditPerDocument) {
    ASSERT_TRUE(fs::exists(test_support::invoke_path())) << test_support::invoke_path() << " is not built";
    test_support::TempDir dir{"vantrel-races"};
    const fs::path root = dir.path() / "Races.vantrel";
    constexpr int kDocs = 60;
    make_guard_project(root, kDocs);
    std::vector<std::string> base(kDocs);
    // Hashes are taken before either process starts, so both send the same expected hash for a
    // document and only one can match at the time of its save.
    for (int i = 0; i < kDocs; ++i) base[i] = util_io::content_hash(read_file(root / ("c" + std::to_string(i) + ".md")));

    auto requests = [&](const std::string& who) {
        // The pause after opening gives the other process time to open the project too, so that
        // the two runs of saves overlap.
        std::vector<json> r{{{"cmd", "open_project_cmd"}, {"args", {{"path", root.string()}}}}, {{"sleep_ms", 300}}};
        for (int i = 0; i < kDocs; ++i)
            r.push_back({{"cmd", "write_document_cmd"},
                         {"args", save_args("c" + std::to_string(i) + ".md", guard_doc_id(i), who + "\n", base[i])}});
        return r;
    };
    // Both processes share the application data folder, as two windows of one user would.
    test_support::DriverProcess a(dir.path() / "data", dir.path(), "a", requests("A"));
    test_support::DriverProcess b(dir.path() / "data", dir.path(), "b", requests("B"));
    ASSERT_TRUE(a.started() && b.started());
    // Both processes are started before the first wait; waiting for one before starting the other
    // would leave no race.
    std::vector<json> ra = a.wait(), rb = b.wait();
    // One answer comes back for each request, the pause included: 60 saves and 2 requests before
    // them make 62.
    ASSERT_EQ(ra.size(), kDocs + 2u);
    ASSERT_EQ(rb.size(), kDocs + 2u);
    ASSERT_TRUE(ra[0].contains("ok")) << ra[0].dump();
    ASSERT_TRUE(rb[0].contains("ok")) << rb[0].dump();
    for (int i = 0; i < kDocs; ++i) {
        // Answers 0 and 1 belong to the opening and the pause, so document i is answered at i + 2.
        const json& x = ra[i + 2];
        const json& y = rb[i + 2];
        // The winner is settled for each document separately; one process may win some and lose
        // others.
        ASSERT_NE(x.contains("ok"), y.contains("ok")) << "document " << i << ": " << x.dump() << " / " << y.dump();
        const json& lost = x.contains("ok") ? y : x;
        EXPECT_EQ(lost["err"]["kind"], "conflict") << lost.dump();
        EXPECT_EQ(dio::read_document(root / ("c" + std::to_string(i) + ".md")).body, x.contains("ok") ? "A\n" : "B\n")
            << "document " << i;
    }
}
