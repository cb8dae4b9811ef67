// Entry types, the front-matter scanner, the entry list, entry creation in the tree, and the
// front-matter changes of a save and a type change.
#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/binder_model/tree.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/story_bible/entries.hpp"
#include "vantrel/story_bible/entry_types.hpp"
#include "vantrel/story_bible/error.hpp"
#include "vantrel/story_bible/paths.hpp"

using namespace vantrel;
using namespace vantrel::story_bible;
namespace fs = std::filesystem;
namespace dio = vantrel::document_io;
using dio::YamlValue;
using test_support::read_file;
using test_support::write_file;

namespace {

// Parent folders are created first, so a test can name a deeply nested file in one call without
// preparing its tree.
void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    write_file(p, bytes);
}

}  // namespace

// The sizes count the items of each type's own fields list and do not descend into groups, so a
// group such as the spine counts once here however many members it has.
TEST(EntryTypes, CatalogueShapeAndJson) {
    auto types = builtin_entry_templates();
    ASSERT_EQ(types.size(), 14u);
    std::size_t fields = 0;
    for (const auto& t : types) fields += t.fields.size();
    EXPECT_EQ(fields, 106u);
    EXPECT_EQ(types.front().entry_type, "Character");
    EXPECT_EQ(types.back().entry_type, "Note");

    // Callers own their copy.
    types[0].fields.clear();
    // The catalogue is fetched anew after the local copy was emptied. The 23 fields of Character
    // must be back, so clearing one caller's list may not reach the next caller.
    EXPECT_EQ(builtin_entry_templates()[0].fields.size(), 23u);

    // The JSON is compared as dumped text because comparing parsed objects would not show the
    // order of the keys, which is part of what is being pinned here.
    const auto j = entry_type_schemas_json();
    const std::string text = j.dump();
    // Declaration order, options and members only where they have items, raw UTF-8 labels.
    EXPECT_TRUE(text.starts_with(R"([{"entryType":"Character","folder":"Characters","fields":[{"key":"aliases","label":"Aliases","kind":"list"},)"))
        << text.substr(0, 200);
    EXPECT_NE(text.find(R"({"key":"role","label":"Role","kind":"select","options":["protagonist",)"), std::string::npos);
    EXPECT_NE(text.find(R"("label":"Ghost → Wound → Lie → Weakness → Truth","kind":"spine-group","members":[{"key":"ghost","label":"Ghost","kind":"textarea"})"),
              std::string::npos);
    EXPECT_NE(text.find("Goal · Motivation · Conflict"), std::string::npos);
    // Note has no fields, yet its empty array is still written. That differs from options and
    // members, which are left out of a field when they have no items.
    EXPECT_TRUE(text.ends_with(R"({"entryType":"Note","folder":"Notes","fields":[]}])"));

    // The agents' form keeps its object keys sorted.
    EXPECT_TRUE(entry_type_schemas_value()[13].dump() == R"({"entryType":"Note","fields":[],"folder":"Notes"})");
}

TEST(EntryTypes, FieldKeysAndLeafFields) {
    const auto value = entry_type_schemas_value();
    std::vector<std::string> keys;
    // Keys are gathered depth first, with a group's own key ahead of its members: want_need is
    // followed by want and need, and spine by ghost, wound, lie, flaw and truth.
    collect_field_keys(value[0]["fields"], keys);
    const std::vector<std::string> head = {"aliases", "pronouns", "role", "affiliations", "age", "occupation",
                                           "appearance", "voice", "want_need", "want", "need", "spine", "ghost",
                                           "wound", "lie", "flaw", "truth", "gmc", "goal", "motivation", "conflict",
                                           "arc_type"};
    // This has to be an ASSERT, because the next check builds a range of head.size() items from
    // keys.begin() and would run past the end of a shorter list. Comparing only the first 22 keys
    // leaves room for fields after arc_type.
    ASSERT_GE(keys.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + head.size()), head);

    keys.clear();
    collect_field_keys(value[12]["fields"], keys);  // Beat
    EXPECT_EQ(keys, (std::vector<std::string>{"target_pct", "done", "tags"}));
    keys.clear();
    // Malformed schemas are skipped over without an exception: the number 5 is no object, the
    // second item has no key of its own but its members are still visited, and the key 3 is not a
    // string. Only inner is left.
    collect_field_keys(nlohmann::json::parse(R"([5, {"members":[{"key":"inner"}]}, {"key":3}])"), keys);
    EXPECT_EQ(keys, (std::vector<std::string>{"inner"}));

    const auto templates = builtin_entry_templates();
    // The leaves are pointers, so the templates stay in a named local that outlives the loop
    // reading them. Passing an element of a temporary list could leave the pointers dangling.
    auto leaves = schema_leaf_fields(templates[6]);  // Scene
    std::vector<std::string> leaf_keys;
    for (auto* f : leaves) leaf_keys.push_back(f->key);
    // The leaf list leaves out what collect_field_keys would include: the key scene_proactive is
    // absent, while disaster, a field that holds a value, is present.
    EXPECT_NE(std::find(leaf_keys.begin(), leaf_keys.end(), "disaster"), leaf_keys.end());
    EXPECT_EQ(std::find(leaf_keys.begin(), leaf_keys.end(), "scene_proactive"), leaf_keys.end());
}

// The scanner works on lines and does not parse YAML, so the table pins the places where the two
// differ, such as block scalars and escapes.
TEST(FrontMatterValue, LineScannerCases) {
    struct Case {
        const char* text;
        const char* key;
        // No value stands both for a missing key and for a blank one, so callers cannot tell the
        // two apart from the result.
        std::optional<std::string> want;
    };
    // In the escaped title the raw value is "Say \"hi\"" with its outer quotes. Every quote at
    // either end is stripped, including the escaped one before the closing quote, which leaves the
    // backslash after hi as the last character. The block scalar case returns the bare bar because
    // following lines are not read as its value. A key has to match in full up to the colon, so
    // types does not answer for type.
    const Case cases[] = {
        {"---\ntype: Character\n---\n", "type", "Character"},
        {"---\r\ntype: Character\r\n---\r\n", "type", "Character"},
        {"intro\n---\ntype: Lore\n---\n", "type", "Lore"},             // the header need not open the file
        {"---\ntitle: x\n---\ntype: Lore\n", "type", std::nullopt},     // after the header closes
        {"---\n  type: Lore\n---\n", "type", std::nullopt},             // indented
        {"---\ntype:    \n---\n", "type", std::nullopt},                // blank
        {"---\ntype: \"\"\n---\n", "type", std::nullopt},               // empty quoted
        {"---\ntype:\ntype: Beat\n---\n", "type", "Beat"},              // an empty value keeps scanning
        {"---\ntitle: \"Say \\\"hi\\\"\"\n---\n", "title", "Say \\\"hi\\"},  // escapes kept, quotes stripped
        {"---\nsynopsis: \"a\\nb\"\n---\n", "synopsis", "a\\nb"},
        {"---\ntypes: X\n---\n", "type", std::nullopt},
        {"no header\ntype: X\n", "type", std::nullopt},
        {"---\nbody: |\n---\n", "body", "|"},
    };
    for (const auto& c : cases) EXPECT_EQ(front_matter_value(c.text, c.key), c.want) << c.text;
}

TEST(Slugify, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"Anna Karlsson", "anna-karlsson"}, {"Dr. Who?!", "dr-who"}, {"Ærø Ö", "Ærø-Ö"}, {"???", "entry"},
        {"", "entry"}, {"--a--b--", "a-b"}, {"Chapter 12", "chapter-12"}, {"½ moon", "½-moon"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(slugify_title(in), out) << in;
}

TEST(ListStoryEntries, WalksTheBibleAndFilters) {
    test_support::TempDir dir;
    const fs::path root = dir.path();
    EXPECT_TRUE(list_story_entries(root, std::nullopt).empty());  // no StoryBible folder
    // This is the complete entry, with id, title and type all in the header. The files that follow
    // each lack or change something.
    put(root / "StoryBible/Characters/anna.md", "---\nid: 01HZZZZZZZZZZZZZZZZZZZZZZA\ntitle: \"Anna\"\ntype: Character\n---\nBody\n");
    // With no id and no title, the entry is still listed: its ulid is empty and its title comes
    // from the file name. Its type is in lower case to test the filter further down.
    put(root / "StoryBible/Characters/deep/er/bo.md", "---\ntype: character\nsynopsis: s\ncover: c.png\n---\n");
    // The upper-case extension keeps this file out of the list even though its header names a
    // type.
    put(root / "StoryBible/Places/BIG.MD", "---\ntype: Location\n---\n");
    // A header without a type does not make an entry, so this file is left out as well.
    put(root / "StoryBible/notype.md", "---\ntitle: x\n---\n");
    put(root / "StoryBible/assets/a.png", "png");
    put(root / "outside.md", "---\ntype: Character\n---\n");
    // The link points back at the project root. A walk that followed it would meet outside.md and
    // then StoryBible again inside itself, so the count of two below also shows that folder links
    // are not entered.
    fs::create_directory_symlink(root, root / "StoryBible/loop");

    auto all = list_story_entries(root, std::nullopt);
    ASSERT_EQ(all.size(), 2u);
    // Directory iteration has no fixed order, so the list is sorted by path before its items are
    // checked by index.
    std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.disk_path < b.disk_path; });
    EXPECT_EQ(all[0].disk_path, "StoryBible/Characters/anna.md");
    EXPECT_EQ(all[0].ulid, "01HZZZZZZZZZZZZZZZZZZZZZZA");
    EXPECT_EQ(all[0].title, "Anna");
    EXPECT_EQ(all[1].disk_path, "StoryBible/Characters/deep/er/bo.md");
    EXPECT_EQ(all[1].title, "bo");
    EXPECT_EQ(all[1].ulid, "");
    EXPECT_EQ(all[1].cover, "c.png");
    // The type is reported as the file spells it, in lower case, although the filter ignores case.
    // Empty values such as the ulid stay in the object as empty strings.
    EXPECT_EQ(to_json(all[1]).dump(),
              R"({"ulid":"","entryType":"character","title":"bo","synopsis":"s","diskPath":"StoryBible/Characters/deep/er/bo.md","cover":"c.png"})");

    // The filter matches both Character and character, but it compares the whole name: the folder
    // name Characters, one letter longer, finds nothing.
    EXPECT_EQ(list_story_entries(root, std::string("CHARACTER")).size(), 2u);
    EXPECT_TRUE(list_story_entries(root, std::string("Characters")).empty());
}

TEST(EntryFolders, ResolveAndRefuse) {
    test_support::TempDir dir;
    const fs::path root = dir.path();
    put(root / "StoryBible/Characters/anna.md", "x");
    // A last segment ending in .md, in either case, is taken for a file and cut off, whether or
    // not it exists: new.MD was never written, and neither was Places. If nothing remains after
    // the cut, as with x.md or ///, the result is StoryBible itself.
    const std::pair<std::optional<std::string>, std::string> resolved[] = {
        {std::nullopt, "StoryBible"},
        {"  ", "StoryBible"},
        {"StoryBible/Characters/", "StoryBible/Characters"},
        {"StoryBible\\Characters", "StoryBible/Characters"},
        {"StoryBible/Characters/anna.md", "StoryBible/Characters"},
        {"StoryBible/Places/new.MD", "StoryBible/Places"},
        {"x.md", "StoryBible"},
        {"///", "StoryBible"},
    };
    for (const auto& [in, out] : resolved) EXPECT_EQ(resolve_entry_folder(root, in), out) << in.value_or("<none>");

    // The first segment must be exactly StoryBible, so another case or a leading ./ is refused.
    // The string with a zero byte needs its length of 14 given, since otherwise it would end at
    // StoryBible/a and test an ordinary path.
    const std::string refused[] = {"Manuscript/Chapter 1", "storybible/Characters", "StoryBible/../x", "./StoryBible",
                                   "/tmp/StoryBible", std::string("StoryBible/a\0b", 14), ""};
    for (const auto& bad : refused)
        EXPECT_THROW(check_bible_folder(root, bad, kEntryOutsideBible), StoryBibleError) << bad;
    // A dot segment after the first one is harmless, and so is a folder whose name merely starts
    // with a dot. Only the double dot climbs out.
    EXPECT_NO_THROW(check_bible_folder(root, "StoryBible/./Characters", kEntryOutsideBible));
    EXPECT_NO_THROW(check_bible_folder(root, "StoryBible/.drafts", kEntryOutsideBible));
    // A link inside the story bible that leads out of it.
    fs::create_directories(dir.path() / "elsewhere");
    // The target folder lies inside the project root but outside StoryBible, so the limit being
    // tested is the story bible and not the project. The last segment x does not exist, so the
    // link must be resolved in the part of the path that does.
    fs::create_directory_symlink(dir.path() / "elsewhere", root / "StoryBible/out");
    EXPECT_THROW(check_bible_folder(root, "StoryBible/out/x", kEntryOutsideBible), StoryBibleError);
}

TEST(CreateEntry, FileNodeAndNames) {
    test_support::TempDir dir;
    // The tree starts without nodes, so the folder records counted at the end all come from the
    // calls below.
    binder_model::BinderTree tree = binder_model::new_node_maps(dir.path());
    dio::ExtraMap initial;
    initial["target_pct"] = YamlValue::string("25");
    // The three calls spell one folder in three ways: with a trailing slash, with a backslash and
    // through a file inside it. All must end up in StoryBible/Beats, where the same title makes
    // their names collide.
    auto a = create_entry_in_tree(tree, "Beat", "Anna", std::string("StoryBible/Beats/"), initial, "Body\n");
    auto b = create_entry_in_tree(tree, "Beat", "Anna", std::string("StoryBible\\Beats"), {}, "");
    fs::create_directories(dir.path() / "StoryBible/Beats/anna-3.md");  // a folder blocks the name too
    // The suffix counts up until the name is free: anna.md and anna-2.md are files, anna-3.md is a
    // folder, so this entry becomes anna-4.md. The type Spaceship has no template, and creation
    // accepts it all the same.
    auto c = create_entry_in_tree(tree, "Spaceship", "Anna", std::string("StoryBible/Beats/anna.md"), {}, "");
    EXPECT_EQ(a.rel_path, "StoryBible/Beats/anna.md");
    EXPECT_EQ(b.rel_path, "StoryBible/Beats/anna-2.md");
    EXPECT_EQ(c.rel_path, "StoryBible/Beats/anna-4.md");

    // id, this installation's counter at 1, the title, the type and the initial keys; the body.
    dio::Document written = dio::read_document(dir.path() / a.rel_path);
    EXPECT_EQ(written.meta.id, a.ulid);
    ASSERT_EQ(written.meta.rev.size(), 1u);
    EXPECT_EQ(written.meta.rev.begin()->second, 1u);
    EXPECT_EQ(written.meta.title, "Anna");
    // Only the type and the initial key land in extra. The id, the revision and the title have
    // members of their own in the metadata and must not be repeated there.
    EXPECT_EQ(written.meta.extra.size(), 2u);
    EXPECT_EQ(written.meta.extra.at("target_pct"), YamlValue::string("25"));  // stays a string
    EXPECT_EQ(written.meta.extra.at("type"), YamlValue::string("Beat"));
    EXPECT_EQ(written.body, "Body\n");

    // One folder chain, the three documents under it, named after their files.
    ASSERT_TRUE(tree.find(a.ulid));
    EXPECT_EQ(binder_model::path_text(binder_model::node_disk_path(tree, b.ulid)), "StoryBible/Beats/anna-2.md");
    EXPECT_EQ(tree.find(b.ulid)->title, "Anna");
    EXPECT_EQ(tree.find(a.ulid)->parent_ulid, tree.find(c.ulid)->parent_ulid);
    std::size_t folders = 0;
    // Each comparison adds 0 or 1. The total of two is StoryBible and Beats, so the second and
    // third entry reused the chain made for the first.
    for (const auto& [u, n] : tree.nodes) folders += n.kind == binder_model::NodeKind::Folder;
    EXPECT_EQ(folders, 2u);

    // The refusal must come before anything is written. The path would resolve to a folder x
    // beside StoryBible, and the next line checks that it was not made.
    EXPECT_THROW(create_entry_in_tree(tree, "Note", "x", std::string("StoryBible/../x"), {}, ""), StoryBibleError);
    EXPECT_FALSE(fs::exists(dir.path() / "x"));
}

TEST(FolderChain, SegmentsAndReuse) {
    test_support::TempDir dir;
    binder_model::BinderTree tree = binder_model::new_node_maps(dir.path());
    auto first = story_bible::ensure_folder_path(tree, "StoryBible/Characters");
    ASSERT_TRUE(first);
    // Separators are normalised before the lookup, so backslashes, doubled slashes and slashes at
    // the ends all lead to the same folder record, and the tree stays at two nodes.
    EXPECT_EQ(story_bible::ensure_folder_path(tree, "StoryBible\\Characters\\"), first);
    EXPECT_EQ(story_bible::ensure_folder_path(tree, "/StoryBible//Characters"), first);
    EXPECT_EQ(tree.nodes.size(), 2u);
    // A path without any segment names no folder, so the result is empty and not the root.
    EXPECT_FALSE(story_bible::ensure_folder_path(tree, "///"));
    // A document with the same path is not a folder: a folder record is added beside it.
    binder_model::BinderNode doc;
    doc.ulid = "01HZZZZZZZZZZZZZZZZZZZZZZD";
    doc.title = "Places";
    doc.disk_name = "Places";
    // The image gets the same parent and disk name that the wanted Places folder would have. Only
    // its kind differs, so a lookup by name alone would wrongly return it.
    doc.parent_ulid = tree.find(*first)->parent_ulid;
    doc.kind = binder_model::NodeKind::Image;
    binder_model::insert_node(tree, doc);
    auto places = story_bible::ensure_folder_path(tree, "StoryBible/Places");
    EXPECT_NE(places, std::optional<std::string>(doc.ulid));
    EXPECT_EQ(tree.find(*places)->kind, binder_model::NodeKind::Folder);
}

TEST(EntryEdits, SaveTouchesOnlyItsKeys) {
    // The metadata holds both keys an edit owns and keys it must leave alone, so that the two can
    // be told apart after the save.
    dio::DocumentMeta meta;
    meta.id = "01HZZZZZZZZZZZZZZZZZZZZZZA";
    meta.title = "Old";
    meta.synopsis = "old";
    meta.label = "keep";
    meta.extra["cover"] = YamlValue::string("a.png");
    meta.extra["role"] = YamlValue::string("minor");
    meta.extra["tags"] = YamlValue::sequence({YamlValue::string("x")});
    // A save replaces the whole set of keys it owns. Synopsis and cover are not set in the edit
    // and so are removed, while label and role, which the edit does not own, survive.
    EntryEdit edit;
    // An empty title is a value like any other: it replaces Old and does not mean that the title
    // stays.
    edit.title = "";
    edit.entry_type = "Spaceship";
    // Mixed JSON checks the conversion to YAML: 3 must become an integer, and the object must be
    // kept as a mapping inside the list.
    edit.tags = nlohmann::json::parse(R"(["a", 3, {"z":1,"a":[true,null]}])");
    apply_entry_edit(meta, edit);
    EXPECT_EQ(meta.title, "");
    EXPECT_FALSE(meta.synopsis);
    EXPECT_EQ(meta.label, "keep");
    EXPECT_FALSE(meta.extra.contains("cover"));
    EXPECT_EQ(meta.extra["role"], YamlValue::string("minor"));
    EXPECT_EQ(meta.extra["type"], YamlValue::string("Spaceship"));
    // Neither the old metadata nor the edit had relationships or custom fields, yet a save writes
    // both as empty lists.
    EXPECT_EQ(meta.extra["relationships"], YamlValue::sequence());
    EXPECT_EQ(meta.extra["custom_fields"], YamlValue::sequence());
    const YamlValue& tags = meta.extra["tags"];
    ASSERT_EQ(tags.items().size(), 3u);
    EXPECT_EQ(tags.items()[1].kind(), YamlValue::Kind::Int);
    // The source text has z before a, but nlohmann::json keeps object keys sorted, so a comes
    // first.
    EXPECT_EQ(tags.items()[2].entries().front().key, YamlValue::string("a"));  // ascending keys
}

TEST(EntryTypeChange, DropsFieldsWithoutCounterpart) {
    // Every case needs fresh metadata because change_entry_type alters what it is given. The
    // values cover a select, a list, a boolean, a text of blanks, an empty list, a group key and a
    // key no schema knows.
    auto character = [] {
        dio::DocumentMeta m;
        m.extra["type"] = YamlValue::string("Character");
        m.extra["role"] = YamlValue::string("minor");
        m.extra["aliases"] = YamlValue::sequence({YamlValue::string("Ann")});
        m.extra["pov"] = YamlValue::boolean(true);
        m.extra["voice"] = YamlValue::string("  ");
        m.extra["fears"] = YamlValue::sequence();
        m.extra["ghost"] = YamlValue::string("fire");
        m.extra["want_need"] = YamlValue::string("group key");
        m.extra["tags"] = YamlValue::sequence({YamlValue::string("t")});
        m.extra["unknown"] = YamlValue::string("u");
        return m;
    };
    // Dropped fields are removed and reported to the caller, while gone fields are removed without
    // a report because they held nothing: voice is only blanks and fears is an empty list.
    struct Case {
        std::string to;
        std::vector<std::string> dropped;
        std::vector<std::string> kept;
        std::vector<std::string> gone;
    };
    const Case cases[] = {
        // Location keeps aliases (list) but not role (select there, textarea here) or pov.
        {"Location", {"role", "pov", "ghost"}, {"aliases", "tags", "unknown", "want_need"}, {"voice", "fears"}},
        {"Character", {}, {"role", "aliases", "pov", "ghost", "voice"}, {}},
        {"Spaceship", {"aliases", "role", "pov", "ghost"}, {"tags", "unknown"}, {"voice", "fears"}},
    };
    for (const auto& c : cases) {
        // A new type without a schema, Spaceship, has no counterpart for any field, so aliases go
        // too, while tags and the unknown key stay. Changing Character to itself drops nothing and
        // even keeps the blank voice.
        dio::DocumentMeta m = character();
        auto dropped = change_entry_type(m, c.to);
        std::vector<std::string> keys;
        for (auto& d : dropped) keys.push_back(d.key);
        std::vector<std::string> want = c.dropped;
        // Both lists are sorted because the order in which fields are reported is not part of this
        // check.
        std::sort(keys.begin(), keys.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(keys, want) << c.to;
        for (auto& k : c.kept) EXPECT_TRUE(m.extra.contains(k)) << c.to << " " << k;
        for (auto& k : c.gone) EXPECT_FALSE(m.extra.contains(k)) << c.to << " " << k;
        EXPECT_EQ(m.extra["type"], YamlValue::string(c.to));
    }
    // A select value outside the options goes even when the type stays; labels come from the old type.
    dio::DocumentMeta m = character();
    // The value minor passed in the Character case above, but hero is not among the options, so
    // the field is dropped although its key and kind still match.
    m.extra["role"] = YamlValue::string("hero");
    auto dropped = change_entry_type(m, "Character");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].label, "Role");
    // No schema for the current type: only the type changes.
    dio::DocumentMeta none;
    // Without a current type there is no way to tell which keys belonged to it, so role is kept,
    // although moving from Character to Location drops it.
    none.extra["role"] = YamlValue::string("x");
    EXPECT_TRUE(change_entry_type(none, "Location").empty());
    EXPECT_TRUE(none.extra.contains("role"));
}
