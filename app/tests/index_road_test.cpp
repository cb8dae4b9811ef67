// Whichever road a document's facts take into the index (a save, a rename in the binder, a
// duplication), the index ends up holding exactly what a rebuild from an empty index derives from
// the files.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/ranges.h>

#include "dispatch.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/command_api/project_ops.hpp"
#include "vantrel/command_api/search_state.hpp"
#include "vantrel/db_index/node_registry.hpp"
#include "vantrel/project_lifecycle/cache.hpp"
#include "vantrel/project_manager/layout.hpp"
#include "vantrel/project_manager/settings.hpp"
#include "vantrel/util_io/util_io.hpp"

using namespace vantrel;
using nlohmann::json;
namespace fs = std::filesystem;
using test_support::read_file;

namespace {

const std::string kScene = "01J9ZQ4V7C2D8K3M5N6P7R8SSC";
const std::string kTheme = "01J9ZQ4V7C2D8K3M5N6P7R8STH";
const std::string kChapter = "01J9ZQ4V7C2D8K3M5N6P7R8SCH";
const std::string kOld = "01J9ZQ4V7C2D8K3M5N6P7R8SLD";
const std::string kBeat = "01J9ZQ4V7C2D8K3M5N6P7R8SBT";

void put_road_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    test_support::write_file(p, bytes);
}

// Every row of the index that documents own, as text, keyed by the document's path so that
// rows kept under different ids can still be compared. Folder rows come from the binder, and a
// trashed document's row is the binder's record of it in the Trash (a rebuild never enters
// Trash/): neither is derived from a document's file, so neither is compared.
std::multiset<std::string> index_rows(db_index::Connection& conn) {
    std::map<std::string, std::string> path_of;
    std::set<std::string> not_derived;
    std::multiset<std::string> out;
    for (const auto& n : db_index::list_nodes(conn)) {
        path_of[n.ulid] = n.disk_path;
        if (n.kind != "document" || n.disk_path.starts_with("Trash/")) {
            not_derived.insert(n.ulid);
            continue;
        }
        out.insert(fmt::format("node {} title={} synopsis={} hash={} words={} lang={} label={} status={} type={} scope={}",
                               n.disk_path, n.title, n.synopsis.value_or("-"), n.content_hash, n.word_count,
                               n.language.value_or("-"), n.label.value_or("-"), n.status.value_or("-"),
                               n.entry_type.value_or("-"), n.scope));
    }
    auto path = [&](const std::string& ulid) { return path_of.count(ulid) ? path_of[ulid] : "?" + ulid; };
    auto rows = [&](const char* sql, int cols, const char* label) {
        auto st = conn.prepare(sql);
        while (st.step()) {
            if (not_derived.contains(st.opt_text(0).value_or(""))) continue;
            std::string line = label;
            for (int i = 0; i < cols; ++i) {
                auto v = st.opt_text(i);
                std::string t = v.value_or("NULL");
                // Columns naming nodes are shown by the node's path.
                if (t.size() == 26 && path_of.count(t)) t = path(t);
                line += " " + t;
            }
            out.insert(line);
        }
    };
    rows("SELECT c0, c3 FROM doc_fts_content", 2, "body");
    rows("SELECT src_ulid, target_ulid, location FROM story_link", 3, "link");
    rows("SELECT node_ulid, keyword FROM node_keyword", 2, "keyword");
    rows("SELECT from_ulid, to_ulid, type, forward_label, reverse_label FROM story_relationship", 5, "relationship");
    rows("SELECT source_ulid, kind, target_id, meaning FROM craft_link", 4, "craft");
    rows("SELECT node_ulid, family, methodology_id FROM craft_scaffold", 3, "scaffold");
    return out;
}

std::string doc(const std::string& id, const std::string& title, const std::string& extra, const std::string& body) {
    return "---\nid: " + id + "\ntitle: " + title + "\n" + extra + "---\n" + body;
}

struct IndexRoads : ::testing::Test {
    test_support::TempDir dir;
    fs::path root = dir.path() / "Novel.vantrel";
    std::unique_ptr<app::Application> application = app::make_application(dir.path() / "data");

    IndexRoads() {
        put_road_file(root / ".vantrel-id-ROADS", "");
        put_road_file(root / "StoryBible" / "Scenes" / "Storm.md",
            doc(kScene, "Storm", "type: scene\ntags: [sea]\nbeats_fulfilled:\n  - " + kBeat + "\n", "Waves.\n"));
        put_road_file(root / "StoryBible" / "Themes" / "Loss.md",
            doc(kTheme, "Loss", "type: theme\nappears_in:\n  - scene: " + kScene + "\n    meaning: grief\n", "Loss.\n"));
        put_road_file(root / "StoryBible" / "Old.md", doc(kOld, "Old", "scaffolded_by: \"three-act:classic\"\n", "Old.\n"));
        put_road_file(root / "Chapter.md", doc(kChapter, "Chapter", "", "It begins.\n"));
        project_manager::save_settings(root, project_manager::new_project_settings("Novel"));
        project_manager::save_project_layout(root, project_manager::default_project_layout());
        command_api::set_merge_retest_wait(*application->context, std::chrono::milliseconds(0));
    }
    ~IndexRoads() override { command_api::stop_project_watcher(*application->context); }

    app::Answer call(const std::string& name, json args) { return application->dispatcher->call(name, std::move(args)); }
    std::multiset<std::string> rows() {
        auto guard = command_api::lock_index(application->context->states.search);
        return index_rows(**guard);
    }
    void save(const std::string& path, const std::string& id, const std::string& title, json extra,
              const std::string& body) {
        json meta = {{"id", id}, {"title", title}, {"extra", std::move(extra)}};
        auto r = call("write_document_cmd",
                      {{"args", {{"path", path}, {"meta", meta}, {"body", body}, {"expected_hash", ""}}}});
        ASSERT_TRUE(r.ok) << path << ": " << r.value.dump();
    }
    // Closes the index, deletes it and opens the project again: a rebuild from an empty index.
    void rebuild_from_empty() {
        command_api::stop_project_watcher(*application->context);
        command_api::lock_index(application->context->states.search)->reset();
        const fs::path cache = *project_lifecycle::project_cache_dir(application->context->app_data_dir, root);
        for (const char* f : {"index.sqlite", "index.sqlite-wal", "index.sqlite-shm"}) fs::remove(cache / f);
        auto r = call("open_project_cmd", {{"path", root.string()}});
        ASSERT_TRUE(r.ok) << r.value.dump();
    }
    std::string ulid_at(const std::string& path) {
        for (const auto& n : call("list_binder", json::object()).value)
            if (n["disk_path"] == path) return n["ulid"];
        return "";
    }
};

}  // namespace

TEST_F(IndexRoads, SavesRenamesAndCopiesLeaveWhatARebuildDerives) {
    ASSERT_TRUE(call("open_project_cmd", {{"path", root.string()}}).ok);
    const auto opened = rows();

    // Saves that change every kind of fact.
    save("Chapter.md", kChapter, "Chapter", json::object(), "It begins with <!--wl:" + kScene + "|the storm-->.\n");
    save("StoryBible/Scenes/Storm.md", kScene, "Storm",
         {{"type", "scene"}, {"tags", {"sea", "night"}},
          {"relationships", {{{"target", kTheme}, {"type", "echoes"}}}}},
         "Waves, and more waves.\n");
    save("StoryBible/Themes/Loss.md", kTheme, "Loss",
         {{"type", "theme"}, {"appears_in", {{{"scene", kScene}, {"meaning", "what the sea takes"}}}}}, "Loss.\n");
    // An emptied scaffold marker.
    save("StoryBible/Old.md", kOld, "Old", {{"scaffolded_by", ""}}, "Old.\n");
    // A rename in the binder (which writes the title into the file), and a copy.
    auto renamed = call("rename_node", {{"ulid", ulid_at("Chapter.md")}, {"newTitle", "Opening"}});
    ASSERT_TRUE(renamed.ok) << renamed.value.dump();
    auto copied = call("duplicate_node_cmd", {{"srcUlid", ulid_at("Opening.md")}, {"locale", "en"}});
    ASSERT_TRUE(copied.ok) << copied.value.dump();

    const auto by_roads = rows();
    EXPECT_NE(by_roads, opened);
    rebuild_from_empty();
    const auto rebuilt = rows();

    std::vector<std::string> only_roads, only_rebuild;
    std::set_difference(by_roads.begin(), by_roads.end(), rebuilt.begin(), rebuilt.end(), std::back_inserter(only_roads));
    std::set_difference(rebuilt.begin(), rebuilt.end(), by_roads.begin(), by_roads.end(), std::back_inserter(only_rebuild));
    EXPECT_TRUE(only_roads.empty() && only_rebuild.empty())
        << "only after the saves:\n  " << fmt::format("{}", fmt::join(only_roads, "\n  ")) << "\nonly after a rebuild:\n  "
        << fmt::format("{}", fmt::join(only_rebuild, "\n  "));
}

TEST_F(IndexRoads, MovesTrashRestoreAndSnapshotRestoreLeaveWhatARebuildDerives) {
    ASSERT_TRUE(call("open_project_cmd", {{"path", root.string()}}).ok);

    // A snapshot of the chapter while it links to the scene, then a save that drops the link and
    // the restore that brings it back.
    save("Chapter.md", kChapter, "Chapter", json::object(), "It begins with <!--wl:" + kScene + "|the storm-->.\n");
    const std::string chapter = ulid_at("Chapter.md");
    auto snap = call("create_snapshot_cmd", {{"ulid", chapter}, {"label", "linked"}});
    ASSERT_TRUE(snap.ok) << snap.value.dump();
    save("Chapter.md", kChapter, "Chapter", json::object(), "It begins quietly.\n");
    auto restored = call("restore_snapshot_cmd", {{"snapshotId", snap.value["id"]}, {"ulid", chapter}});
    ASSERT_TRUE(restored.ok) << restored.value.dump();
    const auto after_restore = rows();
    EXPECT_TRUE(std::any_of(after_restore.begin(), after_restore.end(),
                            [](const std::string& r) { return r.starts_with("link Chapter.md StoryBible/Scenes/Storm.md"); }))
        << "the restored wiki link is indexed";

    // A move into a new folder, a scene through the Trash and back, and a document left there.
    auto part = call("create_node", {{"args", {{"kind", "folder"}, {"title", "Part"}, {"parent_ulid", nullptr}}}});
    ASSERT_TRUE(part.ok) << part.value.dump();
    auto moved = call("move_node", {{"ulid", chapter}, {"newParentUlid", ulid_at("Part")}, {"newOrder", 0}});
    ASSERT_TRUE(moved.ok) << moved.value.dump();
    const std::string scene = ulid_at("StoryBible/Scenes/Storm.md");
    ASSERT_TRUE(call("trash_node", {{"ulid", scene}}).ok);
    ASSERT_TRUE(call("restore_node", {{"ulid", scene}}).ok);
    ASSERT_TRUE(call("trash_node", {{"ulid", ulid_at("StoryBible/Old.md")}}).ok);

    const auto by_roads = rows();
    rebuild_from_empty();
    const auto rebuilt = rows();

    std::vector<std::string> only_roads, only_rebuild;
    std::set_difference(by_roads.begin(), by_roads.end(), rebuilt.begin(), rebuilt.end(), std::back_inserter(only_roads));
    std::set_difference(rebuilt.begin(), rebuilt.end(), by_roads.begin(), by_roads.end(), std::back_inserter(only_rebuild));
    EXPECT_TRUE(only_roads.empty() && only_rebuild.empty())
        << "only after the roads:\n  " << fmt::format("{}", fmt::join(only_roads, "\n  ")) << "\nonly after a rebuild:\n  "
        << fmt::format("{}", fmt::join(only_rebuild, "\n  "));
}

// A save answers before its index rows are written; whatever reads the index next still sees
// them, and opening another project right after puts them into the index of the project saved in.
TEST_F(IndexRoads, EveryReaderSeesTheSavesBeforeIt) {
    ASSERT_TRUE(call("open_project_cmd", {{"path", root.string()}}).ok);
    const char* words[] = {"albatross", "bittern", "cormorant", "dunlin"};
    for (int i = 0; i < 40; ++i) {
        const std::string word = words[i % 4];
        save("Chapter.md", kChapter, "Chapter", json::object(), "It begins with a " + word + ".\n");
        auto hits = call("search_documents", {{"query", word}});
        ASSERT_TRUE(hits.ok) << hits.value.dump();
        ASSERT_EQ(hits.value.size(), 1u) << "round " << i << ": " << hits.value.dump();
        EXPECT_EQ(hits.value[0]["disk_path"], "Chapter.md");
        auto stale = call("search_documents", {{"query", words[(i + 3) % 4]}});
        EXPECT_EQ(stale.value.size(), 0u) << "round " << i << ": " << stale.value.dump();
    }

    // The last save before the switch lands in this project's index, not the next one's.
    save("Chapter.md", kChapter, "Chapter", json::object(), "It ends with a heron.\n");
    const fs::path other = dir.path() / "Other.vantrel";
    put_road_file(other / ".vantrel-id-OTHER", "");
    put_road_file(other / "Chapter.md", doc(kChapter, "Chapter", "", "Another book.\n"));
    project_manager::save_settings(other, project_manager::new_project_settings("Other"));
    project_manager::save_project_layout(other, project_manager::default_project_layout());
    ASSERT_TRUE(call("open_project_cmd", {{"path", other.string()}}).ok);
    EXPECT_EQ(call("search_documents", {{"query", "heron"}}).value.size(), 0u);
    ASSERT_TRUE(call("open_project_cmd", {{"path", root.string()}}).ok);
    EXPECT_EQ(call("search_documents", {{"query", "heron"}}).value.size(), 1u);
}

// A search limited to a binder folder finds the documents the binder holds below it, in nested
// folders too, whichever road put them there: created in folders made after the project opened
// and saved, moved in or out, trashed, and after the index is built again from the files.
TEST_F(IndexRoads, FolderSearchFindsWhatTheBinderHoldsInTheFolder) {
    ASSERT_TRUE(call("open_project_cmd", {{"path", root.string()}}).ok);
    auto create = [&](const char* kind, const std::string& title, const json& parent) {
        auto r = call("create_node", {{"args", {{"kind", kind}, {"title", title}, {"parent_ulid", parent}}}});
        EXPECT_TRUE(r.ok) << title << ": " << r.value.dump();
        return r.value;
    };
    auto save_node = [&](const json& node, const std::string& body) {
        save(node["disk_path"], node["ulid"], node["title"], json::object(), body);
    };
    auto found_in = [&](const std::string& folder) {
        auto r = call("search_documents", {{"query", "lighthouse"}, {"filters", {{"folder", folder}}}});
        EXPECT_TRUE(r.ok) << r.value.dump();
        std::set<std::string> paths;
        for (const auto& hit : r.value) paths.insert(hit["disk_path"].get<std::string>());
        return paths;
    };

    const json part = create("folder", "Part", nullptr);
    const json act = create("folder", "Act", part["ulid"]);
    const json harbour = create("document", "Harbour", part["ulid"]);
    const json cliff = create("document", "Cliff", act["ulid"]);
    const json beach = create("document", "Beach", nullptr);
    save_node(harbour, "The lighthouse from the quay.\n");
    save_node(cliff, "The lighthouse from above.\n");
    save_node(beach, "The lighthouse from the sand.\n");
    save("Chapter.md", kChapter, "Chapter", json::object(), "It begins by the lighthouse.\n");
    const std::string part_id = part["ulid"], act_id = act["ulid"];

    using Paths = std::set<std::string>;
    EXPECT_EQ(found_in(part_id), (Paths{"Part/Harbour.md", "Part/Act/Cliff.md"}));
    EXPECT_EQ(found_in(act_id), (Paths{"Part/Act/Cliff.md"}));

    // An indexed document moved into the folder, one moved out, one trashed.
    ASSERT_TRUE(call("move_node", {{"ulid", ulid_at("Chapter.md")}, {"newParentUlid", act_id}, {"newOrder", 0}}).ok);
    ASSERT_TRUE(call("move_node", {{"ulid", harbour["ulid"]}, {"newParentUlid", nullptr}, {"newOrder", 0}}).ok);
    ASSERT_TRUE(call("trash_node", {{"ulid", cliff["ulid"]}}).ok);
    const Paths moved{"Part/Act/Chapter.md"};
    EXPECT_EQ(found_in(part_id), moved);
    EXPECT_EQ(found_in(act_id), moved);

    rebuild_from_empty();
    EXPECT_EQ(found_in(part_id), moved);
    EXPECT_EQ(found_in(act_id), moved);
}

// What is in the Trash is found by no search, as after a rebuild (which never enters Trash/), and
// what is restored is found again at its place, whether the index still held its row or not.
TEST_F(IndexRoads, WhatIsInTheTrashIsFoundByNoSearchAndComesBackWithItsRestore) {
    ASSERT_TRUE(call("open_project_cmd", {{"path", root.string()}}).ok);
    auto create = [&](const char* kind, const std::string& title, const json& parent) {
        auto r = call("create_node", {{"args", {{"kind", kind}, {"title", title}, {"parent_ulid", parent}}}});
        EXPECT_TRUE(r.ok) << title << ": " << r.value.dump();
        return r.value;
    };
    const json part = create("folder", "Part", nullptr);
    const json harbour = create("document", "Harbour", part["ulid"]);
    const json beach = create("document", "Beach", nullptr);
    save(harbour["disk_path"], harbour["ulid"], "Harbour", json::object(), "The lighthouse from the quay.\n");
    save(beach["disk_path"], beach["ulid"], "Beach", json::object(), "The lighthouse from the sand.\n");
    save("Chapter.md", kChapter, "Chapter", json::object(), "It begins by the lighthouse.\n");

    using Answers = std::map<std::string, std::set<std::string>>;
    auto answers = [&] {
        Answers out;
        for (const char* q : {"lighthouse", "quay", "sand", "Harbour", "Beach"}) {
            auto r = call("search_documents", {{"query", q}});
            EXPECT_TRUE(r.ok) << r.value.dump();
            for (const auto& hit : r.value) out[q].insert(hit["disk_path"].get<std::string>() + " " + hit["title"].get<std::string>());
        }
        return out;
    };
    const Answers all = answers();
    ASSERT_EQ(all.at("lighthouse").size(), 3u);

    ASSERT_TRUE(call("trash_node", {{"ulid", part["ulid"]}}).ok);
    ASSERT_TRUE(call("trash_node", {{"ulid", beach["ulid"]}}).ok);
    const Answers trashed = answers();
    EXPECT_EQ(trashed, (Answers{{"lighthouse", {"Chapter.md Chapter"}}}));

    // Back from the Trash while the index holds its rows (a folder with its document).
    ASSERT_TRUE(call("restore_node", {{"ulid", part["ulid"]}}).ok);
    const Answers part_back = answers();
    EXPECT_EQ(part_back.at("quay"), (std::set<std::string>{"Part/Harbour.md Harbour"}));
    EXPECT_FALSE(part_back.contains("sand"));
    rebuild_from_empty();
    EXPECT_EQ(answers(), part_back);

    // Back from the Trash after a rebuild, which gave it no row.
    auto back = call("restore_node", {{"ulid", beach["ulid"]}});
    ASSERT_TRUE(back.ok) << back.value.dump();
    const Answers restored = answers();
    EXPECT_EQ(restored, all);
    rebuild_from_empty();
    EXPECT_EQ(answers(), restored);
}
