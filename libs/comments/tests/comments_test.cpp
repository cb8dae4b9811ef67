/*
 * Checks the comment file format and the operations on it by working on real files in a temporary
 * project folder. Some tests put raw bytes in place and load them, others run the operations and
 * compare the bytes or the list that result. error_kind turns an expected throw into a value to
 * compare. The later tests cover failures and threads: a failed load or write must leave the old
 * bytes as they were, and overlapping changes must all survive.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "temp_dir.hpp"
#include "vantrel/comments/ops.hpp"
#include "vantrel/comments/store.hpp"

using namespace vantrel::comments;
using vantrel::test_support::TempDir;
namespace fs = std::filesystem;

namespace {

const std::string kNode = "01J9ZQ4V7C2D8K3M5N6P7R8S9T";

// Binary mode keeps the bytes exact for comparison. A missing file gives an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
// Makes the folders itself, because its callers write before any save has created them. The stream
// closes on return, so the bytes are on disk for the next call.
void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

// Runs f and answers the kind of the CommentError it throws, with the message in text when asked.
// Other exceptions pass through and fail the test. When nothing is thrown the failure is recorded,
// and NotFound is only there to have something to return.
CommentError::Kind error_kind(const std::function<void()>& f, std::string* text = nullptr) {
    try {
        f();
    } catch (const CommentError& e) {
        if (text) *text = e.what();
        return e.kind();
    }
    ADD_FAILURE() << "no error";
    return CommentError::Kind::NotFound;
}

// The members initialize in order: root needs dir, and file needs root.
struct CommentsTest : ::testing::Test {
    TempDir dir;
    fs::path root = dir.path();
    fs::path file = comments_path(root, kNode);
};

}  // namespace

TEST_F(CommentsTest, WritesTheExactFileBytes) {
    // The first comment brings a quote mark, a line feed, a tab and a non-ASCII letter; the second
    // an empty quote and an empty thread, which prints as [].
    Comment a{"c1", kNode, "She said \"no\"", false, true, {{"Ana", "Wörds\nacross\tlines", "2024-05-01T10:00:00Z"}}};
    Comment b{"c2", kNode, "", true, false, {}};
    save_comments(root, kNode, {a, b});
    EXPECT_EQ(slurp(file),
              "{\n"
              "  \"comments\": [\n"
              "    {\n"
              "      \"id\": \"c1\",\n"
              "      \"node_ulid\": \"01J9ZQ4V7C2D8K3M5N6P7R8S9T\",\n"
              "      \"quote\": \"She said \\\"no\\\"\",\n"
              "      \"resolved\": false,\n"
              "      \"orphaned\": true,\n"
              "      \"thread\": [\n"
              "        {\n"
              "          \"author\": \"Ana\",\n"
              "          \"text\": \"Wörds\\nacross\\tlines\",\n"
              "          \"at\": \"2024-05-01T10:00:00Z\"\n"
              "        }\n"
              "      ]\n"
              "    },\n"
              "    {\n"
              "      \"id\": \"c2\",\n"
              "      \"node_ulid\": \"01J9ZQ4V7C2D8K3M5N6P7R8S9T\",\n"
              "      \"quote\": \"\",\n"
              "      \"resolved\": true,\n"
              "      \"orphaned\": false,\n"
              "      \"thread\": []\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(load_comments(root, kNode).comments, (std::vector<Comment>{a, b}));
}

TEST_F(CommentsTest, MissingFileLoadsEmptyAndCreatesNothing) {
    EXPECT_TRUE(load_comments(root, kNode).comments.empty());
    EXPECT_TRUE(list_comments(root, kNode).empty());
    EXPECT_FALSE(fs::exists(root / ".vantrel"));
}

TEST_F(CommentsTest, EmptyListRemovesTheFileAndKeepsTheFolder) {
    save_comments(root, kNode, {Comment{"c1", kNode, "q", false, false, {}}});
    ASSERT_TRUE(fs::exists(file));
    save_comments(root, kNode, {});
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::is_directory(file.parent_path()));
    EXPECT_NO_THROW(save_comments(root, kNode, {}));  // nothing to remove
}

TEST_F(CommentsTest, StrictReadingRules) {
    const std::string entry = R"({"author":"a","text":"t","at":"x"})";
    const std::string comment =
        R"({"id":"c","node_ulid":"n","quote":"q","resolved":false,"orphaned":false,"thread":[)" + entry + "]}";
    // An empty message_part is found in any text, so such cases check only the kind and the
    // prefix. comments is the number of records expected from a case that loads.
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
        std::string message_part;  // for failures
        std::size_t comments = 0;
    };
    // In the array forms case the nesting is, from the outside, the store's one value, the list of
    // comments, a comment's six values, the thread and an entry's three values. The wrong length
    // case gives a comment only five.
    for (const Case& c : std::vector<Case>{
             {"object form", R"({"comments":[)" + comment + "]}", true, "", 1},
             {"array forms", R"([[["c","n","q",true,false,[["a","t","x"]]]]])", true, "", 1},
             {"white space around", " \r\n\t{\"comments\":[]}\n\n ", true, "", 0},
             {"unknown keys at every level",
              R"({"v":1,"comments":[{"id":"c","node_ulid":"n","quote":"q","resolved":false,"orphaned":false,"x":[1],"thread":[{"author":"a","text":"t","at":"x","mood":"ok"}]}]})",
              true, "", 1},
             {"duplicate ids kept", R"({"comments":[)" + comment + "," + comment + "]}", true, "", 2},
             {"missing field named",
              R"({"comments":[{"id":"c","node_ulid":"n","quote":"q","resolved":false,"thread":[]}]})", false,
              "missing field `orphaned`"},
             {"first missing field in field order", R"({"comments":[{"thread":[],"id":"c"}]})", false,
              "missing field `node_ulid`"},
             {"duplicate key", R"({"comments":[],"comments":[]})", false, "comments"},
             {"null record", R"({"comments":[null]})", false, "struct Comment"},
             {"root not a record", R"("text")", false, "struct CommentStore"},
             {"entry not a record", R"({"comments":[{"id":"c","node_ulid":"n","quote":"q","resolved":false,"orphaned":false,"thread":[7]}]})",
              false, "struct ThreadEntry"},
             {"wrong field type", R"({"comments":[{"id":"c","node_ulid":"n","quote":"q","resolved":"no","orphaned":false,"thread":[]}]})",
              false, "boolean"},
             {"array form of wrong length", R"([[["c","n","q",true,false]]])", false, "6 elements"},
             {"trailing garbage", R"({"comments":[]} x)", false, ""},
             {"empty file", "", false, ""},
             {"byte-order mark", "\xEF\xBB\xBF{\"comments\":[]}", false, ""},
         }) {
        put(file, c.bytes);
        if (c.ok) {
            CommentStore s;
            ASSERT_NO_THROW(s = load_comments(root, kNode)) << c.name;
            EXPECT_EQ(s.comments.size(), c.comments) << c.name;
        } else {
            std::string text;
            EXPECT_EQ(error_kind([&] { load_comments(root, kNode); }, &text), CommentError::Kind::Json) << c.name;
            EXPECT_TRUE(text.starts_with("JSON error: ")) << c.name << ": " << text;
            EXPECT_NE(text.find(c.message_part), std::string::npos) << c.name << ": " << text;
        }
    }
}

TEST_F(CommentsTest, UnknownKeysAreGoneAfterTheNextSave) {
    put(file, R"({"comments":[{"id":"c","node_ulid":"n","quote":"q","resolved":false,"orphaned":false,"thread":[{"author":"a","text":"t","at":"x","mood":"ok"}]}]})");
    // The reader skips unknown keys and the structs have no place for them, so a load and save
    // drops mood even though only resolved was changed.
    set_resolved(root, kNode, "c", true);
    EXPECT_EQ(slurp(file).find("mood"), std::string::npos);
}

TEST_F(CommentsTest, AFolderInPlaceOfTheFileIsAnIoError) {
    // The path exists as a folder, so the load goes past the missing-file case and fails on
    // reading.
    fs::create_directories(file);
    EXPECT_EQ(error_kind([&] { load_comments(root, kNode); }), CommentError::Kind::Io);
}

TEST_F(CommentsTest, OperationsChangeTheFirstMatchAndDeleteEveryMatch) {
    create_comment(root, kNode, "dup", "first", "one", "Ana", "t1");
    create_comment(root, kNode, "dup", "second", "two", "Ben", "t2");
    // Only the first dup gets the reply: its thread grows from 1 to 2 entries while the second
    // stays at 1.
    Comment replied = add_reply(root, kNode, "dup", "reply", "Cy", "t3");
    EXPECT_EQ(replied.quote, "first");
    EXPECT_EQ(replied.thread.size(), 2u);
    auto list = list_comments(root, kNode);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].thread.size(), 1u);

    EXPECT_TRUE(set_resolved(root, kNode, "dup", true).resolved);
    EXPECT_FALSE(set_resolved(root, kNode, "dup", false).resolved);
    set_orphaned(root, kNode, "dup", true);
    EXPECT_TRUE(list_comments(root, kNode)[0].orphaned);
    EXPECT_FALSE(list_comments(root, kNode)[1].orphaned);

    delete_comment(root, kNode, "dup");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(list_comments(root, kNode).empty());
}

TEST_F(CommentsTest, UnknownIdIsNotFoundAndWritesNothing) {
    // The document has no file, so each operation loads an empty list and finds no match. The
    // error comes before the save, which is the step that would create the folder.
    for (auto op : std::vector<std::function<void()>>{
             [&] { add_reply(root, kNode, "nope", "t", "a", "x"); },
             [&] { set_resolved(root, kNode, "nope", true); },
             [&] { set_orphaned(root, kNode, "nope", true); },
             [&] { delete_comment(root, kNode, "nope"); },
         }) {
        std::string text;
        EXPECT_EQ(error_kind(op, &text), CommentError::Kind::NotFound);
        EXPECT_EQ(text, "Comment not found: nope");
    }
    EXPECT_FALSE(fs::exists(root / ".vantrel"));
}

TEST_F(CommentsTest, DamagedFileIsNeverOverwritten) {
    // A cut-off array does not parse. The load throws, so neither operation reaches its save.
    put(file, "{\"comments\": [");
    EXPECT_EQ(error_kind([&] { create_comment(root, kNode, "c", "q", "t", "a", "x"); }), CommentError::Kind::Json);
    EXPECT_EQ(error_kind([&] { delete_comment(root, kNode, "c"); }), CommentError::Kind::Json);
    EXPECT_EQ(slurp(file), "{\"comments\": [");
}

TEST_F(CommentsTest, AFailedWriteLeavesTheOldThreadWhole) {
    create_comment(root, kNode, "c1", "kept", "original entry", "Ana", "t1");
    const std::string before = slurp(file);
    // A file-size limit makes the write of the longer file fail part-way.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit returns an error instead of ending the process.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Only the soft limit is lowered, so it can be raised again afterwards. The reply adds 500
    // characters, far over the 20 spare bytes.
    small.rlim_cur = before.size() + 20;
    ::setrlimit(RLIMIT_FSIZE, &small);
    std::string text;
    auto kind = error_kind([&] { add_reply(root, kNode, "c1", std::string(500, 'x'), "Ben", "t2"); }, &text);
    ::setrlimit(RLIMIT_FSIZE, &old);
    // The limit and the signal setting hold for the whole process, so both are put back before the
    // checks.
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(kind, CommentError::Kind::Io);
    EXPECT_TRUE(text.starts_with("I/O error: ")) << text;
    EXPECT_EQ(slurp(file), before);
    EXPECT_EQ(list_comments(root, kNode).at(0).thread.size(), 1u);
}

TEST_F(CommentsTest, OverlappingChangesAreAllKept) {
    // Created before the threads start, so it stays at index 0 and every reply finds it.
    create_comment(root, kNode, "root", "q", "opening", "Ana", "t0");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                create_comment(root, kNode, fmt::format("c{}-{}", t, i), "q", "t", "a", "x");
                add_reply(root, kNode, "root", fmt::format("r{}-{}", t, i), "b", "y");
            }
        });
    }
    for (auto& th : threads) th.join();
    auto list = list_comments(root, kNode);
    // 1 + 4 * 5 = 21: the root comment and five from each of four threads. The root thread has the
    // same count, its opening entry and 20 replies.
    EXPECT_EQ(list.size(), 21u);
    EXPECT_EQ(list.at(0).thread.size(), 21u);
}

TEST(CommentNames, BareFileNames) {
    for (const char* ok : {"01J9ZQ4V7C2D8K3M5N6P7R8S9T", "a", "a-b_C9"}) EXPECT_TRUE(is_bare_file_name(ok)) << ok;
    // The letter ä is stored with bytes outside the ASCII ranges, so it is refused although it is
    // a letter.
    for (const char* bad : {"", "../x", "a/b", "a.b", "a b", "ä", "a\\b"}) EXPECT_FALSE(is_bare_file_name(bad)) << bad;
}
