/*
 * Decides by a table which destination paths are accepted for a project, using one temporary tree.
 * That tree holds an application data folder with "Projects" inside it, and a separate folder
 * allowed through an AssetScope. Each row passes its path as text, so dots and empty components
 * reach the check as written.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "temp_dir.hpp"
#include "vantrel/command_api/cloud_sync_hooks.hpp"

using vantrel::command_api::is_chosen_local_folder;
namespace fs = std::filesystem;

// A project from the cloud lands only in a folder the writer chose or in the application's own
// projects folder; a path that is not plain is refused whatever it would resolve to.
TEST(CloudDestination, OnlyChosenFoldersAndTheProjectsFolderReceiveAProject) {
    vantrel::test_support::TempDir dir;
    const fs::path data = dir / "data";
    const fs::path picked = dir / "Picked";
    fs::create_directories(data / "Projects" / "Novel");
    fs::create_directories(picked);
    // The picked folder is the only one allowed here. The accepted rows under "Projects" therefore
    // owe their answer to the data folder passed beside the scope.
    vantrel::app_context::AssetScope scope;
    scope.allow_directory(picked);
    struct Case {
        const char* name;
        std::string dest;
        bool chosen;
    };
    const std::string base = dir.path().string();
    // "Restored" is never created, so an accepted folder need not exist yet. "Projects-old" shows
    // that a shared text prefix is not enough; whole path components have to match.
    const Case cases[] = {
        {"a folder the writer picked", (picked / "Restored").string(), true},
        {"the picked folder itself", picked.string(), true},
        {"the projects folder itself", (data / "Projects").string(), true},
        {"a project in the projects folder", (data / "Projects" / "Novel").string(), true},
        {"a folder nobody chose", (dir / "Elsewhere").string(), false},
        {"the application data folder", data.string(), false},
        {"a sibling named like the projects folder", (data / "Projects-old").string(), false},
        {"a relative path", "Picked/Restored", false},
        {"a climb out of the picked folder", base + "/Picked/../Elsewhere", false},
        {"a climb out of the projects folder", base + "/data/Projects/../Other", false},
        {"a dot component", base + "/Picked/./Restored", false},
        {"an empty component", base + "/Picked//Restored", false},
        {"nothing", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_chosen_local_folder(c.dest, scope, data), c.chosen) << c.name;
}
