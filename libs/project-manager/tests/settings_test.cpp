/*
 * Fixes the exact bytes and error texts of two JSON files, settings.json and .folder.json, and the
 * display name taken from the settings or the folder name. Writer tests compare whole texts, so
 * key order, indentation and the lack of a final newline all count. Reader tests hand text
 * straight to the deserializers, while file tests go through load_settings and read_folder_meta,
 * whose failures arrive as FileError with a kind and a path. Each test that touches the disk makes
 * its own TempDir, so no files are shared between tests.
 */
#include <gtest/gtest.h>


#include "file_helpers.hpp"
#include "temp_dir.hpp"
#include "vantrel/project_manager/folder_meta.hpp"
#include "vantrel/project_manager/settings.hpp"

using namespace vantrel::project_manager;
namespace fs = std::filesystem;

namespace {

// Returns the message of whatever std::exception f throws. The marker text for a normal return
// makes an unexpected success show up as a plain mismatch against the expected message.
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace

TEST(SettingsFile, NewProjectIsWrittenByteForByte) {
    vantrel::test_support::TempDir dir;
    save_settings(dir.path(), new_project_settings("Harbour"));
    // The empty author is written, but the unset values from backup_dir onwards leave no key at
    // all.
    EXPECT_EQ(read_all(dir / "settings.json"), R"({
  "version": 2,
  "name": "Harbour",
  "author": "",
  "default_language": "en",
  "backup_enabled": true,
  "backup_interval_mins": 30,
  "backup_keep_count": 10
})");
    EXPECT_EQ(load_settings(dir.path()), new_project_settings("Harbour"));
}

TEST(SettingsFile, EveryFieldRoundTripsInTableOrder) {
    ProjectSettings s = new_project_settings("Tide \"Book\"");
    // The largest 32-bit unsigned value; one more is refused by the reader, as the error table
    // below shows.
    s.version = 4294967295u;
    s.author = "A\\B";
    // An empty language must come back empty. The default "en" is for a missing key, not for an
    // empty value.
    s.default_language = "";
    s.backup_enabled = false;
    s.backup_dir = "/backups";
    s.subtitle = "sub";
    s.author_full_name = "Full";
    s.author_sort = "Sort";
    s.publisher = "Pub";
    s.description = "line\nnext\x01";
    s.copyright = "(c)";
    // Order, the empty keyword and the repeated one all have to survive; the list is not treated
    // as a set.
    s.keywords = {"sea", "", "sea"};
    s.created = "2024-01-01";
    std::string text = write_project_settings_json(s);
    EXPECT_EQ(text, R"X({
  "version": 4294967295,
  "name": "Tide \"Book\"",
  "author": "A\\B",
  "default_language": "",
  "backup_enabled": false,
  "backup_interval_mins": 30,
  "backup_keep_count": 10,
  "backup_dir": "/backups",
  "subtitle": "sub",
  "author_full_name": "Full",
  "author_sort": "Sort",
  "publisher": "Pub",
  "description": "line\nnext\u0001",
  "copyright": "(c)",
  "keywords": [
    "sea",
    "",
    "sea"
  ],
  "created": "2024-01-01"
})X");
    EXPECT_EQ(deserialize_project_settings(text), s);
}

TEST(SettingsReader, MissingKeysTakeTheirOwnDefaults) {
    ProjectSettings s = deserialize_project_settings(R"({"name":"N","version":2,"extra":{"x":[1]}})");
    EXPECT_FALSE(s.backup_enabled);  // unlike a new project
    EXPECT_EQ(s.default_language, "en");
    EXPECT_EQ(s.backup_interval_mins, 30u);
    EXPECT_EQ(s.backup_keep_count, 10u);
    // Reading and writing back drops unknown keys and makes defaults explicit: backup_enabled was
    // absent in the input, yet the output states it as false.
    EXPECT_EQ(write_project_settings_json(s).find("extra"), std::string::npos);
    EXPECT_NE(write_project_settings_json(s).find("\"backup_enabled\": false"), std::string::npos);
    EXPECT_EQ(deserialize_project_settings(R"({"version":2,"name":""})").name, "");
    // The array form follows the written key order. Version and name suffice, and the values left
    // off take the same defaults as missing keys.
    EXPECT_EQ(deserialize_project_settings(R"([2,"N"])").name, "N");
    EXPECT_EQ(deserialize_project_settings(R"([2,"N","au","de"])").default_language, "de");
}

TEST(SettingsReader, BadInputIsAJsonErrorNamingTheProblem) {
    struct Case {
        std::string input;
        std::string error;
    };
    // The column is where reading stopped. In {"version":-1 the number ends at column 13; a
    // duplicate is reported at the end of the repeated key, before its value; a missing field is
    // reported at the closing bracket. Optional keys may be left out but not set to null. In the
    // 17-element array the extra 0 itself sits at column 54.
    const std::vector<Case> cases = {
        {"{}", "missing field `version` at line 1 column 2"},
        {R"({"version":2})", "missing field `name` at line 1 column 13"},
        {R"({"version":-1,"name":""})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
        {R"({"version":4294967296,"name":""})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
        {R"({"version":2.0,"name":""})", "invalid type: floating point `2.0`, expected u32 at line 1 column 14"},
        {R"({"version":2,"name":"","backup_dir":null})", "invalid type: null, expected a string at line 1 column 40"},
        {R"({"version":2,"name":"","keywords":null})", "invalid type: null, expected a sequence at line 1 column 38"},
        {R"({"version":2,"name":"","keywords":[1]})", "invalid type: integer `1`, expected a string at line 1 column 36"},
        {R"({"version":2,"name":"","backup_enabled":"yes"})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 45"},
        {R"({"version":2,"name":"","name":""})", "duplicate field `name` at line 1 column 29"},
        {"[2]", "invalid length 1, expected struct ProjectSettings with 16 elements at line 1 column 3"},
        {R"([2,"n","","en",true,30,10,"","","","","","","",[],"",0])", "trailing characters at line 1 column 54"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"5", "invalid type: integer `5`, expected struct ProjectSettings at line 1 column 1"},
        {R"({"version":2,"name":""} {})", "trailing characters at line 1 column 25"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of([&] { deserialize_project_settings(c.input); }), c.error) << c.input;
}

TEST(SettingsFile, ReadFailuresAreIoAndCarryThePath) {
    vantrel::test_support::TempDir dir;
    const std::string path = (dir / "settings.json").string();
    try {
        load_settings(dir.path());
        FAIL();
    } catch (const FileError& e) {
        EXPECT_TRUE(e.is_not_found());
        // rfind with start 0 can match only at the beginning, so this is a prefix test. The rest
        // of the message is left unchecked.
        EXPECT_EQ(std::string(e.what()).rfind("I/O error at " + path + ": ", 0), 0u);
    }
    // Byte 0xff never occurs in UTF-8. Such a file counts as a read failure of kind Io, not as a
    // JSON error.
    write_all(dir / "settings.json", "{\"version\":2,\"name\":\"\xff\"}");
    try {
        load_settings(dir.path());
        FAIL();
    } catch (const FileError& e) {
        EXPECT_EQ(e.kind(), FileError::Kind::Io);
        EXPECT_FALSE(e.is_not_found());
    }
    write_all(dir / "settings.json", "{\"version\":2}");
    EXPECT_EQ(error_of([&] { load_settings(dir.path()); }),
              "JSON error in " + path + ": missing field `name` at line 1 column 13");
    // The regular file has to go first, since create_symlink fails when the name is already taken.
    fs::remove(dir / "settings.json");
    fs::create_symlink(dir / "gone.json", dir / "settings.json");
    try {
        load_settings(dir.path());
        FAIL();
    } catch (const FileError& e) {
        EXPECT_EQ(e.kind(), FileError::Kind::Io);
        EXPECT_FALSE(e.is_not_found()) << "a dangling link is not a missing file";
    }
}

TEST(SettingsFields, KeysMatchExactly) {
    // The numbers are zero-based positions in the written key order: backup_dir is the eighth key,
    // hence 7, and created the last of 16, hence 15.
    EXPECT_EQ(project_settings_field("version"), 0);
    EXPECT_EQ(project_settings_field("backup_dir"), 7);
    EXPECT_EQ(project_settings_field("created"), 15);
    // Keys are neither trimmed nor case-folded, so "Name" and "name " find nothing.
    for (std::string key : {"", "Name", " name", "name "}) EXPECT_FALSE(project_settings_field(key)) << key;
    EXPECT_EQ(folder_meta_field("synopsis"), 2);
    EXPECT_FALSE(folder_meta_field("Title"));
}

TEST(DisplayName, StoredNameElseFolderName) {
    vantrel::test_support::TempDir dir;
    struct Case {
        std::string folder;
        std::optional<std::string> settings;
        std::string expected;
    };
    // Only the lowercase suffix is cut, and a folder named just ".vantrel" is left with an empty
    // name. A stored name of two spaces counts as a name, while an empty one, a missing file or
    // broken JSON falls back to the folder.
    const std::vector<Case> cases = {
        {"Novel.vantrel", std::nullopt, "Novel"},
        {"Novel.VANTREL", std::nullopt, "Novel.VANTREL"},
        {".vantrel", std::nullopt, ""},
        {"Plain", R"({"version":2,"name":"  "})", "  "},
        {"Empty.vantrel", R"({"version":2,"name":""})", "Empty"},
        {"Broken.vantrel", "{", "Broken"},
    };
    for (const auto& c : cases) {
        fs::create_directories(dir / c.folder);
        if (c.settings) write_all(dir / c.folder / "settings.json", *c.settings);
        EXPECT_EQ(project_display_name(dir / c.folder), c.expected) << c.folder;
    }
    EXPECT_EQ(project_display_name(fs::path("/")), "");
    // A trailing slash leaves std::filesystem with an empty last component, so the name must come
    // from the one before it. This folder is never created, which shows that the path alone is
    // enough.
    EXPECT_EQ(project_display_name(dir.path() / "Trail.vantrel/"), "Trail");
    // The invalid byte becomes U+FFFD, the bytes EF BF BD, and folder_name_text keeps the suffix
    // that the display name drops.
    EXPECT_EQ(folder_name_text(fs::path("/x/\xff.vantrel")), "\xEF\xBF\xBD.vantrel");
}

TEST(FolderMetaFile, WrittenByteForByteAndReadBack) {
    vantrel::test_support::TempDir dir;
    FolderMeta m{"01J0000000000000000000000A", "Part One", std::nullopt};
    write_folder_meta(dir.path(), m);
    // An absent synopsis is written as null, whereas the optional keys of settings.json are left
    // out.
    EXPECT_EQ(read_all(dir / ".folder.json"), R"({
  "ulid": "01J0000000000000000000000A",
  "title": "Part One",
  "synopsis": null
})");
    EXPECT_EQ(read_folder_meta(dir.path()), m);
    // An empty synopsis must stay distinct from none after a round trip.
    m.synopsis = "";
    write_folder_meta(dir.path(), m);
    EXPECT_EQ(read_folder_meta(dir.path()), m);
}

TEST(FolderMetaReader, FormsAndErrors) {
    EXPECT_EQ(deserialize_folder_meta(R"({"ulid":"u","title":"t","other":[1,{"x":null}]})"),
              (FolderMeta{"u", "t", std::nullopt}));
    EXPECT_EQ(deserialize_folder_meta(R"({"ulid":"u","title":"t","synopsis":null})"), (FolderMeta{"u", "t", std::nullopt}));
    EXPECT_EQ(deserialize_folder_meta(R"(["u","t","s"])"), (FolderMeta{"u", "t", "s"}));
    struct Case {
        std::string input;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"({"ulid":"u"})", "missing field `title` at line 1 column 12"},
        {R"({"synopsis":"s"})", "missing field `ulid` at line 1 column 16"},
        {R"({"ulid":"u","title":"t","title":"t"})", "duplicate field `title` at line 1 column 31"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n", "EOF while parsing a value at line 2 column 0"},
        {R"(["u"])", "invalid length 1, expected struct FolderMeta with 3 elements at line 1 column 5"},
        {R"(["u","t",null,1])", "trailing characters at line 1 column 15"},
        {R"({"ulid":1,"title":"t"})", "invalid type: integer `1`, expected a string at line 1 column 9"},
        {"true", "invalid type: boolean `true`, expected struct FolderMeta at line 1 column 4"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { deserialize_folder_meta(c.input); }), c.error) << c.input;
}

TEST(FolderMetaFile, OnlyAMissingFileMeansNoMetadata) {
    vantrel::test_support::TempDir dir;
    // A folder without the file and a folder that does not exist both read as no metadata, with no
    // exception.
    EXPECT_FALSE(read_folder_meta(dir.path()));
    EXPECT_FALSE(read_folder_meta(dir / "removed"));
    try {
        // Writing does not create the folder, so the same missing folder that reads as empty is an
        // Io failure here.
        write_folder_meta(dir / "removed", FolderMeta{"u", "t", {}});
        FAIL();
    } catch (const FileError& e) {
        EXPECT_EQ(e.kind(), FileError::Kind::Io);
        EXPECT_EQ(std::string(e.what()).rfind("I/O error at " + (dir / "removed/.folder.json").string() +
                                                  ": I/O error writing ",
                                              0),
                  0u);
    }
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        FileError::Kind kind;
    };
    // Something exists under the file's name in every case, so none may read as no metadata. In
    // the third, c3 opens a two-byte UTF-8 sequence that 28 cannot continue, so it fails as Io
    // before its JSON matters; the last is valid text without a title and fails as Json.
    const std::vector<Case> cases = {
        {"directory", [](const fs::path& f) { fs::create_directories(f / ".folder.json"); }, FileError::Kind::Io},
        {"dangling link", [](const fs::path& f) { fs::create_symlink(f / "none", f / ".folder.json"); }, FileError::Kind::Io},
        {"not utf-8", [](const fs::path& f) { write_all(f / ".folder.json", "{\"ulid\":\"\xc3\x28\",\"title\":\"\"}"); },
         FileError::Kind::Io},
        {"bad json", [](const fs::path& f) { write_all(f / ".folder.json", "{\"ulid\":\"u\"}"); }, FileError::Kind::Json},
    };
    for (const auto& c : cases) {
        fs::path folder = dir / c.name;
        fs::create_directories(folder);
        c.make(folder);
        try {
            read_folder_meta(folder);
            // ADD_FAILURE records the miss and lets the loop go on, where FAIL would leave the
            // test and skip the remaining cases.
            ADD_FAILURE() << c.name;
        } catch (const FileError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.name;
            EXPECT_EQ(e.path_text(), (folder / ".folder.json").string());
        }
    }
}
