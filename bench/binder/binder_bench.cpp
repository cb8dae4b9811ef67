// Cost of one binder rename as the tree grows: each rename renames the file and writes the whole
// node list back into project.json, so its cost should grow no faster than the tree.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vantrel/binder_model/tree.hpp"
#include "vantrel/command_api/binder_ops.hpp"
#include "vantrel/document_revision/identity.hpp"

using namespace vantrel;
namespace fs = std::filesystem;

namespace {

// Folders of 50 documents each, with empty files on disk; answers the documents' ulids.
std::vector<std::string> build_project(const fs::path& root, std::size_t n_nodes, command_api::BinderState& state) {
    // Clears what an interrupted run left behind, so the tree and the disk start out equally
    // empty.
    fs::remove_all(root);
    fs::create_directories(root);
    binder_model::BinderTree tree = binder_model::new_node_maps(root);
    std::vector<std::string> docs;
    std::size_t made = 0;
    // Folders count as nodes too, so a full group is 51. For 500 nodes that is 9 full groups
    // (459), then a tenth folder with 40 documents: 490 documents in all.
    for (std::size_t f = 0; made < n_nodes; ++f) {
        binder_model::BinderNode folder;
        folder.ulid = "F" + std::to_string(f);
        folder.title = "Part " + std::to_string(f);
        folder.kind = binder_model::NodeKind::Folder;
        // The folder must exist before its documents are written, because an ofstream creates no
        // directories.
        fs::create_directories(root / binder_model::insert_node(tree, folder));
        ++made;
        for (int d = 0; d < 50 && made < n_nodes; ++d, ++made) {
            binder_model::BinderNode doc;
            doc.ulid = "D" + std::to_string(f) + "_" + std::to_string(d);
            doc.title = "Chapter " + std::to_string(d);
            doc.parent_ulid = folder.ulid;
            std::ofstream(root / binder_model::insert_node(tree, doc)) << "---\nid: x\n---\n";
            docs.push_back(doc.ulid);
        }
    }
    // Saved before the next line moves the tree into the shared state and leaves the local one
    // unusable.
    command_api::save_layout(tree);
    command_api::lock_state(state.tree)->emplace(std::move(tree));
    return docs;
}

// Needs at least one round and two nodes: with no document the modulo below divides by zero, and
// with no round there is no median.
double median_rename_ms(const fs::path& root, std::size_t n_nodes, int rounds) {
    command_api::BinderState binder;
    command_api::SearchState search;
    auto docs = build_project(root, n_nodes, binder);
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        // 7919 is prime and shares no factor with 490 or 4901, the document counts of the two
        // sizes, so 60 rounds hit 60 different documents spread over the folders (0, 79, 158 and
        // so on for 490).
        const std::string& ulid = docs[(static_cast<std::size_t>(i) * 7919) % docs.size()];
        auto t0 = std::chrono::steady_clock::now();
        command_api::rename_node_op(ulid, "Renamed " + std::to_string(i), binder, search);
        auto t1 = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(times.begin(), times.end());
    fs::remove_all(root);
    // For an even count this is the upper of the two middle values, times[30] of 60.
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "vantrel-bench-binder";
    fs::create_directories(work);
    // Kept beside the project folders, so the removal of either one leaves it in place.
    document_revision::init_installer_id(work / "data");
    double small = median_rename_ms(work / "p500", 500, 60);
    double large = median_rename_ms(work / "p5000", 5000, 60);
    std::printf("binder rename 500 nodes: %.3f ms\n", small);
    std::printf("binder rename 5000 nodes: %.3f ms\n", large);
    // The larger tree has ten times the nodes, so a ratio of about 10 means cost in step with the
    // tree.
    std::printf("binder rename ratio 5000 vs 500: %.2f\n", large / small);
    return 0;
}
