/*
 * Builds a small project in a temporary directory so tests can run against real files. The free
 * functions make layout nodes in memory, while Project writes documents, folder metadata and the
 * layout file. The two sides are not linked: a test writes a file and also has to name the same
 * path in the nodes it passes to save_layout.
 */
#pragma once
// A small project on disk for the assembly and pipeline tests.
#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/project_manager/layout.hpp"
#include "vantrel/project_manager/folder_meta.hpp"

namespace fixture {

namespace fs = std::filesystem;
namespace pm = vantrel::project_manager;

inline pm::ProjectNode doc(const std::string& ulid, const std::string& path) {
    pm::ProjectNode n;
    n.ulid = ulid;
    n.path = path;
    return n;
}

inline pm::ProjectNode folder(const std::string& ulid, const std::string& path, std::vector<pm::ProjectNode> children) {
    pm::ProjectNode n;
    n.ulid = ulid;
    n.kind = pm::NodeKind::Folder;
    n.path = path;
    n.children = std::move(children);
    return n;
}

// Members initialise in declaration order, so dir has to stay above root, which is built from it.
// Tests put outputs in dir.path(), beside the project folder.
struct Project {
    vantrel::test_support::TempDir dir{"compile-test"};
    fs::path root = dir.path() / "Book";

    Project() { fs::create_directories(root); }

    /// A document file with a title, an optional status and a body.
    void write_doc(const std::string& path, const std::string& title, const std::string& body, const std::string& status = "") {
        fs::create_directories((root / path).parent_path());
        // The same id goes into every file, so tests tell documents apart by the ulid given to
        // doc().
        std::string fm = "---\nid: 01ARZ3NDEKTSV4RRFFQ69G5FAV\ntitle: " + title + "\n";
        if (!status.empty()) fm += "status: " + status + "\n";
        vantrel::test_support::write_file(root / path, fm + "---\n" + body);
    }
    void write_folder(const std::string& path, const std::string& title = "") {
        fs::create_directories(root / path);
        // Without a title the folder has no metadata written.
        if (!title.empty()) pm::write_folder_meta(root / path, {"01ARZ3NDEKTSV4RRFFQ69G5FAW", title, std::nullopt});
    }
    void save_layout(std::vector<pm::ProjectNode> nodes) {
        pm::ProjectLayout layout = pm::default_project_layout();
        layout.nodes = std::move(nodes);
        pm::save_project_layout(root, layout);
    }
};

}  // namespace fixture
