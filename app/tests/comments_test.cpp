// The comment commands over a temporary project, through the dispatch.
#include <gtest/gtest.h>

#include "dispatch.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/command_api/states.hpp"

using namespace vantrel;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The tests find the comments file under this id plus .json, so a change here moves the expected
// path as well.
const std::string kNode = "01J9ZQ4V7C2D8K3M5N6P7R8S9T";

// Members are built top to bottom: root, file and the application all take their paths from dir,
// so dir has to stay first. The application data and the project are sibling folders, which lets
// the checks for a missing .vantrel look at the project alone.
struct CommentCommandsTest : ::testing::Test {
    test_support::TempDir dir;
    fs::path root = dir.path() / "Novel";
    fs::path file = root / ".vantrel" / "comments" / (kNode + ".json");
    std::unique_ptr<app::Application> application = app::make_application(dir.path() / "data");
    std::shared_ptr<command_api::CollectingSink> sink = std::make_shared<command_api::CollectingSink>();

    CommentCommandsTest() {
        fs::create_directories(root);
        // The project is opened by setting the state directly. The lock is a temporary that ends
        // with this statement; held any longer, it would still be taken when a command asks for
        // the same state.
        command_api::lock_state(application->context->states.snapshot.inner)->project_root = root;
        application->context->events.add_sink(sink);
    }
    app::Answer call(const std::string& name, json args) {
        return application->dispatcher->call(name, std::move(args));
    }
    // Text, author and time are fixed so that the first test can spell out the whole answer as one
    // string.
    app::Answer create(const std::string& id, const std::string& quote = "q", const std::string& node = kNode) {
        return call("create_comment_cmd", {{"nodeUlid", node}, {"commentId", id}, {"quote", quote}, {"text", "Opening"},
                                           {"author", "Ana"}, {"at", "2024-05-01T10:00:00Z"}});
    }
};

}  // namespace

// Follows one comment through its life; each step relies on what the step before it stored.
TEST_F(CommentCommandsTest, CreateAnswerResolveAndDelete) {
    auto created = create("c1", "a quoted passage");
    ASSERT_TRUE(created.ok) << created.value.dump();
    // Comparing the dumped text also fixes the key order and the answer's node_ulid spelling,
    // which differs from the nodeUlid argument.
    EXPECT_EQ(created.value.dump(),
              R"({"id":"c1","node_ulid":"01J9ZQ4V7C2D8K3M5N6P7R8S9T","quote":"a quoted passage","resolved":false,)"
              R"("orphaned":false,"thread":[{"author":"Ana","text":"Opening","at":"2024-05-01T10:00:00Z"}]})");
    EXPECT_TRUE(fs::exists(file));

    auto reply = call("add_comment_reply_cmd",
                      {{"nodeUlid", kNode}, {"commentId", "c1"}, {"text", "Agreed"}, {"author", "Ben"}, {"at", ""}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value["thread"].size(), 2u);
    EXPECT_EQ(reply.value["thread"][1]["at"], "");

    auto resolved = call("resolve_comment_cmd", {{"nodeUlid", kNode}, {"commentId", "c1"}, {"resolved", true}});
    ASSERT_TRUE(resolved.ok);
    EXPECT_EQ(resolved.value["resolved"], true);
    auto orphaned = call("set_comment_orphaned_cmd", {{"nodeUlid", kNode}, {"commentId", "c1"}, {"orphaned", true}});
    ASSERT_TRUE(orphaned.ok);
    // This command answers null instead of the changed comment, so the new flag is read back
    // through the list below.
    EXPECT_TRUE(orphaned.value.is_null());

    auto list = call("list_comments_cmd", {{"nodeUlid", kNode}});
    ASSERT_TRUE(list.ok);
    ASSERT_EQ(list.value.size(), 1u);
    EXPECT_EQ(list.value[0]["orphaned"], true);
    EXPECT_EQ(list.value[0]["resolved"], true);

    auto deleted = call("delete_comment_cmd", {{"nodeUlid", kNode}, {"commentId", "c1"}});
    ASSERT_TRUE(deleted.ok);
    EXPECT_TRUE(deleted.value.is_null());
    // Deleting the last comment removes the file itself, and listing a node with no file gives an
    // empty array, not an error.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(call("list_comments_cmd", {{"nodeUlid", kNode}}).value.dump(), "[]");
    // Comments announce nothing.
    EXPECT_TRUE(sink->snapshot().empty());
}

TEST_F(CommentCommandsTest, UnknownCommentIsNotFound) {
    // Each row holds the arguments particular to its command. The pair is copied out of the list,
    // so the loop can add the two shared ids to it.
    for (auto [name, args] : std::vector<std::pair<std::string, json>>{
             {"add_comment_reply_cmd", {{"text", "t"}, {"author", "a"}, {"at", "x"}}},
             {"resolve_comment_cmd", {{"resolved", true}}},
             {"set_comment_orphaned_cmd", {{"orphaned", false}}},
             {"delete_comment_cmd", json::object()},
         }) {
        args["nodeUlid"] = kNode;
        args["commentId"] = "missing";
        auto a = call(name, args);
        ASSERT_FALSE(a.ok) << name;
        EXPECT_EQ(a.value.dump(), R"({"kind":"not_found","message":"Comment not found: missing"})") << name;
    }
    // A failed lookup must not leave an empty comments folder behind.
    EXPECT_FALSE(fs::exists(root / ".vantrel"));
}

TEST_F(CommentCommandsTest, NodeIdMustBeABareFileName) {
    fs::create_directories(root / "x");
    // The last case has no path separator and is still refused, so the rule is stricter than a ban
    // on slashes. Reading applies the same check as writing.
    for (const char* bad : {"../x", "", "a/b", "x.json"}) {
        auto a = create("c1", "q", bad);
        ASSERT_FALSE(a.ok) << bad;
        EXPECT_EQ(a.value["kind"], "invalid_input") << bad;
        auto l = call("list_comments_cmd", {{"nodeUlid", bad}});
        EXPECT_EQ(l.value["kind"], "invalid_input") << bad;
    }
    EXPECT_FALSE(fs::exists(root / ".vantrel"));
}

TEST_F(CommentCommandsTest, DamagedFileAnswersJsonErrorAndIsKept) {
    fs::create_directories(file.parent_path());
    // This is well-formed JSON, but the id is a number and the other fields are absent, so the
    // failure comes from reading the entry's shape.
    test_support::write_file(file, "{\"comments\": [{\"id\": 1}]}");
    // The braced list runs all three commands in order before the loop looks at the first answer,
    // so the file comparison at the end covers a create and a delete.
    for (auto a : {create("c2"), call("list_comments_cmd", {{"nodeUlid", kNode}}),
                   call("delete_comment_cmd", {{"nodeUlid", kNode}, {"commentId", "c2"}})}) {
        ASSERT_FALSE(a.ok);
        EXPECT_EQ(a.value["kind"], "io");
        EXPECT_TRUE(a.value["message"].get<std::string>().starts_with("JSON error: ")) << a.value.dump();
    }
    EXPECT_EQ(test_support::read_file(file), "{\"comments\": [{\"id\": 1}]}");
}

TEST_F(CommentCommandsTest, NoProjectOpenAndBadArguments) {
    command_api::lock_state(application->context->states.snapshot.inner)->project_root.reset();
    auto a = create("c1");
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.value.dump(), R"({"kind":"internal","message":"No project open"})");
    // The project is still closed, yet the argument error is what comes back: arguments are read
    // before the project is looked up. Such errors are plain strings, not kind and message
    // records.
    auto b = call("resolve_comment_cmd", {{"nodeUlid", kNode}, {"commentId", "c1"}, {"resolved", "yes"}});
    ASSERT_FALSE(b.ok);
    EXPECT_TRUE(b.value.get<std::string>().starts_with("invalid args `resolved` for command `resolve_comment_cmd`"))
        << b.value.dump();
}
