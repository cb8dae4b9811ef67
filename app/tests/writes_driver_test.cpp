// Saves, merges, comments and statistics end to end through the test driver process: a prepared
// project with a sync-base copy is opened and worked on by one stream of requests.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "driver_process.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/project_manager/layout.hpp"
#include "vantrel/project_manager/settings.hpp"
#include "vantrel/util_io/util_io.hpp"

using nlohmann::json;
namespace fs = std::filesystem;
namespace dio = vantrel::document_io;
namespace pm = vantrel::project_manager;
using vantrel::test_support::read_file;
using vantrel::test_support::write_file;

namespace {

// Runs the driver over the request lines; answers its output lines.
std::vector<json> run_driver(const fs::path& data_home, const std::vector<json>& requests, const fs::path& work) {
    // The whole request list is handed over up front, so no request can depend on an earlier
    // answer. Both checks are EXPECT, so a driver that fails still yields the lines it wrote, and
    // the caller can print them.
    vantrel::test_support::DriverProcess driver(data_home, work, "driver", requests);
    EXPECT_TRUE(driver.started());
    auto answers = driver.wait<json>(true);
    EXPECT_TRUE(driver.exited_cleanly());
    return answers;
}

// The 24 fixed characters plus the letter twice give the 26 characters of a ULID, so ulid('A')
// ends in "SAA" and ids differ only in their last two places.
std::string ulid(char c) { return "01J9ZQ4V7C2D8K3M5N6P7R8S" + std::string(2, c); }

// Gives the full file text, front matter and body. The same string serves as file content and as
// hash input, so the hash of a rendered text matches a file written from it only while both come
// from identical arguments.
std::string render(const std::string& id, const std::string& title, const std::string& body, dio::RevVector rev) {
    dio::DocumentMeta m;
    m.id = id;
    m.title = title;
    m.rev = std::move(rev);
    return dio::render_front_matter(m, body);
}

// The inner "args" is the command's own parameter of that name, inside the "args" envelope that
// cmd() also builds. `expected` is the hash of the version the editor believes it is replacing;
// the save of A passes it empty.
json save(const std::string& path, const std::string& id, const std::string& title, const std::string& body,
          const std::string& expected) {
    return {{"cmd", "write_document_cmd"},
            {"args",
             {{"args",
               {{"path", path}, {"meta", {{"id", id}, {"title", title}}}, {"body", body}, {"expected_hash", expected}}}}}};
}

json cmd(const std::string& name, json args) { return {{"cmd", name}, {"args", std::move(args)}}; }

// Three paragraphs parted by blank lines, so that a change to the first and a change to the last
// do not touch, while two changes to the first collide. C uses the former case and D the latter.
const std::string kBase = "Morning came.\n\nThey walked to the pier.\n\nNight fell.\n";

}  // namespace

TEST(WritesThroughTheDriver, SavesMergesCommentsAndStatistics) {
    ASSERT_TRUE(fs::exists(vantrel::test_support::invoke_path())) << vantrel::test_support::invoke_path() << " is not built";
    vantrel::test_support::TempDir dir{"vantrel-writes"};
    const fs::path data_home = dir / "data", root = dir / "Harbour.vantrel";
    // The last folder name has to equal the suffix of the .vantrel-id- marker written into the
    // project below, since the sync-base copies are laid out under it before the driver starts.
    const fs::path cache = data_home / "com.vantrel.app" / "projects" / "HARBOURTEST";
    const std::string a = ulid('A'), b = ulid('B'), c = ulid('C'), d = ulid('D');

    // The project: four chapters. B, C and D were read by the editor as the base version and then
    // changed by another installation; C and D have a sync-base copy of that base.
    fs::create_directories(root);
    write_file(root / ".vantrel-id-HARBOURTEST", "");
    // Used twice: as the sync-base file and, hashed, as the expected hash of the save. The two
    // must stay byte for byte the same for the save to point at this base.
    const std::string base_c = render(c, "C", kBase, {{"OTHERAAA", 1}});
    const std::string base_d = render(d, "D", kBase, {{"OTHERAAA", 1}});
    write_file(root / "A.md", render(a, "A", "Opening.\n", {}));
    // Kept in a variable because the refused save must leave these exact bytes, front matter
    // included. B gets no sync-base copy, which is what rules out a merge for it.
    const std::string disk_b = render(b, "B", "Changed elsewhere.\n", {{"OTHERAAA", 2}});
    write_file(root / "B.md", disk_b);
    write_file(root / "C.md", render(c, "C", "Morning came.\n\nThey walked to the pier.\n\nNight fell on the water.\n",
                                     {{"OTHERAAA", 2}}));
    const std::string disk_d = render(d, "D", "Dawn came.\n\nThey walked to the pier.\n\nNight fell.\n", {{"OTHERAAA", 2}});
    write_file(root / "D.md", disk_d);
    fs::create_directories(cache / "sync-base");
    write_file(cache / "sync-base" / (c + ".md"), base_c);
    write_file(cache / "sync-base" / (d + ".md"), base_d);
    pm::ProjectLayout layout = pm::default_project_layout();
    for (auto [id, path] : std::vector<std::pair<std::string, std::string>>{{a, "A.md"}, {b, "B.md"}, {c, "C.md"}, {d, "D.md"}})
        layout.nodes.push_back(pm::ProjectNode{id, pm::NodeKind::Document, path, {}, std::nullopt});
    pm::save_project_layout(root, layout);
    pm::save_settings(root, pm::new_project_settings("Harbour"));

    // Hash of a revision 1 text that is stored nowhere, so it matches neither B.md on disk nor a
    // base copy.
    const std::string stale_b = vantrel::util_io::content_hash(render(b, "B", "Before.\n", {{"OTHERAAA", 1}}));
    // The checks below address answers by position in this list: 0 opens, 1 to 4 save A to D, 5 to
    // 10 work on the comment, 11 and 12 ask for statistics. A new request in the middle shifts all
    // later indexes. The closing pause leaves time for late events and is itself expected to be
    // answered.
    std::vector<json> requests = {
        cmd("open_project_cmd", {{"path", root.string()}}),
        save("A.md", a, "A", "Opening, revised.\n", ""),
        save("B.md", b, "B", "My edit.\n", stale_b),
        save("C.md", c, "C", "Morning came early.\n\nThey walked to the pier.\n\nNight fell.\n",
             vantrel::util_io::content_hash(base_c)),
        save("D.md", d, "D", "Dusk came.\n\nThey walked to the pier.\n\nNight fell.\n", vantrel::util_io::content_hash(base_d)),
        cmd("create_comment_cmd", {{"nodeUlid", a}, {"commentId", "k1"}, {"quote", "Opening"}, {"text", "Stronger?"},
                                   {"author", "Ana"}, {"at", "2024-05-01T10:00:00Z"}}),
        cmd("add_comment_reply_cmd",
            {{"nodeUlid", a}, {"commentId", "k1"}, {"text", "Done."}, {"author", "Ben"}, {"at", "2024-05-01T11:00:00Z"}}),
        cmd("resolve_comment_cmd", {{"nodeUlid", a}, {"commentId", "k1"}, {"resolved", true}}),
        cmd("list_comments_cmd", {{"nodeUlid", a}}),
        cmd("delete_comment_cmd", {{"nodeUlid", a}, {"commentId", "k1"}}),
        cmd("list_comments_cmd", {{"nodeUlid", a}}),
        cmd("project_statistics_cmd", {{"scope", {{"kind", "whole"}}}, {"lang", "en"}}),
        cmd("project_statistics_cmd", {{"scope", {{"kind", "documents"}, {"ulids", {a}}}}, {"lang", "en"}}),
        {{"sleep_ms", 300}},
    };
    std::vector<json> lines = run_driver(data_home, requests, dir.path());
    std::vector<json> answers, events;
    // Events can arrive between answers, so they are sorted out first; the answers keep their
    // relative order, which the indexes rely on.
    for (auto& l : lines) (l.contains("event") ? events : answers).push_back(l);
    // Has to stop the test on a mismatch, as the indexing below would otherwise run past the end
    // or read the wrong answer.
    ASSERT_EQ(answers.size(), requests.size()) << json(lines).dump();

    ASSERT_TRUE(answers[0].contains("ok")) << answers[0].dump();
    // Plain save.
    ASSERT_TRUE(answers[1].contains("ok")) << answers[1].dump();
    // The answer is compared with the bytes read back, so the test need not predict the front
    // matter that the save writes.
    EXPECT_EQ(answers[1]["ok"], vantrel::util_io::content_hash(read_file(root / "A.md")));
    bool saved_event = false;
    // Searches all events, since other events may surround this one, and ties the match to the
    // hash just answered.
    for (auto& e : events)
        saved_event = saved_event || (e["event"] == "document-changed" && e["payload"]["path"] == "A.md" &&
                                      e["payload"]["new_hash"] == answers[1]["ok"]);
    EXPECT_TRUE(saved_event) << json(events).dump();
    // Stale save without a base: the conflict, nothing written.
    EXPECT_EQ(answers[2]["err"]["kind"], "conflict") << answers[2].dump();
    EXPECT_EQ(read_file(root / "B.md"), disk_b);
    // Clean merge: written, still answered as a conflict.
    EXPECT_EQ(answers[3]["err"]["kind"], "conflict") << answers[3].dump();
    EXPECT_FALSE(answers[3]["err"]["details"].contains("mergedBody"));
    // Holds both sides: "early" from the save and "on the water" from the disk. Only the body is
    // compared, leaving the front matter of the merged file open.
    EXPECT_EQ(dio::read_document(root / "C.md").body, "Morning came early.\n\nThey walked to the pier.\n\nNight fell on the water.\n");
    // Overlapping merge: the marked body, nothing written.
    EXPECT_EQ(answers[4]["err"]["kind"], "conflict");
    // Ours is the body sent with the save, original the sync-base text and theirs the file on
    // disk. Only the first paragraph is in dispute, so the other two stay outside the markers.
    EXPECT_EQ(answers[4]["err"]["details"]["mergedBody"],
              "<<<<<<< ours\nDusk came.\n||||||| original\nMorning came.\n=======\nDawn came.\n>>>>>>> theirs\n"
              "\nThey walked to the pier.\n\nNight fell.\n");
    EXPECT_EQ(read_file(root / "D.md"), disk_d);
    // Comments.
    EXPECT_EQ(answers[5]["ok"]["thread"].size(), 1u) << answers[5].dump();
    // The opening text counts as the first entry of the thread, so one reply makes two.
    EXPECT_EQ(answers[6]["ok"]["thread"].size(), 2u) << answers[6].dump();
    EXPECT_EQ(answers[7]["ok"]["resolved"], true) << answers[7].dump();
    EXPECT_EQ(answers[8]["ok"].size(), 1u);
    EXPECT_TRUE(answers[9]["ok"].is_null()) << answers[9].dump();
    EXPECT_EQ(answers[10]["ok"], json::array());
    // Statistics: the whole manuscript as it now stands on disk, and a selection.
    ASSERT_TRUE(answers[11].contains("ok")) << answers[11].dump();
    EXPECT_EQ(answers[11]["ok"]["documentCount"], 4);
    // In order A, B, C, D. Merged C has 3 + 5 + 5 = 13 words, where the saved text alone has 10
    // and the earlier disk text 12, so the sum of 26 also shows that the merge was counted.
    EXPECT_EQ(answers[11]["ok"]["wordCount"], 2 + 2 + 13 + 9);
    EXPECT_EQ(answers[11]["ok"]["scopeIsSelection"], false);
    EXPECT_EQ(answers[12]["ok"]["documentCount"], 1);
    // A had one word before its save and has two after it.
    EXPECT_EQ(answers[12]["ok"]["wordCount"], 2);
    EXPECT_EQ(answers[12]["ok"]["scopeIsSelection"], true);
}
