/*
 * Free functions build ids, file texts and layout nodes in memory, and write puts bytes on disk.
 * ProjectTest gives each test two empty folders side by side, root and cache, so the index file
 * stays out of the tree that is walked and scanned. Settings, layout and index do not exist until
 * a test calls for them.
 */
#pragma once
// Shared helpers of the lifecycle tests: a temporary project folder with real files and a real
// index file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "temp_dir.hpp"
#include "vantrel/db_index/index_db.hpp"
#include "vantrel/db_index/node_registry.hpp"
#include "vantrel/project_manager/layout.hpp"
#include "vantrel/project_manager/settings.hpp"

namespace vantrel::project_lifecycle::testing {
namespace fs = std::filesystem;

/// A 26-character id that quick_id accepts, distinct per n.
inline std::string id(int n) {
    std::string tail = std::to_string(n);
    // The tail is padded to 23 characters after the 3 of the prefix: id(50) has 21 zeros and then
    // 50, 26 in all.
    return "01J" + std::string(23 - tail.size(), '0') + tail;
}

inline void write(const fs::path& file, const std::string& bytes) {
    // Missing parent folders are made, so a test can name a deep path at once. Binary mode keeps
    // CRLF and odd bytes as given.
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

/// A document file text with an id and a title (and more front-matter lines when given).
inline std::string doc(const std::string& ulid, const std::string& title, const std::string& body = "Some words here.\n",
                       const std::string& extra = "") {
    // Lines in extra must end with their own newline, or the closing fence would join the last of
    // them.
    return "---\nid: " + ulid + "\ntitle: " + title + "\n" + extra + "---\n" + body;
}

inline project_manager::ProjectNode node(const std::string& ulid, project_manager::NodeKind kind, const std::string& path,
                                         std::vector<project_manager::ProjectNode> children = {}) {
    project_manager::ProjectNode n;
    n.ulid = ulid;
    n.kind = kind;
    n.path = path;
    n.children = std::move(children);
    return n;
}

class ProjectTest : public ::testing::Test {
protected:
    // tmp must stay declared before root and cache, whose initializers read its path.
    test_support::TempDir tmp{"vantrel-life"};
    fs::path root = tmp.path() / "Novel";
    fs::path cache = tmp.path() / "cache";

    ProjectTest() {
        fs::create_directories(root);
        fs::create_directories(cache);
    }
    void settings(const std::string& name = "Novel") {
        project_manager::save_settings(root, project_manager::new_project_settings(name));
    }
    void layout(std::vector<project_manager::ProjectNode> nodes) {
        auto l = project_manager::default_project_layout();
        l.nodes = std::move(nodes);
        project_manager::save_project_layout(root, l);
    }
    db_index::Connection index() { return db_index::open_index(cache / "index.sqlite"); }
};

}  // namespace vantrel::project_lifecycle::testing
