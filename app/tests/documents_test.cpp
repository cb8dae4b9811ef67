/*
 * Runs the document read and save commands through the dispatcher of a real application built over
 * a temporary directory. The fixture sets the project root straight into the shared snapshot
 * state, and a collecting sink gathers the application's events until a test takes them. A typical
 * test saves or plants a file, checks the command's answer, then compares the bytes on disk, the
 * events and, in one test, the index rows. The last part checks durability with two processes: the
 * test binary starts itself as a child that saves in a loop, kills it at varying moments and reads
 * the documents back through its own application.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "dispatch.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"
#include "vantrel/command_api/hash_registry_state.hpp"
#include "vantrel/command_api/search_state.hpp"
#include "vantrel/db_index/derived_facts.hpp"
#include "vantrel/db_index/index_db.hpp"
#include "vantrel/db_index/node_registry.hpp"
#include "vantrel/fs_watcher/own_write_registry.hpp"
#include "vantrel/util_io/util_io.hpp"

// POSIX leaves it to the program to declare this. The kill test copies it to build the child's
// environment.
extern char** environ;

using namespace vantrel;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Binary mode keeps CR and non-UTF-8 bytes as they are, which the byte comparisons and hashes
// below need. A file that cannot be opened gives an empty string.
std::string slurp_document(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
// Writes behind the commands' back, so nothing is hashed, announced or indexed. Existing content
// is replaced, and the stream closes on return, so a command may read the file straight away.
void put_doc_file(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

const std::string kDocId = "01J9ZQ4V7C2D8K3M5N6P7R8S9T";

// The save command takes one parameter named `args`, so the fields sit one level down; the read
// command takes `path` at the top level. An empty `expected` asks for no conflict check.
json save_args(const std::string& path, json meta, const std::string& body, const std::string& expected) {
    return {{"args", {{"path", path}, {"meta", std::move(meta)}, {"body", body}, {"expected_hash", expected}}}};
}

json basic_meta(const std::string& title = "One") { return {{"id", kDocId}, {"title", title}}; }

// Member order matters: `dir` comes first because `root` and `application` are built from its
// path, and it is destroyed last, after the application that uses it. The application's data
// folder lies beside the project, not in it.
struct DocumentsTest : ::testing::Test {
    test_support::TempDir dir;
    std::filesystem::path root = dir.path() / "project";
    std::unique_ptr<app::Application> application = app::make_application(dir.path() / "data");
    std::shared_ptr<command_api::CollectingSink> sink = std::make_shared<command_api::CollectingSink>();

    DocumentsTest() {
        std::filesystem::create_directories(root / "Chapters");
        open_project(root);
        application->context->events.add_sink(sink);
    }
    // Passing nullopt puts the application in the state of having no project open. The guard is
    // released on return, before a test calls a command.
    void open_project(std::optional<std::filesystem::path> r) {
        auto guard = command_api::lock_state(application->context->states.snapshot.inner);
        guard->project_root = std::move(r);
    }
    app::Answer call(const std::string& name, json args) { return application->dispatcher->call(name, std::move(args)); }
    // On success the answer's value is the new content hash, which the next save can pass as
    // `expected`; on failure it is an error record or, for malformed arguments, a plain string.
    app::Answer save(const std::string& path, json meta, const std::string& body, const std::string& expected) {
        return call("write_document_cmd", save_args(path, std::move(meta), body, expected));
    }
    app::Answer read(const std::string& path) { return call("read_document_cmd", {{"path", path}}); }
};

// Exactly 64 lowercase hex digits; uppercase letters or a prefix fail.
bool is_hash(const ordered_json& v) {
    if (!v.is_string()) return false;
    std::string s = v.get<std::string>();
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

TEST_F(DocumentsTest, SaveWritesTheFileAndSendsBothEventsInOrder) {
    // Each field tests a different rule: quotes in the title are escaped, the null synopsis writes
    // no line, the keys in `extra` follow the known fields, and the caller's `rev` must not reach
    // the file.
    json meta = {{"id", kDocId},          {"title", "The \"Red\" Door"}, {"status", "final"}, {"keywords", {"door"}},
                 {"target", 500},      {"extra", {{"tags", {"one"}}}}, {"synopsis", nullptr}, {"rev", {{"X", 9}}}};
    auto a = save("Chapters/One.md", meta, "Chapter text", "");
    ASSERT_TRUE(a.ok) << a.value.dump();
    ASSERT_TRUE(is_hash(a.value)) << a.value.dump();
    std::string file = slurp_document(root / "Chapters" / "One.md");
    // The hash covers the whole file, front matter included, not just the body that was sent.
    EXPECT_EQ(a.value, util_io::content_hash(file));
    // The key inside `rev` is not known in advance, so the line is cut out of the file and put
    // back into the expected text. If there is no such line, substr throws and the test fails.
    std::string rev_line = file.substr(file.find("rev: {"), file.find('\n', file.find("rev: {")) - file.find("rev: {"));
    // The body was sent without a final newline and gains one; a blank line separates it from the
    // front matter.
    EXPECT_EQ(file, "---\nid: " + kDocId + "\n" + rev_line + "\ntitle: \"The \\\"Red\\\" Door\"\nstatus: final\nkeywords:\n"
                    "  - \"door\"\ntarget: 500\ntags: \n  - one\n---\n\nChapter text\n");
    // Checks the shape by length: an eight-character key and a one-digit count make 18 characters.
    // The caller's own value written out, `rev: {X: 9}`, would be 11.
    EXPECT_EQ(rev_line.size(), std::string("rev: {XXXXXXXX: 1}").size());

    auto events = sink->take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "autosave_done");
    EXPECT_EQ(events[0].payload, a.value);
    EXPECT_EQ(events[1].name, "document-changed");
    // Comparing dumped text rather than values also fixes the order of the keys.
    EXPECT_EQ(events[1].payload.dump(), ordered_json({{"path", "Chapters/One.md"}, {"new_hash", a.value}}).dump());

    auto r = read("Chapters/One.md");
    ASSERT_TRUE(r.ok) << r.value.dump();
    // Known fields without a value come back as null instead of being left out, the id is called
    // `ulid`, and `rev` is not part of the answer.
    EXPECT_EQ(r.value.dump(),
              ordered_json({{"ulid", kDocId},
                            {"title", "The \"Red\" Door"},
                            {"synopsis", nullptr},
                            {"language", nullptr},
                            {"label", nullptr},
                            {"status", "final"},
                            {"notes", nullptr},
                            {"keywords", {"door"}},
                            {"target", 500},
                            {"deadline", nullptr},
                            {"extra", {{"tags", {"one"}}}},
                            {"body", "Chapter text\n"},
                            {"content_hash", a.value}})
                  .dump());
    EXPECT_TRUE(sink->take().empty());  // reading sends nothing
}

TEST_F(DocumentsTest, IdenticalSaveKeepsTheFileAndStillAnnounces) {
    auto first = save("a.md", basic_meta(), "Body\n", "");
    ASSERT_TRUE(first.ok);
    // A save that replaced the file by renaming a new one over it would change the inode number,
    // so equal numbers before and after show the same file is still in place.
    struct stat before{};
    ::stat((root / "a.md").c_str(), &before);
    // Drops the first save's two events, so the count at the end belongs to the second save alone.
    sink->take();
    auto again = save("a.md", basic_meta(), "Body\n", first.value.get<std::string>());
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.value, first.value);
    struct stat after{};
    ::stat((root / "a.md").c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(sink->take().size(), 2u);
}

TEST_F(DocumentsTest, StaleHashAnswersTheConflictRecordAndWritesNothing) {
    auto first = save("a.md", basic_meta(), "Body\n", "");
    ASSERT_TRUE(first.ok);
    std::string h = first.value.get<std::string>();
    // Changes the file without the command, so its bytes no longer hash to `h`.
    put_doc_file(root / "a.md", slurp_document(root / "a.md") + "changed elsewhere\n");
    std::string on_disk = slurp_document(root / "a.md");
    sink->take();
    auto a = save("a.md", basic_meta("Two"), "Mine\n", h);
    ASSERT_FALSE(a.ok);
    // `actual` is the hash of what is on disk now and `expected` is the one the caller sent, so
    // the two sides can be told apart.
    EXPECT_EQ(a.value.dump(), ordered_json({{"kind", "conflict"},
                                            {"message", "Document was modified externally since last read"},
                                            {"details", {{"actual", util_io::content_hash(on_disk)}, {"expected", h}}}})
                                  .dump());
    EXPECT_EQ(slurp_document(root / "a.md"), on_disk);
    EXPECT_TRUE(sink->take().empty());
    // An empty expected hash turns the check off.
    EXPECT_TRUE(save("a.md", basic_meta("Two"), "Mine\n", "").ok);
}

TEST_F(DocumentsTest, ArgumentErrorsAreThePlainInvalidArgsText) {
    // Arguments that cannot be parsed answer a bare string, unlike the kind and message record of
    // other failures. Only this prefix is compared, because the rest differs from case to case.
    const std::string prefix = "invalid args `args` for command `write_document_cmd`: ";
    // Unwrapped from `args`, so the variants below can change its fields before wrapping it again.
    json good = save_args("a.md", basic_meta(), "b", "")["args"];
    // Works on a fresh copy each time, so each case differs from the good arguments in one
    // metadata key only.
    auto with_meta = [&](const char* k, json v) {
        json a = good;
        a["meta"][k] = std::move(v);
        return json{{"args", a}};
    };
    json no_hash = good;
    no_hash.erase("expected_hash");
    json no_title = good;
    no_title["meta"].erase("title");
    // Null is refused for `keywords` and `extra`, though `target` accepts it below. `target` must
    // be a non-negative JSON integer: 500.0 is refused although its value is whole. The last two
    // cases have `args` of the wrong type and no `args` at all.
    const std::vector<json> bad = {
        {{"args", no_hash}}, {{"args", no_title}},          with_meta("keywords", nullptr), with_meta("extra", nullptr),
        with_meta("target", 1.5), with_meta("target", -1), with_meta("target", 500.0),   {{"args", "text"}},
        json::object(),
    };
    for (const auto& args : bad) {
        auto a = call("write_document_cmd", args);
        ASSERT_FALSE(a.ok) << args.dump();
        ASSERT_TRUE(a.value.is_string()) << a.value.dump();
        // rfind with position 0 can match only at the start, so this is a starts-with test.
        EXPECT_EQ(a.value.get<std::string>().rfind(prefix, 0), 0u) << a.value.dump();
    }
    // None of the refused calls may have created the file; the first accepted save below does
    // that.
    EXPECT_FALSE(std::filesystem::exists(root / "a.md"));
    // Unknown keys are ignored, and so is a "rev" in the metadata.
    json extra_keys = good;
    extra_keys["foo"] = 1;
    EXPECT_TRUE(call("write_document_cmd", {{"args", extra_keys}}).ok);
    // The file exists by now, but the expected hash is empty, so this is no conflict.
    EXPECT_TRUE(call("write_document_cmd", with_meta("target", nullptr)).ok);

    auto r = call("read_document_cmd", json::object());
    ASSERT_FALSE(r.ok);
    // Here the text names `path` itself, because the read command takes its key directly and not
    // inside `args`.
    EXPECT_EQ(r.value, "invalid args `path` for command `read_document_cmd`: command read_document_cmd missing required key path");
}

TEST_F(DocumentsTest, PathsOutsideTheProjectAreRefused) {
    std::filesystem::create_directories(dir.path() / "outside");
    put_doc_file(dir.path() / "outside" / "secret.md", "---\ntitle: secret\n---\n");
    // A path through this link looks as if it stays in the project and leaves it only once the
    // link is followed.
    std::filesystem::create_symlink(dir.path() / "outside", root / "link");
    // Covers climbing out directly, climbing out through an existing folder, an absolute path, a
    // link to an existing file, a link to a file yet to be made, and the empty path.
    const std::vector<std::string> refused = {
        "../outside/secret.md", "Chapters/../../outside/new.md", (dir.path() / "outside" / "secret.md").string(),
        "link/secret.md",       "link/new.md",                   "",
    };
    for (const auto& p : refused) {
        // With an empty expected hash a conflict cannot be the reason for the refusal, so it has
        // to come from the path check.
        auto w = save(p, basic_meta(), "overwrite", "");
        ASSERT_FALSE(w.ok) << p;
        EXPECT_EQ(w.value["kind"], "invalid_input") << p << " " << w.value.dump();
        auto r = read(p);
        ASSERT_FALSE(r.ok) << p;
        EXPECT_EQ(r.value["kind"], "invalid_input") << p;
    }
    // The whole record: the path's complaint as the store words it, no details.
    EXPECT_EQ(read("../outside/secret.md").value.dump(),
              ordered_json({{"kind", "invalid_input"},
                            {"message", "Invalid path: ../outside/secret.md is not inside the project folder"}})
                  .dump());
    // The wording differs from the case above: this path lies inside the project as text and
    // leaves it through the link.
    EXPECT_EQ(save("link/new.md", basic_meta(), "x", "").value.dump(),
              ordered_json({{"kind", "invalid_input"},
                            {"message", "Invalid path: link/new.md leads outside the project folder"}})
                  .dump());
    EXPECT_EQ(slurp_document(dir.path() / "outside" / "secret.md"), "---\ntitle: secret\n---\n");
    // Both `new.md` paths in the list lead to this one place, through the parent folders and
    // through the link.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "outside" / "new.md"));
    EXPECT_TRUE(sink->take().empty());

    // An absolute path inside the project is fine; the event carries the project-relative path.
    auto ok = save((root / "Chapters" / "Abs.md").string(), basic_meta(), "x", "");
    ASSERT_TRUE(ok.ok);
    // The last event of a save is `document-changed`, the one that carries a path.
    EXPECT_EQ(sink->take().back().payload["path"], "Chapters/Abs.md");

    // Without a project there is no root to resolve a path against, so both commands must fail
    // before they touch a file.
    open_project(std::nullopt);
    for (const auto& a : {save("a.md", basic_meta(), "x", ""), read("a.md")}) {
        ASSERT_FALSE(a.ok);
        EXPECT_EQ(a.value.dump(), R"({"kind":"internal","message":"No project open"})");
    }
}

TEST_F(DocumentsTest, ReadErrorsAndFiles) {
    // A failure names the document, never only the system's text.
    auto missing = read("Chapters/nope.md");
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.value.dump(), R"({"kind":"io","message":"Could not read Chapters/nope.md: No such file or directory"})");

    // The reported offset counts bytes from the start of the file: 4 for the first line, 7 for
    // `title: ` and 3 for `caf` put the first bad byte at 14. The second one, in the body, is not
    // reported.
    put_doc_file(root / "Chapters" / "latin1.md", "---\ntitle: caf\xE9\n---\nna\xEFve\n");
    auto latin = read("Chapters/latin1.md");
    ASSERT_FALSE(latin.ok);
    EXPECT_EQ(latin.value.dump(),
              R"x({"kind":"io","message":"Could not read Chapters/latin1.md: it is not UTF-8 text (byte 0xE9 at offset 14)",)x"
              R"x("details":{"reason":"not_utf8","path":"Chapters/latin1.md","offset":14}})x");

    // The bytes are valid UTF-8 but the front matter does not parse, which is a different kind of
    // error from an unreadable file.
    put_doc_file(root / "broken.md", "---\ntitle: [unclosed\n---\n");
    auto broken = read("broken.md");
    ASSERT_FALSE(broken.ok);
    EXPECT_EQ(broken.value["kind"], "project_format");
    EXPECT_FALSE(broken.value.contains("details"));

    // A file without extra keys answers no "extra"; a hand-edited CR LF file is rewritten with LF.
    std::string crlf = "---\r\nid: " + kDocId + "\r\ntitle: \"One\"\r\n---\r\n\r\nBody\r\n";
    put_doc_file(root / "crlf.md", crlf);
    auto r = read("crlf.md");
    ASSERT_TRUE(r.ok);
    EXPECT_FALSE(r.value.contains("extra"));
    // The blank line after the front matter belongs to the format and not to the body, and CR LF
    // arrives as LF.
    EXPECT_EQ(r.value["body"], "Body\n");
    // The hash from the read stands for the CR LF bytes on disk, although the body came back with
    // LF. Otherwise this save would answer a conflict.
    auto w = save("crlf.md", basic_meta(), "Body\n", r.value["content_hash"].get<std::string>());
    ASSERT_TRUE(w.ok) << w.value.dump();
    EXPECT_EQ(slurp_document(root / "crlf.md").find('\r'), std::string::npos);
}

// A chapter with a byte that is not UTF-8 opens as Latin-1 or with the byte replaced: the text
// comes to the editor unsaved, the file stays as it was until the writer saves, and a copy of it
// is kept beside it for good.
TEST_F(DocumentsTest, AChapterThatIsNotUtf8OpensReencodedAndKeepsItsBytes) {
    // One bad byte is in the front matter and one in the body, since both parts have to be
    // converted.
    const std::string bytes = "---\nid: " + kDocId + "\ntitle: \"Caf\xE9\"\n---\n\nNa\xEFve words.\n";
    // The copies beside a chapter, by name.
    auto copies_of = [&](const std::string& name) {
        // Matches by prefix because the end of a copy's name is not fixed here. The results are
        // relative to the project, the form the answer's `original_copy` uses.
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(root / "Chapters"))
            if (e.path().filename().string().starts_with(name + ".unreadable-")) out.push_back("Chapters/" + e.path().filename().string());
        return out;
    };
    struct Case {
        const char* encoding;
        const char* title;
        const char* body;
    };
    // Latin-1 maps a byte to the code point of the same number, so 0xE9 becomes U+00E9; the other
    // mode puts U+FFFD in place of each bad byte.
    const Case cases[] = {
        {"latin1", "Caf\u00E9", "Na\u00EFve words.\n"},
        {"replace", "Caf\uFFFD", "Na\uFFFDve words.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoding);
        // A file name per encoding keeps one round's copy out of the other's count.
        const std::string file = std::string(c.encoding) + ".md";
        const std::string name = "Chapters/" + file;
        put_doc_file(root / name, bytes);
        auto r = call("read_document_reencoded_cmd", {{"path", name}, {"encoding", c.encoding}});
        ASSERT_TRUE(r.ok) << r.value.dump();
        EXPECT_EQ(r.value["document"]["title"], c.title);
        EXPECT_EQ(r.value["document"]["body"], c.body);
        // This is the hash of the unconverted bytes. The save below passes it as the expected hash
        // and would meet a conflict if it described the converted text.
        EXPECT_EQ(r.value["document"]["content_hash"], util_io::content_hash(bytes));
        const std::vector<std::string> copies = copies_of(file);
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(r.value["original_copy"], copies[0]);
        EXPECT_EQ(slurp_document(root / name), bytes);  // nothing written until the writer saves
        EXPECT_EQ(slurp_document(root / copies[0]), bytes);

        // The saved text replaces the file; the copy stays.
        auto saved = save(name, basic_meta(c.title), c.body, r.value["document"]["content_hash"]);
        ASSERT_TRUE(saved.ok) << saved.value.dump();
        // The ordinary read works now, because the save wrote the file as UTF-8.
        auto reread = read(name);
        ASSERT_TRUE(reread.ok) << reread.value.dump();
        EXPECT_EQ(reread.value["title"], c.title);
        EXPECT_EQ(reread.value["body"], c.body);
        EXPECT_EQ(slurp_document(root / copies[0]), bytes);
    }

    // A file that is UTF-8 reads as it is, with no copy; an unknown encoding is refused; a missing
    // file is named.
    put_doc_file(root / "Chapters" / "Fine.md", "---\ntitle: Caf\u00E9\n---\nText\n");
    auto fine = call("read_document_reencoded_cmd", {{"path", "Chapters/Fine.md"}, {"encoding", "latin1"}});
    ASSERT_TRUE(fine.ok);
    // Had the file been decoded as Latin-1 despite being valid, the two bytes of the last letter
    // would have come out as two characters.
    EXPECT_EQ(fine.value["document"]["title"], "Caf\u00E9");
    EXPECT_TRUE(fine.value["original_copy"].is_null());
    EXPECT_TRUE(copies_of("Fine.md").empty());
    // The encoding name is checked even though this file needs no conversion.
    auto unknown = call("read_document_reencoded_cmd", {{"path", "Chapters/Fine.md"}, {"encoding", "cp1252"}});
    ASSERT_FALSE(unknown.ok);
    auto gone = call("read_document_reencoded_cmd", {{"path", "Chapters/Gone.md"}, {"encoding", "latin1"}});
    ASSERT_FALSE(gone.ok);
    EXPECT_EQ(gone.value["message"], "Could not read Chapters/Gone.md: No such file or directory");
}

TEST_F(DocumentsTest, SaveRecordsTheOwnWriteAndKeepsTheIndexInStep) {
    const std::string kLinked = "01J9ZQ4V7C2D8K3M5N6P7R8S9V";
    const std::string kEntry = "01J9ZQ4V7C2D8K3M5N6P7R8S9W";
    {
        // The block ends the lock before the first save, which updates the index itself.
        auto g = command_api::lock_index(application->context->states.search);
        *g = db_index::open_index(dir.path() / "index.sqlite");
    }
    // Runs `f` with the index locked, so the callbacks only query or edit rows and call no
    // command. It relies on the index opened just above.
    auto with_index = [&](auto&& f) {
        auto g = command_api::lock_index(application->context->states.search);
        f(**g);
    };

    json meta = {{"id", kDocId}, {"title", "One"}, {"status", "draft"}, {"extra", {{"tags", {"storm"}}}}};
    // The body holds a link marker to a document that was never saved; the link must be recorded
    // all the same.
    auto a = save("Chapters/One.md", meta, "Rain <!--wl: " + kLinked + " |Mill--> falls", "");
    ASSERT_TRUE(a.ok) << a.value.dump();
    std::string hash = a.value.get<std::string>();
    // The save queues its hash under the file's absolute path, while the index row below stores
    // the path relative to the project.
    auto queued = fs_watcher::queued_hashes(*application->context->states.hash_registry.registry, root / "Chapters" / "One.md");
    EXPECT_NE(std::find(queued.begin(), queued.end(), hash), queued.end());

    with_index([&](db_index::Connection& c) {
        db_index::NodeRow row = db_index::get_node(c, kDocId);
        EXPECT_EQ(row.kind, "document");
        EXPECT_EQ(row.disk_path, "Chapters/One.md");
        EXPECT_EQ(row.content_hash, hash);
        EXPECT_EQ(row.scope, "manuscript");
        EXPECT_EQ(row.title, "One");
        EXPECT_EQ(row.status, std::optional<std::string>("draft"));
        auto links = db_index::story_links_to(c, kLinked);
        ASSERT_EQ(links.size(), 1u);
        EXPECT_EQ(links[0].src_ulid, kDocId);
        // The text has `Rain` and the query `rain`, so the match must ignore case.
        auto st = c.prepare("SELECT count(*) FROM doc_fts WHERE doc_fts MATCH 'rain'");
        EXPECT_TRUE(st.step());
        EXPECT_EQ(st.integer(0), 1);
        // Keywords from tags are only kept for story-bible entries.
        EXPECT_TRUE(db_index::nodes_with_keywords(c, {"storm"}).empty());

        // Whatever the row held, a save leaves what a rebuild derives from the saved file.
        row.disk_path = "Elsewhere/One.md";
        row.content_hash = "stored";
        row.word_count = 42;
        db_index::upsert_node(c, row);
    });
    meta["title"] = "Renamed";
    // Taking the status out must clear the column, not leave the old `draft` in it.
    meta.erase("status");
    // `hash` describes the file, while the row now says `stored`; the save succeeds because the
    // conflict check looks at the file and not at the index.
    auto resaved = save("Chapters/One.md", meta, "Dry", hash);
    ASSERT_TRUE(resaved.ok);
    with_index([&](db_index::Connection& c) {
        db_index::NodeRow row = db_index::get_node(c, kDocId);
        EXPECT_EQ(row.title, "Renamed");
        EXPECT_EQ(row.status, std::nullopt);
        EXPECT_EQ(row.disk_path, "Chapters/One.md");
        EXPECT_EQ(row.content_hash, resaved.value.get<std::string>());
        // Only the body counts: `Dry` is one word, and the planted 42 is gone.
        EXPECT_EQ(row.word_count, 1);
        EXPECT_TRUE(db_index::story_links_to(c, kLinked).empty());
    });

    std::filesystem::create_directories(root / "StoryBible" / "Characters");
    // The empty tag between the two real ones must not stop them from being stored.
    ASSERT_TRUE(save("StoryBible/Characters/Mara.md",
                     {{"id", kEntry}, {"title", "Mara"}, {"extra", {{"tags", {"hero", "", "sailor"}}}}}, "", "")
                    .ok);
    with_index([&](db_index::Connection& c) {
        // The folder decides the scope: the same command gave `manuscript` under Chapters.
        EXPECT_EQ(db_index::get_node(c, kEntry).scope, "bible");
        // Both keywords match, yet the entry is listed once.
        EXPECT_EQ(db_index::nodes_with_keywords(c, {"hero", "sailor"}), std::vector<std::string>{kEntry});
    });
}

// ---- durability: a saver killed at random moments never leaves a torn document ---------------

namespace {

constexpr int kKillDocs = 4;
// Makes a body of about 19 KB (400 lines of 46 to 48 bytes in generation 0), so that a kill has a
// chance to land in the middle of a write.
constexpr int kKillLines = 400;

// The text depends on nothing but its two numbers, so the checking side can rebuild it. The
// closing line makes a body cut off at the end differ as well.
std::string kill_body(long gen, int doc) {
    std::string b;
    for (int l = 0; l < kKillLines; ++l) b += fmt::format("gen {} doc {} line {} lorem ipsum dolor sit amet\n", gen, doc, l);
    b += fmt::format("end {}\n", gen);
    return b;
}

// True when `body` is one complete version written by kill_body.
bool whole_version(const std::string& body, int doc) {
    std::istringstream in(body);
    std::string first;
    std::getline(in, first);
    long gen = -1;
    // An empty body or a damaged first line has no generation to compare with.
    if (std::sscanf(first.c_str(), "gen %ld", &gen) != 1) return false;
    // A first line with `gen 12` means the whole body must equal kill_body(12, doc). A mix of two
    // generations, a lost tail or another document's text all differ.
    return body == kill_body(gen, doc);
}

}  // namespace

// The child side of the kill test: started by the test below with VANTREL_DOC_KILL_DIR set; saves
// documents until it is killed.
TEST(DocumentSaveKillChild, SavesUntilKilled) {
    const char* dir_env = std::getenv("VANTREL_DOC_KILL_DIR");
    // In an ordinary run of the suite the variable is unset, so the endless loop below is never
    // entered.
    if (!dir_env) GTEST_SKIP() << "runs only as the child of the kill test";
    std::filesystem::path dir(dir_env);
    auto application = app::make_application(dir / "child-data");
    {
        auto g = command_api::lock_state(application->context->states.snapshot.inner);
        g->project_root = dir / "project";
    }
    // The loop has no normal end: the process leaves by the parent's kill or by the failure exit
    // below. Each new child starts again at generation 0.
    for (long gen = 0;; ++gen) {
        for (int d = 0; d < kKillDocs; ++d) {
            // The expected hash is empty because the files may hold whatever generation the last
            // killed child reached.
            auto a = application->dispatcher->call(
                "write_document_cmd", save_args(fmt::format("Doc {}.md", d), {{"id", kDocId}, {"title", fmt::format("Doc {}", d)}},
                                                kill_body(gen, d), ""));
            // Leaves at once with a code of its own, which the parent sees while it waits for the
            // marker.
            if (!a.ok) std::_Exit(3);
        }
        // Written after all the documents have been saved once, so from here on a kill can
        // interrupt only a replacement and not a first creation by this child.
        if (gen == 0) put_doc_file(dir / "ready", "1");
    }
}

TEST(DocumentSaveKill, EveryDocumentReadsBackWholeAfterEachKill) {
    test_support::TempDir dir;
    std::filesystem::create_directories(dir.path() / "project");
    // The reader is a separate application with its own data folder, so it knows the child's saves
    // only from the project files.
    auto reader = app::make_application(dir.path() / "data");
    {
        auto g = command_api::lock_state(reader->context->states.snapshot.inner);
        g->project_root = dir.path() / "project";
    }
    // On Linux this link leads to the running binary, so the child is the same test program.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=DocumentSaveKillChild.SavesUntilKilled";
    std::string env_dir = "VANTREL_DOC_KILL_DIR=" + dir.path().string();
    // Owns the strings that `envp` points into. It must be complete before the pointers are taken,
    // since a later push_back could move them.
    std::vector<std::string> env_store;
    // The child runs the one test it is named for, whichever shard of the suite this process runs.
    for (char** e = environ; *e; ++e) {
        std::string_view v(*e);
        if (!v.starts_with("GTEST_TOTAL_SHARDS=") && !v.starts_with("GTEST_SHARD_INDEX=")) env_store.emplace_back(v);
    }
    env_store.push_back(env_dir);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    // posix_spawn finds the end of both arrays by a null pointer.
    envp.push_back(nullptr);
    std::vector<char*> argv = {self.data(), filter.data(), nullptr};

    // A fixed seed repeats the same delays on each run, though scheduling still shifts the exact
    // moment of the kill.
    std::mt19937 rng(7);
    for (int round = 0; round < 25; ++round) {
        // A marker left from the round before would end the wait at once, before the new child had
        // saved anything.
        std::filesystem::remove(dir.path() / "ready");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Sends the child's standard output and error to /dev/null, so its test report does not
        // mix with this one.
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        // Wait (bounded) until every document exists, then let the saver run a little.
        for (int i = 0; i < 20000 && !std::filesystem::exists(dir.path() / "ready"); ++i) {
            int status = 0;
            // With WNOHANG the call returns 0 while the child runs and its pid once it has ended.
            // The child's exit code 3 would show here as status 768.
            if (::waitpid(pid, &status, WNOHANG) == pid) FAIL() << "saver exited early: " << status;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(std::filesystem::exists(dir.path() / "ready"));
        // Waits 0 to 39 ms, so the kills fall at different points of the save loop. SIGKILL cannot
        // be caught, so the child gets no chance to finish or tidy up.
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
        ::kill(pid, SIGKILL);
        // Waiting for the child to end comes before the reads, so nothing can change the files
        // while they are checked.
        int status = 0;
        ::waitpid(pid, &status, 0);

        for (int d = 0; d < kKillDocs; ++d) {
            auto r = reader->dispatcher->call("read_document_cmd", {{"path", fmt::format("Doc {}.md", d)}});
            ASSERT_TRUE(r.ok) << "round " << round << " doc " << d << ": " << r.value.dump();
            EXPECT_EQ(r.value["title"], fmt::format("Doc {}", d));
            // Any generation is accepted, since the kill decides which save was the last; what
            // counts is that the body is one complete version.
            ASSERT_TRUE(whole_version(r.value["body"].get<std::string>(), d)) << "round " << round << " doc " << d;
        }
    }
}
