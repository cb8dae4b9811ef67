// The format store: listing, saving with id choice, deleting, and the id guard.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "vantrel/compile_service/store.hpp"

using namespace vantrel::compile_service;
namespace fs = std::filesystem;
using vantrel::test_support::read_file;
using vantrel::test_support::write_file;

namespace {

// Runs the store's list, save and delete calls on a fixture project in each test, checking both
// the answers and the files left in the formats folder. Some files are written there by hand to
// stand for damaged, misnamed or colliding entries. named() builds a format from an id and a name,
// where an empty id makes the save derive one from the name. ids() reduces a listing to its ids so
// that its order can be compared.
CompileFormat named(std::string id, std::string name) {
    CompileFormat f;
    f.id = std::move(id);
    f.name = std::move(name);
    return f;
}

std::vector<std::string> ids(const std::vector<CompileFormat>& list) {
    std::vector<std::string> out;
    for (const auto& f : list) out.push_back(f.id);
    return out;
}

}  // namespace

TEST(FormatStore, ListingSkipsWhatDoesNotRead) {
    fixture::Project p;
    EXPECT_EQ(list_formats_task(p.root).size(), 3u);
    fs::path dir = formats_dir(p.root);
    // A folder with a .json name must be passed over, not read as a format.
    fs::create_directories(dir / "sub.json");
    write_file(dir / "a.json", R"({"id":"a","name":"b"})");
    // The file name and the id differ on purpose: the listing answers "B", the id in the content.
    write_file(dir / "B2.json", R"({"id":"B","name":"B"})");
    write_file(dir / "x.json", R"({"id":"lower","name":"a"})");
    write_file(dir / "u.json", R"({"id":"umlaut","name":"Ä"})");
    write_file(dir / "notes.txt", R"({"id":"t","name":"t"})");
    write_file(dir / "c.JSON", R"({"id":"c","name":"c"})");
    write_file(dir / "c.json.bak", R"({"id":"c","name":"c"})");
    // std::filesystem treats this whole name as a stem with no extension.
    write_file(dir / ".json", R"({"id":"d","name":"d"})");
    write_file(dir / "bad.json", "{");
    write_file(dir / "bom.json", "\xEF\xBB\xBF{\"id\":\"e\",\"name\":\"e\"}");
    write_file(dir / "noname.json", R"({"id":"f"})");
    write_file(dir / "latin1.json", "{\"id\":\"g\",\"name\":\"\xE9\"}");
    // Built-ins come first, then saved formats by the bytes of their names, not by id or file
    // name: "B" (0x42), "a" (0x61), "b" (0x62), "Ä" (0xC3).
    EXPECT_EQ(ids(list_formats_task(p.root)), (std::vector<std::string>{"builtin:plain-flow", "builtin:document-titles",
                                                                         "builtin:novel-manuscript", "B", "lower", "a", "umlaut"}));
    fs::remove_all(dir);
    // A plain file where the folder belongs has to raise an Io error, not pass for an empty list.
    write_file(dir, "not a folder");
    try {
        list_formats_task(p.root);
        FAIL();
    } catch (const FormatStoreError& e) {
        EXPECT_EQ(e.kind, FormatStoreError::Kind::Io);
        EXPECT_TRUE(std::string(e.what()).starts_with("I/O error: ")) << e.what();
    }
}

TEST(FormatStore, SaveChoosesIds) {
    fixture::Project p;
    fs::path dir = formats_dir(p.root);
    CompileFormat first = save_compile_format(p.root, named("", "My Format"));
    EXPECT_EQ(first.id, "my-format");
    EXPECT_EQ(read_file(dir / "my-format.json"), write_compile_format_pretty(first));
    // An empty id never means an update, so the same name moves on to the next free number.
    EXPECT_EQ(save_compile_format(p.root, named("", "My Format")).id, "my-format-2");
    // Saving the answered record again updates its own file in place.
    first.page_settings.font_size_pt = 11;
    EXPECT_EQ(save_compile_format(p.root, first).id, "my-format");
    EXPECT_EQ(parse_compile_format(read_file(dir / "my-format.json")).page_settings.font_size_pt, 11.0f);
    // A file that holds another id, or does not read, is never overwritten.
    write_file(dir / "x.json", R"({"id":"other","name":"x"})");
    EXPECT_EQ(save_compile_format(p.root, named("x", "X")).id, "x-2");
    write_file(dir / "y.json", "{");
    EXPECT_EQ(save_compile_format(p.root, named("y", "Y")).id, "y-2");
    EXPECT_EQ(read_file(dir / "y.json"), "{");
    EXPECT_EQ(save_compile_format(p.root, named("", "Novel Manuscript (Second Edition)")).id, "novel-manuscript-second-edition");
    // The slug lowers case and turns spaces into hyphens but keeps the accented letter.
    EXPECT_EQ(save_compile_format(p.root, named("", "Café Noir")).id, "café-noir");
    // Takes z and z-2 to z-99. None of these files holds the id "z", so each counts as occupied
    // and the save must go beyond the numbered ids.
    for (int n = 2; n <= 99; ++n) write_file(dir / ("z-" + std::to_string(n) + ".json"), "{}");
    write_file(dir / "z.json", "{}");
    std::string id = save_compile_format(p.root, named("z", "Z")).id;
    // "z-" plus 26 more characters, far longer than a numbered id.
    EXPECT_EQ(id.size(), 28u);
    EXPECT_TRUE(id.starts_with("z-")) << id;
}

TEST(FormatStore, EmptySlugGetsARealFileName) {
    fixture::Project p;
    CompileFormat saved = save_compile_format(p.root, named("", "!!! ???"));
    // A name with nothing usable for a slug falls back to "format"; an empty slug would give the
    // file ".json", which the listing skips.
    EXPECT_EQ(saved.id, "format");
    EXPECT_FALSE(fs::exists(formats_dir(p.root) / ".json"));
    EXPECT_EQ(save_compile_format(p.root, named("", "")).id, "format-2");
    // Three built-ins plus the two just saved, so the one with the empty name is listed too.
    EXPECT_EQ(list_formats_task(p.root).size(), 5u);
}

TEST(FormatStore, GuardedIdsTouchNothing) {
    fixture::Project p;
    try {
        save_compile_format(p.root, named("builtin:plain-flow", "x"));
        FAIL();
    } catch (const FormatStoreError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot save over a built-in format id: builtin:plain-flow");
    }
    // The refusal comes before the save creates any folder.
    EXPECT_FALSE(fs::exists(p.root / ".vantrel"));
    write_file(p.dir.path() / "victim.json", "keep");
    for (const char* id : {"../victim", "a/b", "a\\b", "c:x", ".", ".."}) {
        EXPECT_THROW(save_compile_format(p.root, named(id, "n")), FormatStoreError) << id;
        EXPECT_THROW(delete_format_task(p.root, id), FormatStoreError) << id;
    }
    EXPECT_EQ(read_file(p.dir.path() / "victim.json"), "keep");
    EXPECT_FALSE(fs::exists(p.root / ".vantrel"));
    // The check alone accepts an empty id, which save replaces, and built-in ids, which save
    // refuses by itself.
    EXPECT_TRUE(format_id_passes_check(""));
    EXPECT_TRUE(format_id_passes_check("builtin:a/b"));
}

TEST(FormatStore, Delete) {
    fixture::Project p;
    fs::path dir = formats_dir(p.root);
    fs::create_directories(dir);
    write_file(dir / "x.json", R"({"id":"other","name":"x"})");
    // Deleting a built-in or an absent id is a quiet no-op, unlike the malformed ids above, which
    // throw.
    EXPECT_NO_THROW(delete_format_task(p.root, "builtin:plain-flow"));
    EXPECT_NO_THROW(delete_format_task(p.root, "missing"));
    // Delete goes by file name: x.json is removed although the id inside is "other".
    delete_format_task(p.root, "x");
    EXPECT_FALSE(fs::exists(dir / "x.json"));
    EXPECT_TRUE(fs::exists(dir));
}
