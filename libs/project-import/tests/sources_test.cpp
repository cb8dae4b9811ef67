// Whole sources through the dispatcher: EPUB books and hostile archives made with python3,
// DOCX and HTML made with pandoc, hand-written bundles with content.rtf files; format detection;
// the destination checks; and a whole import task into a new project folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/project_import/import_task.hpp"
#include "vantrel/project_import/project_import.hpp"

using namespace vantrel::project_import;
using vantrel::test_support::read_file;
using vantrel::test_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Creates the missing parent folders first, since an ofstream does not make them and would fail
// without a word. The stream is a temporary, so the file is closed and complete when the statement
// ends and a following read sees every byte. Binary mode keeps bytes such as \xE9 and the line
// ends as given.
void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Runs a python3 script; false when it fails.
bool python(const fs::path& dir, const std::string& script) {
    const fs::path file = dir / "make.py";
    put(file, script);
    // The single quotes keep a temporary path with spaces as one shell argument. Output is
    // discarded, so the exit status is the sole sign of a failed script.
    return std::system(("python3 '" + file.string() + "' >/dev/null 2>&1").c_str()) == 0;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// ZIPs with the given entries (name -> UTF-8 text), all written by one python3 run of zipfile;
// an entry named "<bomb>" becomes META-INF/container.xml of 8 MiB of spaces (a tiny compressed size);
// a text that begins with "base64:" is written as the bytes it encodes.
void make_zips(const fs::path& dir, const std::vector<std::pair<fs::path, Entries>>& zips) {
    // Names and texts travel to Python as JSON in a file, so quotes, backslashes and markup in
    // them need no escaping inside the script. The shape is a list of [archive path, [[entry name,
    // text], ...]] pairs, which the Python loops unpack in the same order.
    nlohmann::json archives = nlohmann::json::array();
    for (const auto& [out, entries] : zips) {
        // Starting from an explicit array keeps an archive without entries as [] in the JSON; a
        // default value would be written as null, which Python cannot loop over.
        nlohmann::json list = nlohmann::json::array();
        for (const auto& [name, text] : entries) list.push_back({name, text});
        archives.push_back({out.string(), list});
    }
    put(dir / "archives.json", archives.dump());
    // ASSERT_TRUE can stand here because the function returns void. A failure ends this helper
    // alone: the calling test runs on and then also fails on the archive that was not written.
    ASSERT_TRUE(python(dir, "import json, zipfile, base64\n"
                            "archives = json.load(open(r'" + (dir / "archives.json").string() + "', encoding='utf-8'))\n"
                            "for out, entries in archives:\n"
                            "    with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
                            "        for name, text in entries:\n"
                            "            if name == '<bomb>':\n"
                            "                z.writestr('META-INF/container.xml', b'<' + b' ' * (8 << 20) + b'/>')\n"
                            "            elif text.startswith('base64:'):\n"
                            "                z.writestr(name, base64.b64decode(text[7:]))\n"
                            "            else:\n"
                            "                z.writestr(name, text.encode('utf-8'))\n"));
}

// Each call overwrites archives.json and make.py in dir, so calls that share a folder must run one
// after another. The folder of the output file must exist already, because zipfile does not create
// it.
void make_zip(const fs::path& dir, const fs::path& out, const Entries& entries) { make_zips(dir, {{out, entries}}); }

// A 1x1 PNG, as the Base64 text make_zips writes as bytes.
const std::string kPng64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==";

// The shell gives a non-zero status when the command cannot be found, so a missing pandoc and a
// failing one both read as false.
bool have_pandoc() { return std::system("pandoc --version >/dev/null 2>&1") == 0; }

// The path given here also sets the base for the manifest: with "OEBPS/content.opf" an href of
// "Text/c1.xhtml" means the entry "OEBPS/Text/c1.xhtml".
std::string container(const std::string& opf) {
    return R"(<?xml version="1.0"?><container xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles>)"
           R"(<rootfile full-path=")" + opf + R"(" media-type="application/oebps-package+xml"/></rootfiles></container>)";
}

// Title, ids and hrefs go into the XML as they are, so the caller escapes them, as in "Pride &amp;
// Prejudice". Spine ids are not checked against the items, which lets a test list an id that the
// manifest does not have.
std::string opf(const std::string& title, const std::vector<std::pair<std::string, std::string>>& items,
                const std::vector<std::string>& spine) {
    std::string s = R"(<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf"><metadata><dc:title xmlns:dc="x">)" +
                    title + "</dc:title></metadata><manifest>";
    // Each item gets the XHTML media type, whatever its href ends in.
    for (const auto& [id, href] : items) s += R"(<item id=")" + id + R"(" href=")" + href + R"(" media-type="application/xhtml+xml"/>)";
    s += "</manifest><spine>";
    for (const auto& id : spine) s += R"(<itemref idref=")" + id + R"("/>)";
    return s + "</spine></package>";
}

// The head carries a title of its own, "x", that no expected chapter title or body contains, so
// the tests fail if text from the head leaks into a chapter.
std::string xhtml(const std::string& body) {
    return R"(<?xml version="1.0" encoding="utf-8"?><html xmlns="http://www.w3.org/1999/xhtml"><head><title>x</title></head><body>)" +
           body + "</body></html>";
}

// Takes one level and does not go into children. Comparing the result with a vector checks number,
// order and wording in one step.
std::vector<std::string> titles(const std::vector<ImportNode>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.title);
    return out;
}

// Turns the outcome of a parse into text that can be compared. An exception that is not an
// ImportError passes through and fails the test, and a parse that succeeds gives "(no error)",
// which shows up in the failure message instead of an error text.
std::string expect_parse_error(const fs::path& p) {
    try {
        parse_import_source(p);
    } catch (const ImportError& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

// The spine has seven entries, of which c3 points to an entry that is not in the archive and
// "nomanifest" has no manifest item. The others cover a chapter without a heading, a blank
// heading, a percent-encoded href and an href that leaves the package folder but stays in the
// archive.
TEST(EpubSource, ChaptersTitlesGapsAndBase) {
    TempDir tmp;
    const fs::path book = tmp / "My Book.epub";
    make_zip(tmp.path(), book,
             {{"mimetype", "application/epub+zip"},
              {"META-INF/container.xml", container("OEBPS/content.opf")},
              {"OEBPS/content.opf", opf("  ", {{"c1", "Text/c1.xhtml"}, {"c2", "Text/c2.xhtml"}, {"c3", "Text/gone.xhtml"},
                                                {"c4", "Text/c4.xhtml"}, {"c5", "Text/Chapter%20Five.xhtml"},
                                                {"c6", "../Text/c6.xhtml"}},
                                       {"c1", "c2", "c3", "nomanifest", "c4", "c5", "c6"})},
              {"OEBPS/Text/c1.xhtml", xhtml("<h1>Prologue</h1><p>First <b>bold</b>.</p><h2>Prologue</h2>")},
              {"OEBPS/Text/c2.xhtml", xhtml("<p>No heading here.</p><p>Second paragraph.</p>")},
              {"OEBPS/Text/c4.xhtml", xhtml("<h2>  </h2><p>blank heading</p>")},
              {"OEBPS/Text/Chapter Five.xhtml", xhtml("<h1>Five</h1><p>spaces in the name</p>")},
              {"Text/c6.xhtml", xhtml("<h1>Six_6 *</h1><p>outside the base</p>")}});
    ImportedProject p = parse_import_source(book);
    EXPECT_EQ(p.name, "My Book");  // a blank package title falls back to the stem
    // A chapter without a usable heading is numbered by its place in the spine, counting the
    // skipped entries: c4 stands fifth, so it is "Chapter 5" and not "Chapter 3".
    // "Chapter%20Five.xhtml" is decoded before the lookup, and "../Text/c6.xhtml" seen from OEBPS
    // is the entry "Text/c6.xhtml". Titles are plain text, so "Six_6 *" gets no Markdown escapes.
    ASSERT_EQ(titles(p.nodes), (std::vector<std::string>{"Prologue", "Chapter 2", "Chapter 5", "Five", "Six_6 *"}));
    // The heading that gave the title is taken out of the body. The second heading stays although
    // its text is the same, so removal must go by position and not by wording.
    EXPECT_EQ(p.nodes[0].body, "First **bold**.\n\n## Prologue");
    EXPECT_EQ(p.nodes[1].body, "No heading here.\n\nSecond paragraph.");
    EXPECT_EQ(p.nodes[3].body, "spaces in the name");
    // A missing file is reported by its href, an id without a manifest item by the id itself, both
    // in spine order.
    EXPECT_EQ(p.skipped, (std::vector<std::string>{"Text/gone.xhtml", "spine item nomanifest"}));
    EXPECT_EQ(count_import_nodes(p.nodes), 5u);
}

TEST(EpubSource, RootPackageAndTitle) {
    TempDir tmp;
    const fs::path book = tmp / "b.EPUB";
    // The package file lies at the top of the archive, so there is no base folder to put before
    // "a.xhtml". The archive also has no mimetype entry, and the extension is in capitals; the
    // import must accept both.
    make_zip(tmp.path(), book,
             {{"META-INF/container.xml", container("content.opf")},
              {"content.opf", opf("Pride &amp; Prejudice", {{"a", "a.xhtml"}}, {"a"})},
              {"a.xhtml", xhtml("<p>It is a truth.</p>")}});
    ImportedProject p = parse_import_source(book);
    // The entity is decoded once on reading, so the name holds a plain ampersand.
    EXPECT_EQ(p.name, "Pride & Prejudice");
    ASSERT_EQ(p.nodes.size(), 1u);
    EXPECT_EQ(p.nodes[0].title, "Chapter 1");
}

TEST(EpubSource, HostileAndBrokenArchivesFailClearly) {
    TempDir tmp;
    const fs::path no_container = tmp / "a.epub", no_rootfile = tmp / "b.epub", missing_opf = tmp / "c.epub",
                   escaping = tmp / "d.epub", bomb = tmp / "f.epub";
    // All five archives are made in one call, which starts python3 once instead of five times.
    make_zips(tmp.path(),
              {{no_container, {{"content.opf", "x"}}},
               {no_rootfile, {{"META-INF/container.xml", "<container><rootfiles/></container>"}}},
               {missing_opf, {{"META-INF/container.xml", container("OPS/p.opf")}}},
               // Entries that climb out of the archive are never found, so nothing is read.
               {escaping,
                {{"META-INF/container.xml", container("content.opf")},
                 {"content.opf", opf("T", {{"a", "../../../etc/passwd"}, {"b", "/etc/passwd"}}, {"a", "b"})},
                 {"../evil.xhtml", xhtml("<p>x</p>")}}},
               // A bomb: a small entry that inflates far beyond any sane ratio fails before being inflated.
               {bomb, {{"<bomb>", ""}}}});
    // The first four archives each get one step further than the one before: no container, a
    // container without a package path, a path without its package file, and a package whose spine
    // items all fail to resolve. The exact texts show at which step the reader stopped.
    EXPECT_EQ(expect_parse_error(no_container), "parse error: epub: missing META-INF/container.xml");
    EXPECT_EQ(expect_parse_error(no_rootfile), "parse error: epub: no OPF rootfile in container.xml");
    EXPECT_EQ(expect_parse_error(missing_opf), "parse error: epub: missing OPS/p.opf");
    EXPECT_EQ(expect_parse_error(escaping), "parse error: epub: no readable spine items");
    const std::string bomb_error = expect_parse_error(bomb);
    EXPECT_TRUE(bomb_error.starts_with("parse error: ")) << bomb_error;
    // Without this check a reader that failed to find the entry at all would also pass. A message
    // free of "missing" shows that the container was found and then refused.
    EXPECT_EQ(bomb_error.find("missing"), std::string::npos) << bomb_error;

    const fs::path not_zip = tmp / "e.epub";
    put(not_zip, "this is no archive");
    // Detection of EPUB goes by the extension, so a text file named .epub is still taken for one
    // and the error comes from the parse. DOCX differs: there a file that is no ZIP is not
    // recognised.
    EXPECT_EQ(detect_import_format(not_zip), ImportFormat::Epub);
    EXPECT_TRUE(expect_parse_error(not_zip).starts_with("parse error: ")) << expect_parse_error(not_zip);
}

TEST(HtmlAndDocxSources, SplitAtLevelOneHeadings) {
    TempDir tmp;
    const fs::path html = tmp / "Page.HTML";
    // The page has text before its first level-one heading, a heading with nothing under it, and a
    // level-two heading, which must not start a new node.
    put(html, "<html><body><p>Before</p><h1>One</h1><p>a</p><h1>Two</h1><h1>Three_3</h1><h2>Sub</h2></body></html>");
    ImportedProject h = parse_import_source(html);
    EXPECT_EQ(h.name, "Page");
    // Text before the first level-one heading gets a node of its own, named from the file stem and
    // a number. Underscores in a heading stay unescaped in the title.
    EXPECT_EQ(titles(h.nodes), (std::vector<std::string>{"Page 1", "One", "Two", "Three_3"}));
    EXPECT_EQ(h.nodes[2].body, "");
    EXPECT_EQ(h.nodes[3].body, "## Sub");
    const fs::path empty = tmp / "empty.htm";
    put(empty, "");
    ImportedProject e = parse_import_source(empty);
    ASSERT_EQ(e.nodes.size(), 1u);
    // Here the single node takes the bare stem as its title, while the leading part of the page
    // above was numbered "Page 1".
    EXPECT_EQ(e.nodes[0].title, "empty");
    const fs::path latin1 = tmp / "latin.html";
    // The lone byte E9 followed by "<" is not valid UTF-8. The import reports an error instead of
    // guessing another encoding.
    put(latin1, "<p>caf\xE9</p>");
    EXPECT_TRUE(expect_parse_error(latin1).starts_with("I/O error: "));

    // The skip leaves the test at this point, so the HTML checks must stand above it to run on
    // machines without pandoc.
    if (!have_pandoc()) GTEST_SKIP() << "pandoc is not installed";
    put(tmp / "src.md", "Opening words.\n\n# Part One\n\nIt was **bold** and *soft*.\n\n## Scene\n\nMore.\n\n# Part Two\n\nEnd.\n");
    const fs::path docx = tmp / "Story.DOCX";
    // Both formats are named outright, so pandoc does not have to derive them from the capital
    // extension.
    ASSERT_EQ(std::system(("pandoc -f markdown -t docx -o '" + docx.string() + "' '" + (tmp / "src.md").string() + "'").c_str()), 0);
    ASSERT_EQ(detect_import_format(docx), ImportFormat::Docx);
    ImportedProject d = parse_import_source(docx);
    EXPECT_EQ(d.name, "Story");
    // The DOCX follows the same rule as the HTML page: the opening words become "Story 1", and
    // "Scene" stays in the body because it is a level-two heading.
    ASSERT_EQ(titles(d.nodes), (std::vector<std::string>{"Story 1", "Part One", "Part Two"}));
    EXPECT_EQ(d.nodes[0].body, "Opening words.");
    EXPECT_EQ(d.nodes[1].body, "It was **bold** and *soft*.\n\n## Scene\n\nMore.");
    EXPECT_EQ(d.nodes[2].body, "End.");
}

TEST(Detection, ByExtensionAndBundleContent) {
    TempDir tmp;
    put(tmp / "notes.txt", "x");
    put(tmp / "fake.docx", "not a zip");
    // A readable ZIP with a .docx name but without word/document.xml, so neither the extension nor
    // the ZIP format is enough for DOCX.
    make_zip(tmp.path(), tmp / "other.docx", {{"word/other.xml", "<x/>"}});
    fs::create_directories(tmp / "Empty.scriv");
    put(tmp / "Novel" / "Novel.SCRIVX", "<x/>");
    // The folder has an extension that means nothing here; it is recognised by the project file
    // inside it.
    put(tmp / "book.old" / "book.scrivx", "<x/>");
    put(tmp / "docs" / "a.md", "x");
    // std::filesystem treats a name that is just a dot and letters as a stem without extension, so
    // this file has no format.
    put(tmp / ".epub", "x");
    // The table separates what is decided by name from what needs a look inside. "Empty.scriv"
    // counts as a bundle without a project file, also with a trailing slash, while "Novel" counts
    // because of the .SCRIVX in it. "missing.html" is HTML although no such file exists, so a
    // result here does not promise that the path can be read.
    const std::vector<std::pair<std::string, std::optional<ImportFormat>>> cases = {
        {"notes.txt", std::nullopt},
        {"fake.docx", std::nullopt},
        {"other.docx", std::nullopt},
        {"Empty.scriv", ImportFormat::Scrivener},
        {"Empty.scriv/", ImportFormat::Scrivener},
        {"Novel", ImportFormat::Scrivener},
        {"Novel/Novel.SCRIVX", ImportFormat::Scrivener},
        {"book.old", ImportFormat::Scrivener},
        {"docs", std::nullopt},
        {"missing.html", ImportFormat::Html},
        {"missing", std::nullopt},
        {".epub", std::nullopt},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(detect_import_format(tmp / name), want) << name;
    // A path for which detection finds no format is refused by the parse with this text, before a
    // reader is chosen.
    EXPECT_EQ(expect_parse_error(tmp / "notes.txt"), "unsupported or unrecognised file format");
    EXPECT_STREQ(import_format_name(ImportFormat::Scrivener), "scrivener");
}

TEST(BundleSource, BinderBodiesAndHardening) {
    TempDir tmp;
    const fs::path bundle = tmp / "Folder.scriv";
    // This project file is written first and has an empty binder, so choosing by order of creation
    // would give no nodes at all.
    put(bundle / "Zed.scrivx", "<Project><Binder/></Project>");
    // The binder mixes the cases the reader must tell apart: a text with children, a text without
    // a file, a UUID that is a path, an image without children, a PDF with a child, and a trash
    // folder. The UUID "B" is used three times on purpose, twice in the draft and once in the
    // trash.
    put(bundle / "Novel.scrivx", R"(<?xml version="1.0" encoding="UTF-8"?>
<Project><Binder>
<BinderItem UUID="D" Type="DraftFolder"><Title>Manuscript</Title><Children>
  <BinderItem UUID="A" Type="Text"><Title>Opening</Title><Children>
     <BinderItem UUID="B" Type="Text"><Title>Sub one</Title></BinderItem>
     <BinderItem UUID="C" Type="Text"><Title>Sub two</Title></BinderItem>
  </Children></BinderItem>
  <BinderItem UUID="L" Type="Text"><Title>Latin</Title></BinderItem>
  <BinderItem UUID="../../secret" Type="Text"><Title>Escape</Title></BinderItem>
  <BinderItem UUID="NOFILE" Type="Text"><Title>No file</Title></BinderItem>
  <BinderItem UUID="IMG" Type="Image"><Title>Picture</Title></BinderItem>
  <BinderItem UUID="PDF" Type="PDF"><Title>With kids</Title><Children><BinderItem UUID="B" Type="Text"><Title>Kid</Title></BinderItem></Children></BinderItem>
</Children></BinderItem>
<BinderItem UUID="T" Type="TrashFolder"><Title>Trash</Title><Children><BinderItem UUID="B"><Title>Deleted</Title></BinderItem></Children></BinderItem>
</Binder></Project>)");
    // Writes an item's text to Files/Data/<UUID>/content.rtf, the place where the reader looks it
    // up by UUID.
    auto rtf = [&](const std::string& uuid, const std::string& text) { put(bundle / "Files" / "Data" / uuid / "content.rtf", text); };
    // In RTF the space after a control word ends that word and is not text. "Intro \b text\b0 ."
    // is therefore "Intro ", bold "text" and ".", which gives "Intro **text**.".
    rtf("A", R"({\rtf1\ansi{\fonttbl\f0 Times;}\pard Intro \b text\b0 .\par})");
    rtf("B", R"({\rtf1 Sub body\par})");
    rtf("C", R"({\rtf1 {\i Two}\par})");
    // An ordinary literal is needed because a raw one would not turn \x93 into a byte; hence the
    // doubled backslashes.
    rtf("L", "{\\rtf1 \x93Quoted\x94 caf\xE9\\par}");  // Windows-1252 bytes, not UTF-8
    put(tmp / "secret" / "content.rtf", R"({\rtf1 SECRET\par})");

    ImportedProject p = parse_import_source(bundle);
    EXPECT_EQ(p.name, "Novel");  // the first project file by name, named after the file not the folder
    // One top node is left, because the trash folder is dropped together with its children.
    ASSERT_EQ(p.nodes.size(), 1u);
    const ImportNode& ms = p.nodes[0];
    EXPECT_FALSE(ms.is_document);
    // The image item without children is left out, while the PDF item stays because it has a child
    // to hold. An item whose text cannot be read keeps its place in the tree.
    ASSERT_EQ(titles(ms.children), (std::vector<std::string>{"Opening", "Latin", "Escape", "No file", "With kids"}));
    const ImportNode& opening = ms.children[0];
    EXPECT_FALSE(opening.is_document);
    // A node holds either text or children. A text item that has children therefore becomes a
    // folder, and its own text moves into a first child of the same title, ahead of the real
    // children.
    ASSERT_EQ(titles(opening.children), (std::vector<std::string>{"Opening", "Sub one", "Sub two"}));
    EXPECT_EQ(opening.children[0].body, "Intro **text**.");
    EXPECT_EQ(opening.children[2].body, "*Two*");
    // Bytes 93 and 94 are the curly quotes of Windows-1252 and come out as U+201C and U+201D in
    // UTF-8; E9 becomes C3 A9.
    EXPECT_EQ(ms.children[1].body, "\xE2\x80\x9CQuoted\xE2\x80\x9D caf\xC3\xA9");
    EXPECT_EQ(ms.children[2].body, "");  // the UUID is no plain name: nothing read outside the bundle
    EXPECT_EQ(ms.children[3].body, "");
    EXPECT_EQ(titles(ms.children[4].children), (std::vector<std::string>{"With kids", "Kid"}));
    // The draft is 1, its children make 5, the folder "Opening" holds 3 and "With kids" holds 2,
    // so 1 + 5 + 3 + 2 = 11. Folders are counted as well as documents.
    EXPECT_EQ(count_import_nodes(p.nodes), 11u);

    // The project file given directly gives the same tree.
    ImportedProject direct = parse_import_source(bundle / "Novel.scrivx");
    EXPECT_EQ(direct.name, "Novel");
    EXPECT_EQ(count_import_nodes(direct.nodes), 11u);

    // The trash is known by its type. Once it is dropped nothing remains, and that is an error
    // instead of a project without documents.
    put(tmp / "Trashy" / "t.scrivx", R"(<B><BinderItem Type="TrashFolder"><Title>TRASH</Title></BinderItem></B>)");
    EXPECT_EQ(expect_parse_error(tmp / "Trashy"), "parse error: scrivener: empty binder");
    // The extension alone makes this a Scrivener source, so the failure comes from opening the
    // file and carries the system's message. The folder below is likewise recognised by its name
    // and fails on the search for a project file.
    EXPECT_EQ(expect_parse_error(tmp / "gone.scrivx"), "I/O error: No such file or directory (os error 2)");
    fs::create_directories(tmp / "Hollow.scriv");
    EXPECT_EQ(expect_parse_error(tmp / "Hollow.scriv"), "parse error: scrivener: no .scrivx in bundle");
}

// A bundle is outside input: a link inside it that leads out of it is not followed, wherever on
// the way to content.rtf it stands; a link that stays inside the bundle is read.
TEST(BundleSource, LinksLeadingOutOfTheBundleAreNotFollowed) {
    TempDir tmp;
    put(tmp / "outside" / "secret.rtf", R"({\rtf1 SECRET\par})");
    put(tmp / "outside" / "E" / "content.rtf", R"({\rtf1 SECRET\par})");
    // One case: a label for failure messages, a function that lays out links in a fresh bundle,
    // and the body expected for the bundle's single item. A refused link does not fail the import;
    // the item stays in the tree.
    struct Case {
        const char* name;
        std::function<void(const fs::path& bundle)> make;
        const char* body;
    };
    const std::vector<Case> cases = {
        {"content.rtf links to a file outside (absolute)",
         [&](const fs::path& b) {
             fs::create_directories(b / "Files" / "Data" / "U");
             fs::create_symlink(tmp / "outside" / "secret.rtf", b / "Files" / "Data" / "U" / "content.rtf");
         },
         ""},
        {"content.rtf links to a file outside (relative)",
         [&](const fs::path& b) {
             fs::create_directories(b / "Files" / "Data" / "U");
             // A relative target is resolved from the folder that holds the link. Four steps up
             // from Files/Data/U lead through Data, Files and the bundle to the temporary folder,
             // where "outside" lies.
             fs::create_symlink("../../../../outside/secret.rtf", b / "Files" / "Data" / "U" / "content.rtf");
         },
         ""},
        {"the item's folder links outside",
         [&](const fs::path& b) {
             fs::create_directories(b / "Files" / "Data");
             // Here content.rtf itself is an ordinary file and the link is one level higher, so a
             // check of the last path element alone would not notice it.
             fs::create_symlink(tmp / "outside" / "E", b / "Files" / "Data" / "U");
         },
         ""},
        {"Files links outside",
         [&](const fs::path& b) {
             // With Files linked to "outside", the usual path continues as
             // outside/Data/U/content.rtf. The file must exist there, or the case would pass
             // simply because nothing was found.
             put(tmp / "outside" / "Data" / "U" / "content.rtf", R"({\rtf1 SECRET\par})");
             fs::create_symlink(tmp / "outside", b / "Files");
         },
         ""},
        {"content.rtf links to another file inside the bundle",
         [&](const fs::path& b) {
             put(b / "Files" / "Data" / "Other" / "content.rtf", R"({\rtf1 Kept\par})");
             fs::create_directories(b / "Files" / "Data" / "U");
             // The target resolves to Files/Data/Other/content.rtf, still within the bundle. This
             // case keeps the rule from turning into a refusal of all links.
             fs::create_symlink("../Other/content.rtf", b / "Files" / "Data" / "U" / "content.rtf");
         },
         "Kept"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new bundle for each case, B0.scriv to B4.scriv, so that links of one case cannot
        // affect the next.
        const fs::path bundle = tmp / ("B" + std::to_string(n++) + ".scriv");
        // The project file must be written before make runs: it creates the bundle folder, in
        // which one of the cases puts its link directly.
        put(bundle / "B.scrivx",
            R"(<Project><Binder><BinderItem UUID="U" Type="Text"><Title>Scene</Title></BinderItem></Binder></Project>)");
        c.make(bundle);
        ImportedProject p = parse_import_source(bundle);
        ASSERT_EQ(p.nodes.size(), 1u);
        EXPECT_EQ(p.nodes[0].title, "Scene");
        EXPECT_EQ(p.nodes[0].body, c.body);
    }
}

TEST(Destination, RefusedBeforeAnythingIsWritten) {
    TempDir tmp;
    put(tmp / "full" / "keep.txt", "mine");
    put(tmp / "file", "x");
    fs::create_directories(tmp / "empty");
    EXPECT_THROW(check_import_destination("/"), DestinationRefused);
    EXPECT_THROW(check_import_destination("relative/dir"), DestinationRefused);
    EXPECT_THROW(check_import_destination(""), DestinationRefused);
    EXPECT_THROW(check_import_destination((tmp / "full").string()), DestinationRefused);
    EXPECT_THROW(check_import_destination((tmp / "file").string()), DestinationRefused);
    // An existing folder is accepted when it is empty, and so is a path whose last two parts do
    // not exist yet.
    EXPECT_NO_THROW(check_import_destination((tmp / "empty").string()));
    EXPECT_NO_THROW(check_import_destination((tmp / "new" / "deeper").string()));
    {
        // The same folder was accepted just above, so the refusals in this block come from HOME
        // alone.
        vantrel::test_support::ScopedEnv home("HOME", (tmp / "empty").c_str());
        EXPECT_THROW(check_import_destination((tmp / "empty").string() + "/"), DestinationRefused);
        // A trailing slash and a detour through "x/.." both name the home folder, so the check
        // must compare normalised paths and not the text as typed. The folder "x" does not exist.
        EXPECT_THROW(check_import_destination((tmp / "empty" / "x" / "..").string()), DestinationRefused);
    }

    // A refused import writes nothing, not even the parse's project.
    put(tmp / "src.html", "<h1>A</h1><p>b</p>");
    // The source is a valid page, so the destination is the one reason left for the refusal.
    EXPECT_THROW(run_import_task((tmp / "src.html").string(), (tmp / "full").string(), "N", std::nullopt), DestinationRefused);
    // A default-made iterator is the end, so the distance is the number of entries: keep.txt and
    // nothing else.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "full"), fs::directory_iterator()), 1);
}

TEST(ImportTaskRun, WritesTheProjectAndSerialisesOneDestination) {
    TempDir tmp;
    // Two titles differ just in case, and the third holds a character that is left out of file
    // names.
    put(tmp / "book.html", "<h1>Scene</h1><p>one</p><h1>scene</h1><p>two</p><h1>Why?</h1><p>three</p>");
    const std::string dest = (tmp / "new" / "Project").string();
    // Two imports race for one destination: exactly one writes, the other finds it taken.
    std::string errors[2];
    // Each thread writes its own slot of errors, so no lock is needed as long as nobody reads them
    // before the joins.
    std::thread threads[2];
    for (int i = 0; i < 2; ++i)
        threads[i] = std::thread([&, i] {
            try {
                run_import_task((tmp / "book.html").string(), dest, "Mine", std::string(""));
            } catch (const std::exception& e) {
                // An exception that left the thread function would end the whole test program, so
                // its text is stored and judged after the join.
                errors[i] = e.what();
            }
        });
    for (auto& t : threads) t.join();
    // On two bools != means exactly one of them. Two successes fail here just as two failures do.
    EXPECT_TRUE(errors[0].empty() != errors[1].empty()) << errors[0] << " / " << errors[1];
    // Either thread may lose the race, so the message is searched for in both texts joined
    // together.
    EXPECT_NE((errors[0] + errors[1]).find("not empty"), std::string::npos);

    const auto layout = nlohmann::json::parse(read_file(fs::path(dest) / "project.json"));
    // Three nodes and not six: the losing import added nothing to the project.
    ASSERT_EQ(layout["nodes"].size(), 3u);
    EXPECT_EQ(layout["nodes"][0]["path"], "Scene.md");
    // "Scene" and "scene" would be the same file on a file system that ignores case, so the second
    // name gets a number. "Why?" loses its question mark in the file name, while the title inside
    // the document keeps it.
    EXPECT_EQ(layout["nodes"][1]["path"], "scene 2.md");
    EXPECT_EQ(layout["nodes"][2]["path"], "Why.md");
    EXPECT_EQ(layout["nodes"][2]["kind"], "document");
    const std::string doc = read_file(fs::path(dest) / "Why.md");
    EXPECT_NE(doc.find("title: \"Why?\""), std::string::npos) << doc;
    EXPECT_NE(doc.find("three"), std::string::npos);
    // The document carries the same ULID as its node in project.json, which ties the two together
    // independently of the file name.
    EXPECT_NE(doc.find(layout["nodes"][2]["ulid"].get<std::string>()), std::string::npos);
    const auto settings = nlohmann::json::parse(read_file(fs::path(dest) / "settings.json"));
    EXPECT_EQ(settings["name"], "Mine");
    EXPECT_EQ(settings["default_language"], "en");
    EXPECT_TRUE(fs::exists(fs::path(dest) / ".vantrel" / "index.sqlite"));
    EXPECT_TRUE(fs::exists(fs::path(dest) / "README-vantrel.txt"));
}

// Pictures and notes come in with the book: a picture stored in the source is kept when it is an
// image file and linked from its document, notes go to the end of the document that marks them,
// and what could not be kept is counted by kind. The source's title and author come along.
TEST(SourcePicturesAndNotes, KeptLinkedAndCounted) {
    TempDir tmp;
    // The prefixes are bound to short made-up URIs, and the import below still reads the parts, so
    // it must not depend on the real namespace names.
    const std::string w = R"(xmlns:w="w" xmlns:r="r" xmlns:a="a")";
    auto para = [](const std::string& inner, const std::string& style = "") {
        return "<w:p>" + (style.empty() ? "" : "<w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr>") + inner + "</w:p>";
    };
    // xml:space="preserve" matters because runs such as " so." begin with a space that separates
    // them from the note mark before them.
    auto run = [](const std::string& text) { return "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>"; };
    // The picture is named by a relationship id, which the rels part turns into a target below
    // word/. The second id leads to a file that is called .png but holds plain text.
    const std::string blip = R"(<w:r><w:drawing><a:blip r:embed="rIdPic"/></w:drawing></w:r>)";
    const std::string bad = R"(<w:r><w:drawing><a:blip r:embed="rIdBad"/></w:drawing></w:r>)";
    // Two Heading1 paragraphs give two documents. The second gathers what cannot be kept: a mark
    // for footnote 9, which has no text, the bad picture and a comment mark, next to an endnote
    // that can be kept.
    const std::string doc =
        "<w:document " + w + "><w:body>" + para(run("One"), "Heading1") +
        para(run("She said") + R"(<w:r><w:footnoteReference w:id="2"/></w:r>)" + run(" so.")) + para(blip) +
        para(run("Two"), "Heading1") + para(run("Later") + R"(<w:r><w:endnoteReference w:id="5"/></w:r>)" +
                                             R"(<w:r><w:footnoteReference w:id="9"/></w:r>)" + bad +
                                             R"(<w:r><w:commentReference w:id="0"/></w:r>)" + run(" end.")) +
        "</w:body></w:document>";
    // The separator entry is layout and not a note, so "SEP" must not turn up in any body. The
    // footnoteRef in note 2 is the note's own mark and adds no text.
    const std::string notes = "<w:footnotes " + w + R"(><w:footnote w:type="separator" w:id="-1"><w:p><w:r><w:t>SEP</w:t></w:r></w:p></w:footnote>)" +
                              R"(<w:footnote w:id="2"><w:p><w:r><w:footnoteRef/></w:r>)" + run(" A note.") + "</w:p><w:p>" +
                              run("Its second paragraph.") + "</w:p></w:footnote></w:footnotes>";
    const std::string endnotes = "<w:endnotes " + w + R"(><w:endnote w:id="5"><w:p>)" + run("An endnote.") + "</w:p></w:endnote></w:endnotes>";
    const std::string rels = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                             R"(<Relationship Id="rIdPic" Target="media/image1.png"/><Relationship Id="rIdBad" Target="media/bad.png"/></Relationships>)";
    const std::string core = R"(<cp:coreProperties xmlns:cp="c" xmlns:dc="http://purl.org/dc/elements/1.1/">)"
                             R"(<dc:title> The Tale </dc:title><dc:creator>Ann Writer</dc:creator></cp:coreProperties>)";
    const fs::path docx = tmp / "tale.docx";
    make_zip(tmp.path(), docx,
             {{"word/document.xml", doc}, {"word/footnotes.xml", notes}, {"word/endnotes.xml", endnotes},
              {"word/_rels/document.xml.rels", rels}, {"word/media/image1.png", "base64:" + kPng64},
              {"word/media/bad.png", "not a picture"}, {"docProps/core.xml", core}});
    ImportedProject p = parse_import_source(docx);
    EXPECT_EQ(p.name, "The Tale");
    EXPECT_EQ(p.author, "Ann Writer");
    ASSERT_EQ(titles(p.nodes), (std::vector<std::string>{"One", "Two"}));
    // Notes are renumbered in reading order, so the mark for id 2 becomes 1, and its two
    // paragraphs are joined into one line at the end of the document. The picture is a placeholder
    // at this stage, with a number that counts the kept pictures from 0.
    EXPECT_EQ(p.nodes[0].body, "She said[^1] so.\n\n![](placeholder:0\u27E7)\n\n[^1]: A note. Its second paragraph.");
    // Footnotes and endnotes share one sequence that runs on across documents: endnote 5 becomes 2
    // here and does not start again at 1.
    EXPECT_EQ(p.nodes[1].body, "Later[^2] end.\n\n[^2]: An endnote.");
    ASSERT_EQ(p.images.size(), 1u);
    EXPECT_EQ(p.images[0].extension, "png");
    // Footnote 9 is counted because its text is missing, and bad.png because its bytes are no
    // image, whatever its name says.
    EXPECT_EQ(p.left_out, (std::map<std::string, std::size_t>{{"comment", 1}, {"footnote", 1}, {"unsupported image", 1}}));

    // The import stores the picture where the single-document import puts pictures, links it
    // from the document, gives the project the source's author and tells what it left out.
    const fs::path dest = tmp / "Tale";
    LeftOut left_out;
    // The same counts come back through the last argument, which other calls in these tests leave
    // out.
    run_import_task(docx.string(), dest.string(), "The Tale", std::nullopt, &left_out);
    EXPECT_EQ(left_out, p.left_out);
    const std::string one = read_file(dest / "One.md");
    const auto at = one.find("![](StoryBible/assets/");
    // This must stop the test: with no match, the position arithmetic below would work on npos.
    ASSERT_NE(at, std::string::npos) << one;
    // Skips the four characters "![](" and stops before the closing bracket. For
    // "![](StoryBible/assets/x.png)" the bracket is 27 after at, and 27 - 4 = 23 is the length of
    // the path.
    const std::string rel = one.substr(at + 4, one.find(')', at) - at - 4);
    // The first four bytes of the PNG signature show that the decoded picture was stored, at a
    // path relative to the project folder.
    EXPECT_EQ(read_file(dest / rel).substr(0, 4), "\x89PNG");
    EXPECT_EQ(nlohmann::json::parse(read_file(dest / "settings.json"))["author"], "Ann Writer");

    // EPUB: pictures relative to the chapter (also through ".."), a missing one and one on a
    // network counted; the package's creator is the author.
    const fs::path book = tmp / "book.epub";
    std::string opf_text = opf("Tale", {{"c1", "Text/c1.xhtml"}, {"css", "Styles/book.css"}}, {"c1", "nowhere"});
    // A replace of length zero inserts the text before the closing tag. The spaces around the name
    // must be trimmed by the reader.
    opf_text.replace(opf_text.find("</metadata>"), 0, R"(<dc:creator xmlns:dc="x"> Ann Writer </dc:creator>)");
    make_zip(tmp.path(), book,
             {{"META-INF/container.xml", container("OEBPS/content.opf")},
              {"OEBPS/content.opf", opf_text},
              {"OEBPS/Images/a.png", "base64:" + kPng64},
              {"OEBPS/Text/c1.xhtml", xhtml(R"(<h1>One</h1><p>Look <img src="../Images/a.png"/> here.</p>)"
                                            R"(<p><img src="../Images/none.png"/><img src="http://example.org/x.png"/></p>)")}});
    p = parse_import_source(book);
    EXPECT_EQ(p.author, "Ann Writer");
    ASSERT_EQ(p.nodes.size(), 1u);
    EXPECT_EQ(p.nodes[0].body, "Look ![](placeholder:0\u27E7) here.");
    EXPECT_EQ(p.images.size(), 1u);
    // The spine item is "nowhere", which has no manifest entry; the style sheet is not in the
    // spine and so is not counted. The two pictures are the missing one and the one on the
    // network, and their paragraph leaves nothing in the body.
    EXPECT_EQ(p.left_out, (std::map<std::string, std::size_t>{{"spine item", 1}, {"unsupported image", 2}}));

    // HTML: a picture beside the page and a data URL are kept; one above the page's folder (also
    // through a link) is not read.
    fs::create_directories(tmp / "site" / "pics");
    // The picture stored by the import above serves as a real PNG. Its name has a space, which the
    // page writes as %20.
    fs::copy_file(dest / rel, tmp / "site" / "pics" / "a b.png");
    // A valid image as well, so when it is refused the reason is its place and not its content.
    fs::copy_file(dest / rel, tmp / "secret.png");
    fs::create_symlink(tmp / "secret.png", tmp / "site" / "link.png");
    put(tmp / "site" / "page.html", R"(<p><img src="pics/a%20b.png"> <img src="data:image/png;base64,)" + kPng64 +
                                        R"("> <img src="../secret.png"> <img src="link.png"> <img src="/etc/hostname"></p>)");
    p = parse_import_source(tmp / "site" / "page.html");
    // Two of the five pictures are kept and numbered in page order. The other three are the one
    // reached through "..", the link whose target lies above the page's folder, and the absolute
    // path.
    EXPECT_EQ(p.nodes[0].body, "![](placeholder:0\u27E7) ![](placeholder:1\u27E7)");
    EXPECT_EQ(p.left_out, (std::map<std::string, std::size_t>{{"unsupported image", 3}}));
}
