// Paths that must stay inside the project, canvases, image assets and the asset scan, folders.
#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/binder_model/tree.hpp"
#include "vantrel/platform/ulid.hpp"
#include "vantrel/project_manager/folder_meta.hpp"
#include "vantrel/story_bible/error.hpp"
#include "vantrel/story_bible/files.hpp"
#include "vantrel/story_bible/paths.hpp"

using namespace vantrel;
using namespace vantrel::story_bible;
namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

// Missing parent folders are made first, so each test can lay out its files by full path.
void put_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    write_file(p, bytes);
}

}  // namespace

TEST(ConfinePath, RefusesWhatLeavesTheProject) {
    test_support::TempDir dir;
    // The project is a subfolder of the temporary folder, which leaves room for a real file
    // outside it. The escaping paths thus lead to something that exists and cannot be refused
    // merely for being missing.
    const fs::path root = dir.path() / "p";
    put_file(root / "StoryBible/a.md", "x");
    put_file(dir.path() / "secret.md", "s");
    // Two kinds of link are prepared, one to a folder above the project and one straight to the
    // file. Neither path contains a double dot, so a check on the text alone would let both
    // through.
    fs::create_directory_symlink(dir.path(), root / "StoryBible/up");
    fs::create_symlink(dir.path() / "secret.md", root / "StoryBible/link.md");
    // The folder exists but x.md in it does not: a path to a file still to be created must be
    // accepted.
    fs::create_directories(root / "Manuscript");

    struct Case {
        std::string path;
        // When set, the path must lie below StoryBible and not merely inside the project, which is
        // why Manuscript/x.md appears twice with opposite results.
        bool bible_only;
        bool ok;
    };
    // StoryBible/../../secret.md goes up from StoryBible to the project and once more to the
    // temporary folder. The folders StoryBible and . are refused because a path must name
    // something below the limit, not the limit itself. The length of 16 keeps the zero byte and
    // the .md after it in the string.
    const Case cases[] = {
        {"StoryBible/a.md", true, true},
        {"StoryBible\\a.md", true, true},
        {"StoryBible/./a.md", true, true},
        {"Manuscript/x.md", false, true},
        {"Manuscript/x.md", true, false},
        {"", false, false},
        {"/etc/passwd", false, false},
        {(root / "StoryBible/a.md").string(), false, false},  // absolute, even inside
        {"StoryBible/../../secret.md", false, false},
        {"StoryBible/up/secret.md", false, false},  // through a folder link
        {"StoryBible/link.md", false, false},       // a file link
        {std::string("StoryBible/a\0.md", 16), true, false},
        {"StoryBible", true, false},
        {".", false, false},
    };
    for (const auto& c : cases) {
        if (c.ok) {
            EXPECT_NO_THROW(confine_path(root, c.path, c.bible_only)) << c.path;
        } else {
            EXPECT_THROW(confine_path(root, c.path, c.bible_only), StoryBibleError) << c.path;
        }
    }
    // The returned relative path uses forward slashes whatever the caller wrote, so one file has
    // one spelling.
    EXPECT_EQ(confine_path(root, "StoryBible\\a.md", true).relative, "StoryBible/a.md");
    // For the index a bad path is an empty result and not an exception, unlike confine_path.
    EXPECT_FALSE(index_path_file(root, "../secret.md"));
    EXPECT_TRUE(index_path_file(root, "StoryBible/a.md"));
}

TEST(Canvases, ResolveLoadSave) {
    test_support::TempDir dir;
    const fs::path root = dir.path();
    const std::string id = platform::new_ulid();
    // Without a path the file name is built from the id, and both ways of asking for that file
    // must agree.
    auto [by_id, rel] = resolve_canvas_file(root, id, std::nullopt);
    EXPECT_EQ(rel, "StoryBible/canvases/" + id + ".flow.json");
    EXPECT_EQ(by_id, canvas_file_path(root, id));
    // A missing canvas gives no value, which is different from the empty string that a saved empty
    // canvas gives further down.
    EXPECT_FALSE(load_canvas(by_id));
    EXPECT_FALSE(fs::exists(canvases_dir(root)));  // a load creates nothing

    // The content is stored and returned as it is. It is not parsed, so text that is no JSON
    // survives the round trip.
    save_canvas(by_id, "not json {");
    EXPECT_EQ(load_canvas(by_id), "not json {");
    save_canvas(by_id, "");
    EXPECT_EQ(load_canvas(by_id), "");
    // No temporary file is left beside it.
    std::size_t files = 0;
    for (auto& e : fs::directory_iterator(canvases_dir(root))) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);

    // The bytes are written directly to the file to get invalid UTF-8 in place. The path also
    // shows that a canvas may live outside StoryBible.
    put_file(root / "Boards/bad.flow.json", std::string("\xff\xfe", 2));
    auto [bad, bad_rel] = resolve_canvas_file(root, id, std::string("Boards/bad.flow.json"));
    // EXPECT_THROW cannot look at the message, so the exception is caught by hand, and ADD_FAILURE
    // covers the case where nothing is thrown.
    try {
        load_canvas(bad);
        ADD_FAILURE();
    } catch (const StoryBibleError& e) {
        EXPECT_STREQ(e.what(), "stream did not contain valid UTF-8");
    }

    // The first two rows fail on the id, which is checked because it becomes the file name. The
    // others have a valid id and fail on the path: it must stay relative and inside the project,
    // end in .flow.json and have a name before that ending.
    for (auto [cid, path] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"../../x", std::nullopt}, {"short", std::nullopt}, {id, std::string("../x.flow.json")},
             {id, std::string("/tmp/x.flow.json")}, {id, std::string("StoryBible/a.md")}, {id, std::string(".flow.json")}}) {
        EXPECT_THROW(resolve_canvas_file(root, cid, path), StoryBibleError) << cid << " " << path.value_or("-");
    }
    // A failed write leaves the old canvas whole: a folder in the temporary file's place.
    auto [board, board_rel] = resolve_canvas_file(root, id, std::string("Boards/map.flow.json"));
    save_canvas(board, "{\"v\":1}");
    // A folder with something in it stands under the canvas's own name. A file cannot replace a
    // folder, so this save must throw, and the canvas saved just before must still read back
    // unchanged.
    fs::create_directories(root / "Boards" / "cannot-write.flow.json" / "x");
    auto [blocked, blocked_rel] = resolve_canvas_file(root, id, std::string("Boards/cannot-write.flow.json"));
    EXPECT_THROW(save_canvas(blocked, "{}"), StoryBibleError);
    EXPECT_EQ(load_canvas(board), "{\"v\":1}");
}

TEST(Assets, ExtensionsNamesAndTitles) {
    // Leading dots are removed and letters lowered, but spaces are not trimmed, so "PNG " is
    // unknown. Anything unknown becomes webp, and jpeg stays jpeg without being turned into jpg.
    const std::pair<const char*, const char*> exts[] = {
        {"PNG", "png"}, {".png", "png"}, {"..png", "png"}, {"JPEG", "jpeg"}, {"jpg", "jpg"}, {"Gif", "gif"},
        {"svg", "webp"}, {"webp", "webp"}, {"bmp", "webp"}, {"", "webp"}, {" png", "webp"}, {"PNG ", "webp"},
    };
    for (auto [in, out] : exts) EXPECT_EQ(normalize_asset_ext(in), out) << in;

    struct Part {
        const char* in;
        const char* path;
        const char* name;
        const char* folder;
        const char* title;
    };
    // The title loses the extension and then keeps what follows the last remaining dot: a.b.png
    // becomes a.b and then b. A bare name gets the folder StoryBible/assets while its path stays
    // bare. In /a.png the slash comes first, so the folder is empty.
    const Part parts[] = {
        {"StoryBible/assets/a.png", "StoryBible/assets/a.png", "a.png", "StoryBible/assets", "a"},
        {"StoryBible\\assets\\a.b.png", "StoryBible/assets/a.b.png", "a.b.png", "StoryBible/assets", "b"},
        {"a.png", "a.png", "a.png", "StoryBible/assets", "a"},
        {"/a.png", "/a.png", "a.png", "", "a"},
        {"photo", "photo", "photo", "StoryBible/assets", "photo"},
        {"x/.png", "x/.png", ".png", "x", ""},
    };
    for (const auto& p : parts) {
        ImagePath got = image_path_parts(p.in);
        EXPECT_EQ(got.path, p.path) << p.in;
        EXPECT_EQ(got.name, p.name) << p.in;
        EXPECT_EQ(got.folder, p.folder) << p.in;
        EXPECT_EQ(got.title, p.title) << p.in;
    }
    EXPECT_EQ(asset_title("dragon.old.png"), "old");

    test_support::TempDir dir;
    // Splitting a path does not judge it, so /a.png is taken apart above but refused here. The
    // last row fails because no file name follows the slash.
    for (const char* bad : {"../../x.png", "/home/u/.bashrc", "Manuscript/a.png", "/a.png", "StoryBible/..",
                            "StoryBible/assets/"})
        EXPECT_THROW(checked_image_path(dir.path(), bad), StoryBibleError) << bad;
    EXPECT_EQ(checked_image_path(dir.path(), "a.png").folder, "StoryBible/assets");

    // A name needs both a stem and a known extension, so .png and png alone are no images, while
    // the case of the extension does not matter.
    for (auto [name, ok] : std::vector<std::pair<std::string, bool>>{
             {"cover.PNG", true}, {"a.jpeg", true}, {"b.webp", true}, {".png", false}, {"notes.txt", false},
             {"scan.tiff", false}, {"png", false}})
        EXPECT_EQ(is_asset_image_name(name), ok) << name;
}

TEST(Assets, SaveAndScan) {
    test_support::TempDir dir;
    const fs::path root = dir.path();
    // Both calls save the same bytes as the same type. The names must still differ, because each
    // save makes a new ULID and does not look for equal content.
    const std::string a = save_asset(root, std::string("\x89PNG", 4), "PNG");
    const std::string b = save_asset(root, std::string("\x89PNG", 4), ".png");
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.starts_with("StoryBible/assets/") && a.ends_with(".png"));
    // StoryBible/assets/ is 18 characters long and a ULID has 26, so this cuts out just the stem
    // of the file name.
    EXPECT_TRUE(platform::is_valid_ulid(a.substr(18, 26)));
    EXPECT_EQ(read_file(root / a), std::string("\x89PNG", 4));
    // Empty content is still saved, and the empty extension makes it a .webp file, which counts in
    // the scan below.
    EXPECT_EQ(read_file(root / save_asset(root, "", "")), "");

    const fs::path assets = root / "StoryBible/assets";
    put_file(assets / "x.jpg", "j");
    put_file(assets / "notes.txt", "t");
    // The folder and the link both have image names, so the scan has to look at what an entry is
    // and not only at its extension.
    fs::create_directories(assets / "sub.png");
    fs::create_symlink(root / a, assets / "link.png");
    // The second argument lists names to leave out. They are bare file names, so the folder prefix
    // is cut from the path first.
    auto names = asset_candidates(assets, {a.substr(18)});
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 3u);  // b, the empty .webp and x.jpg; not a, not the folder, not the link
    EXPECT_NE(std::find(names.begin(), names.end(), "x.jpg"), names.end());
}

TEST(Folders, MetaAndWritersFolders) {
    test_support::TempDir dir;
    const fs::path root = dir.path();
    ensure_folder_with_meta(root / "StoryBible", "StoryBible");
    auto meta = project_manager::read_folder_meta(root / "StoryBible");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->title, "StoryBible");
    EXPECT_FALSE(meta->synopsis);
    const std::string before = read_file(root / "StoryBible/.folder.json");
    // A folder that already has its metadata file keeps it byte for byte, so the title Other is
    // ignored.
    ensure_folder_with_meta(root / "StoryBible", "Other");
    EXPECT_EQ(read_file(root / "StoryBible/.folder.json"), before);

    binder_model::BinderTree tree = binder_model::new_node_maps(root);
    // The folder on disk gets the slug, while the title in the tree and in the metadata keeps the
    // writer's spelling. A second folder of the same title gets the suffix -2.
    EXPECT_EQ(create_bible_folder_in_tree(tree, "Villains", std::nullopt), "StoryBible/villains");
    EXPECT_EQ(create_bible_folder_in_tree(tree, "Villains", std::nullopt), "StoryBible/villains-2");
    EXPECT_EQ(create_bible_folder_in_tree(tree, "!!!", std::string("StoryBible/Places/North")),
              "StoryBible/Places/North/entry");
    // Only the new folder receives a metadata file. Places, created on the way to it, does not.
    EXPECT_TRUE(fs::exists(root / "StoryBible/Places/North/entry/.folder.json"));
    EXPECT_FALSE(fs::exists(root / "StoryBible/Places/.folder.json"));
    auto villains = project_manager::read_folder_meta(root / "StoryBible/villains");
    ASSERT_TRUE(villains);
    EXPECT_EQ(villains->title, "Villains");
    for (const auto& [u, n] : tree.nodes) EXPECT_NE(u, villains->ulid);  // the file's id is its own
    std::size_t titled = 0;
    // Both folders keep the title Villains in the tree, since only the disk name has to be unique.
    for (const auto& [u, n] : tree.nodes) titled += n.title == "Villains";
    EXPECT_EQ(titled, 2u);
    EXPECT_THROW(create_bible_folder_in_tree(tree, "x", std::string("Manuscript")), StoryBibleError);
    EXPECT_THROW(create_bible_folder_in_tree(tree, "x", std::string("/abs")), StoryBibleError);
}
