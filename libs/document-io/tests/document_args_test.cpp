/*
 * Checks how document arguments and metadata turn into JSON and back, which tags become keywords,
 * and which paths a project accepts. The JSON tests compare dumped text, so they pin key order as
 * well as values. The path test builds a real directory tree with symbolic links in a temporary
 * folder, then runs one table of paths that must resolve and one that must be refused. The order
 * inside it matters, because the links have to exist before any path is resolved.
 */
#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "vantrel/document_io/document_args.hpp"

using namespace vantrel::document_io;
using nlohmann::json;
using vantrel::test_support::TempDir;

// Sends extra fields from JSON into metadata and back, then converts hand-built YAML values that
// have no direct JSON form.
TEST(DocumentArgs, JsonAndFrontMatterValues) {
    json extra = {{"zeta", 1}, {"alpha", {{"b", {1, 2.5, nullptr, true}}, {"a", "x"}}}, {"neg", -3}};
    MetaArgs a;
    a.id = "X";
    a.title = "T";
    a.extra = extra;
    DocumentMeta m = document_meta_from_args(a);
    EXPECT_TRUE(m.rev.empty());
    ASSERT_EQ(m.extra.size(), 3u);
    // "zeta" was given first, yet "alpha" comes out first: the extra fields are ordered by key,
    // not by input.
    EXPECT_EQ(m.extra.begin()->first, "alpha");
    nlohmann::ordered_json back = extra_to_json(m.extra);
    EXPECT_EQ(back.dump(), R"({"alpha":{"a":"x","b":[1,2.5,null,true]},"neg":-3,"zeta":1})");

    // Tags dropped, non-finite floats null, huge integers as floats, non-string keys left out.
    ExtraMap e;
    e["t"] = YamlValue::tagged("!x", YamlValue::string("v"));
    // JSON has no way to write infinity, so null is expected in its place.
    e["inf"] = YamlValue::floating(HUGE_VAL);
    // The largest unsigned 64-bit value is expected as the nearest double, printed as
    // 1.8446744073709552e+19.
    e["big"] = YamlValue::integer(std::uint64_t{18446744073709551615ull});
    // The integer key 1 has to disappear, and "z" before "a" has to come out sorted, also inside a
    // nested mapping.
    e["m"] = YamlValue::mapping({{YamlValue::integer(std::uint64_t{1}), YamlValue::string("one")},
                                 {YamlValue::string("z"), YamlValue::string("zed")},
                                 {YamlValue::string("a"), YamlValue::string("ay")}});
    EXPECT_EQ(extra_to_json(e).dump(), R"({"big":1.8446744073709552e+19,"inf":null,"m":{"a":"ay","z":"zed"},"t":"v"})");
}

TEST(DocumentArgs, KeywordsFromTags) {
    ExtraMap e;
    EXPECT_TRUE(keywords_from_tags(e).empty());
    // A single string counts as a list of one.
    e["tags"] = YamlValue::string("solo");
    EXPECT_EQ(keywords_from_tags(e), std::vector<std::string>{"solo"});
    // Of the four items only two survive: the empty string and the number are skipped, while the
    // tagged "b" is used without its tag.
    e["tags"] = YamlValue::sequence({YamlValue::string("a"), YamlValue::string(""), YamlValue::integer(std::uint64_t{3}),
                                     YamlValue::tagged("!t", YamlValue::string("b"))});
    EXPECT_EQ(keywords_from_tags(e), (std::vector<std::string>{"a", "b"}));
    // An empty string gives no keyword at all, not one empty keyword.
    e["tags"] = YamlValue::string("");
    EXPECT_TRUE(keywords_from_tags(e).empty());
}

TEST(DocumentArgs, ReadAnswerKeyOrderAndNulls) {
    Document d;
    d.meta.id = "X";
    d.meta.title = "T";
    d.body = "b";
    d.hash = "h";
    // Unset fields appear as null and keywords as an empty list, but "extra" is left out
    // altogether while there is nothing in it.
    EXPECT_EQ(to_json(document_dto_from(d)).dump(),
              R"({"ulid":"X","title":"T","synopsis":null,"language":null,"label":null,"status":null,"notes":null,)"
              R"("keywords":[],"target":null,"deadline":null,"body":"b","content_hash":"h"})");
    // A null the user wrote is still an entry, so it has to show up in the answer once "extra"
    // appears.
    d.meta.extra["zeta"] = YamlValue::null();
    d.meta.extra["alpha"] = YamlValue::boolean(true);
    d.meta.target = 7;
    auto j = to_json(document_dto_from(d));
    EXPECT_EQ(j["extra"].dump(), R"({"alpha":true,"zeta":null})");
    EXPECT_EQ(j["target"], 7);
}

// The "outside" folder is a sibling of the project, so a link or ".." that reaches it has left the
// root.
TEST(DocumentArgs, PathsStayInsideTheProject) {
    TempDir dir;
    auto root = dir.path() / "project";
    std::filesystem::create_directories(root / "Chapters");
    std::filesystem::create_directories(dir.path() / "outside");
    std::filesystem::create_symlink(dir.path() / "outside", root / "escape");
    std::filesystem::create_symlink(root / "Chapters", root / "inner-link");
    std::filesystem::create_symlink(dir.path() / "outside" / "x.md", root / "file-link.md");
    // Relative links, chains, loops and links to names that do not exist yet.
    std::filesystem::create_symlink("../outside", root / "up-and-out");
    // A relative link is read from the folder that holds it, so this one leads from Chapters back
    // to Chapters itself.
    std::filesystem::create_symlink("../Chapters", root / "Chapters" / "back");
    std::filesystem::create_symlink("inner-link", root / "chain");
    // These two links point at each other and never reach a real file.
    std::filesystem::create_symlink("loop-b", root / "loop-a");
    std::filesystem::create_symlink("loop-a", root / "loop-b");
    std::filesystem::create_symlink("Chapters/Not yet.md", root / "dangling-in.md");
    std::filesystem::create_symlink("../outside/none.md", root / "dangling-out.md");

    // An input and the path expected relative to the root, with forward slashes and without "." or
    // ".." steps.
    struct Ok {
        std::string in;
        std::string relative;
    };
    // Links that stay inside the project are accepted, and the result keeps the link's name:
    // "chain/One.md" is not rewritten to "Chapters/One.md". The files need not exist.
    const std::vector<Ok> ok = {
        {"Chapters/One.md", "Chapters/One.md"},
        {"Chapters\\One.md", "Chapters/One.md"},
        {"./Chapters//One.md", "Chapters/One.md"},
        {"Chapters/../Two.md", "Two.md"},
        {(root / "Chapters" / "One.md").string(), "Chapters/One.md"},
        {"inner-link/One.md", "inner-link/One.md"},
        {"new folder/New.md", "new folder/New.md"},
        {"Chapters/back/One.md", "Chapters/back/One.md"},
        {"chain/One.md", "chain/One.md"},
        {"dangling-in.md", "dangling-in.md"},
    };
    for (const auto& c : ok) {
        // Catching the error here reports the input that failed and lets the remaining cases run.
        try {
            ProjectPath p = resolve_project_path(root, c.in);
            EXPECT_EQ(p.relative, c.relative) << c.in;
            EXPECT_EQ(p.absolute, (root / c.relative).lexically_normal()) << c.in;
            // Said to be canonical only when following its links changes nothing.
            if (p.canonical) EXPECT_EQ(std::filesystem::weakly_canonical(p.absolute), p.absolute) << c.in;
            const bool through_link = c.relative.starts_with("inner-link") || c.relative.starts_with("Chapters/back") ||
                                      c.relative.starts_with("chain") || c.relative.starts_with("dangling");
            // The temporary folder may itself be reached through a link on some systems, so
            // canonical is expected only when the root is canonical and the path crosses no link.
            EXPECT_EQ(p.canonical, std::filesystem::canonical(root) == root && !through_link) << c.in;
        } catch (const DocumentError& e) {
            ADD_FAILURE() << c.in << ": " << e.what();
        }
    }
    // A root given with a trailing separator works the same.
    EXPECT_EQ(resolve_project_path(root.string() + "/", "a.md").relative, "a.md");
    // So does a root reached through a link, or named with a detour: its links count as the
    // project, and the links inside it are judged from where it really is.
    std::filesystem::create_symlink(root, dir.path() / "project-link");
    // The file's path has no link inside the project, but the root given here is one, so the
    // result cannot be canonical.
    EXPECT_FALSE(resolve_project_path(dir.path() / "project-link", "Chapters/One.md").canonical);
    for (const auto& other : {dir.path() / "project-link", dir.path() / "outside" / ".." / "project"}) {
        // The ".." has to cancel "up-and-out" by name. Following the link first would make ".."
        // the temporary folder, and the path would miss the project.
        EXPECT_EQ(resolve_project_path(other, "up-and-out/../Chapters/One.md").relative, "Chapters/One.md") << other;
        EXPECT_EQ(resolve_project_path(other, "chain/One.md").relative, "chain/One.md") << other;
        for (const char* out : {"escape/x.md", "up-and-out/x.md", "dangling-out.md"})
            EXPECT_THROW(resolve_project_path(other, out), DocumentError) << other << " " << out;
    }

    // The root itself is refused in each spelling, since a document needs a name below it. The
    // "-sibling" entry shares the root's leading characters but is another folder, so comparing
    // text alone would let it through. The last entry passes its length of 13 because the string
    // would otherwise end at the NUL and become plain "a.md".
    const std::vector<std::string> refused = {
        "",
        ".",
        "..",
        "../outside/x.md",
        "Chapters/../../outside/x.md",
        "..\\outside\\x.md",
        (dir.path() / "outside" / "x.md").string(),
        "/etc/passwd",
        root.string(),
        root.string() + "-sibling/a.md",
        "escape/x.md",
        "file-link.md",
        "up-and-out/x.md",
        "loop-a/x.md",
        "dangling-out.md",
        std::string("a.md\0/../../x", 13),
    };
    for (const auto& in : refused) {
        try {
            resolve_project_path(root, in);
            ADD_FAILURE() << "accepted " << in;
        } catch (const DocumentError& e) {
            // The kind is checked too, so an unrelated DocumentError does not count as a refusal.
            EXPECT_EQ(e.kind(), DocumentError::Kind::InvalidPath) << in;
        }
    }
}
