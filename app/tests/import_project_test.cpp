// The project import commands through the test driver: a DOCX, an EPUB and an HTML file made by
// pandoc and a hand-written bundle are detected and imported into new projects, which open with
// their documents in binder order and their text in the index; refused destinations and
// unrecognised sources write nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "driver_process.hpp"
#include "startup.hpp"
#include "vantrel/command_api/binder_state.hpp"
#include "vantrel/command_api/events.hpp"
#include "vantrel/command_api/project_ops.hpp"
#include "temp_dir.hpp"
#include "vantrel/document_io/store.hpp"

using nlohmann::json;
namespace fs = std::filesystem;
using vantrel::test_support::read_file;

namespace {

// Binary mode lets the RTF sample carry a raw byte. The stream is a temporary and closes at the
// end of its statement, so pandoc can read the file right after.
void put_source_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// The command goes through the shell. Both paths are put in single quotes, so they may hold spaces
// but no single quote; `extra` goes in as it is, and its caller does the quoting. True only when
// pandoc exits with 0.
bool pandoc(const fs::path& md, const std::string& to, const fs::path& out, const std::string& extra = "") {
    const std::string cmd = "pandoc -f markdown -t " + to + " " + extra + " -o '" + out.string() + "' '" + md.string() +
                            "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

json request(const std::string& cmd, json args) { return json{{"cmd", cmd}, {"args", std::move(args)}}; }

// Lists one level only; a folder's children are passed in a call of their own.
std::vector<std::string> node_paths(const json& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n["path"].get<std::string>());
    return out;
}

// Reads through the document store, so the front matter is already split off from the text
// compared.
std::string body_of(const fs::path& file) { return vantrel::document_io::read_document(file).body; }

}  // namespace

TEST(ImportProjectCommands, DetectAndImportEachFormatThroughTheDriver) {
    // The DOCX, EPUB and HTML sources are made by pandoc, so without it the test is skipped
    // instead of failing.
    if (std::system("pandoc --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "pandoc is not installed";
    vantrel::test_support::TempDir dir;
    const fs::path src = dir / "src";
    // Two level-1 headings set the expected split into two documents, and the level-2 one must
    // stay inside the first. The odd words each occur in one part only, so a search has exactly
    // one right answer.
    put_source_file(src / "book.md",
        "# Part One\n\nAlpha **zebrafinch** words.\n\n## A scene\n\nMore text.\n\n# Part Two\n\nBeta *quokka* words.\n");
    ASSERT_TRUE(pandoc(src / "book.md", "docx", src / "Novel.docx"));
    // The title given here differs from the file name, which shows below where the suggested name
    // comes from.
    ASSERT_TRUE(pandoc(src / "book.md", "epub", src / "Novel.epub", "--metadata title='The Book'"));
    ASSERT_TRUE(pandoc(src / "book.md", "html", src / "Novel.html", "-s --metadata pagetitle=Page"));
    // The first title has a colon and a question mark, to show how a title becomes a file name.
    // The trash item must not be imported.
    const fs::path bundle = src / "Draft.scriv";
    put_source_file(bundle / "Draft.scrivx", R"(<?xml version="1.0" encoding="UTF-8"?><Project><Binder>
<BinderItem UUID="M" Type="DraftFolder"><Title>Manuscript</Title><Children>
<BinderItem UUID="A" Type="Text"><Title>Chapter: One?</Title></BinderItem>
<BinderItem UUID="B" Type="Text"><Title>Second</Title></BinderItem>
</Children></BinderItem>
<BinderItem UUID="T" Type="TrashFolder"><Title>Trash</Title></BinderItem></Binder></Project>)");
    // Each text's content lies in a folder named after its UUID in the binder file.
    put_source_file(bundle / "Files" / "Data" / "A" / "content.rtf", R"({\rtf1\ansi{\fonttbl\f0 Times;}\pard Gamma \b wombat\b0 .\par})");
    put_source_file(bundle / "Files" / "Data" / "B" / "content.rtf", "{\\rtf1 caf\xE9 \\i numbat\\i0\\par}");
    put_source_file(src / "notes.txt", "plain");
    put_source_file(dir / "busy" / "keep.txt", "mine");

    const fs::path out = dir / "out";
    // The answers are checked by position further down, so inserting a request here shifts the
    // index of each one after it.
    std::vector<json> reqs;
    for (const char* name : {"Novel.docx", "Novel.epub", "Novel.html", "Draft.scriv"})
        reqs.push_back(request("import_detect_cmd", {{"sourcePath", (src / name).string()}}));
    reqs.push_back(request("import_detect_cmd", {{"sourcePath", (src / "notes.txt").string()}}));
    // The parent folder `deep` does not exist yet, so the import has to create it too.
    reqs.push_back(request("import_project_cmd", {{"sourcePath", (src / "Novel.docx").string()},
                                                  {"destPath", (out / "deep" / "Docx").string()},
                                                  {"name", "From Docx"},
                                                  {"language", "es"}}));
    // Each search directly follows the import it checks, because it runs on the project that
    // import has just opened.
    reqs.push_back(request("search_documents", {{"query", "zebrafinch"}}));
    // An empty name and a null language are accepted; the HTML import below leaves the language
    // out altogether.
    reqs.push_back(request("import_project_cmd", {{"sourcePath", (src / "Novel.epub").string()},
                                                  {"destPath", (out / "Epub").string()},
                                                  {"name", ""},
                                                  {"language", nullptr}}));
    reqs.push_back(request("search_documents", {{"query", "quokka"}}));
    reqs.push_back(request("import_project_cmd", {{"sourcePath", (src / "Novel.html").string()},
                                                  {"destPath", (out / "Html").string()},
                                                  {"name", "Html"}}));
    reqs.push_back(request("import_project_cmd", {{"sourcePath", bundle.string()},
                                                  {"destPath", (out / "Bundle").string()},
                                                  {"name", "Bundle"}}));
    reqs.push_back(request("search_documents", {{"query", "wombat"}}));
    // Refusals: an unrecognised source, a folder that holds anything, the root folder, a missing key.
    reqs.push_back(request("import_project_cmd", {{"sourcePath", (src / "notes.txt").string()},
                                                  {"destPath", (out / "Nothing").string()},
                                                  {"name", "N"}}));
    reqs.push_back(request("import_project_cmd", {{"sourcePath", (src / "Novel.html").string()},
                                                  {"destPath", (dir / "busy").string()},
                                                  {"name", "N"}}));
    reqs.push_back(request("import_project_cmd", {{"sourcePath", (src / "Novel.html").string()}, {"destPath", "/"}, {"name", "N"}}));
    reqs.push_back(request("import_project_cmd", {{"sourcePath", (src / "Novel.html").string()}, {"name", "N"}}));

    // All the source files are in place before the driver starts, since the requests go to it as
    // one list.
    vantrel::test_support::DriverProcess driver(dir / "data", dir.path(), "import", reqs);
    ASSERT_TRUE(driver.started());
    const std::vector<json> a = driver.wait();
    // Checked first, because the lines below index into the answers.
    ASSERT_EQ(a.size(), reqs.size());

    // Two nodes, one for each level-1 heading; the scene heading adds none. The suggested name is
    // the file name without its extension.
    EXPECT_EQ(a[0]["ok"], (json{{"format", "docx"}, {"suggestedName", "Novel"}, {"nodeCount", 2}})) << a[0].dump();
    // Three nodes: the title page and two chapters. The name comes from the book's metadata and
    // not from the file.
    EXPECT_EQ(a[1]["ok"], (json{{"format", "epub"}, {"suggestedName", "The Book"}, {"nodeCount", 3}})) << a[1].dump();
    EXPECT_EQ(a[2]["ok"]["format"], "html") << a[2].dump();
    // Three nodes: the draft folder and its two texts, with the trash not counted.
    EXPECT_EQ(a[3]["ok"], (json{{"format", "scrivener"}, {"suggestedName", "Draft"}, {"nodeCount", 3}})) << a[3].dump();
    EXPECT_EQ(a[4]["err"], (json{{"kind", "invalid_input"}, {"message", "unsupported file format"}})) << a[4].dump();

    // DOCX: one document per level-1 heading, other headings kept in the body; the language stored.
    const fs::path docx_root = out / "deep" / "Docx";
    EXPECT_EQ(a[5]["ok"], (json{{"root", docx_root.string()}, {"name", "From Docx"}, {"leftOut", json::object()}})) << a[5].dump();
    const json docx_layout = json::parse(read_file(docx_root / "project.json"));
    EXPECT_EQ(node_paths(docx_layout["nodes"]), (std::vector<std::string>{"Part One.md", "Part Two.md"}));
    // The level-1 heading is gone from the body, having supplied the document's name, while the
    // level-2 heading stays.
    EXPECT_EQ(body_of(docx_root / "Part One.md"), "Alpha **zebrafinch** words.\n\n## A scene\n\nMore text.\n");
    EXPECT_EQ(json::parse(read_file(docx_root / "settings.json"))["default_language"], "es");
    ASSERT_TRUE(a[6].contains("ok")) << a[6].dump();
    // One hit proves that the imported text was indexed, without any save having been made.
    ASSERT_EQ(a[6]["ok"].size(), 1u) << a[6].dump();
    EXPECT_EQ(a[6]["ok"][0]["disk_path"], "Part One.md");
    // The index built inside the project moved to the cache folder.
    EXPECT_FALSE(fs::exists(docx_root / ".vantrel" / "index.sqlite"));

    // EPUB: the title page, then one document per chapter in spine order.
    const fs::path epub_root = out / "Epub";
    // The empty name comes back as it was given; the book's title does not replace it.
    EXPECT_EQ(a[7]["ok"], (json{{"root", epub_root.string()}, {"name", ""}, {"leftOut", json::object()}})) << a[7].dump();
    const json epub_layout = json::parse(read_file(epub_root / "project.json"));
    EXPECT_EQ(node_paths(epub_layout["nodes"]), (std::vector<std::string>{"The Book.md", "Part One.md", "Part Two.md"}));
    EXPECT_EQ(body_of(epub_root / "Part Two.md"), "Beta *quokka* words.\n");
    // The request passed null as the language, and the stored default is then `en`.
    EXPECT_EQ(json::parse(read_file(epub_root / "settings.json"))["default_language"], "en");
    ASSERT_EQ(a[8]["ok"].size(), 1u) << a[8].dump();

    const fs::path html_root = out / "Html";
    ASSERT_TRUE(a[9].contains("ok")) << a[9].dump();
    EXPECT_EQ(node_paths(json::parse(read_file(html_root / "project.json"))["nodes"]),
              (std::vector<std::string>{"Part One.md", "Part Two.md"}));

    // Bundle: the draft folder with its documents, the trash left out, RTF bodies converted.
    const fs::path bundle_root = out / "Bundle";
    ASSERT_TRUE(a[10].contains("ok")) << a[10].dump();
    const json bundle_layout = json::parse(read_file(bundle_root / "project.json"));
    // A single node at the top level means the trash folder was left out.
    ASSERT_EQ(bundle_layout["nodes"].size(), 1u);
    EXPECT_EQ(bundle_layout["nodes"][0]["kind"], "folder");
    EXPECT_EQ(bundle_layout["nodes"][0]["path"], "Manuscript");
    // The children come in the order of the binder file. In the name of `Chapter: One?` the colon
    // turns into a space, which makes two before `One`, and the question mark leaves nothing.
    EXPECT_EQ(node_paths(bundle_layout["nodes"][0]["children"]),
              (std::vector<std::string>{"Manuscript/Chapter  One.md", "Manuscript/Second.md"}));
    EXPECT_EQ(body_of(bundle_root / "Manuscript" / "Chapter  One.md"), "Gamma **wombat**.\n");
    // The single byte 0xE9 in the RTF has become the two UTF-8 bytes C3 A9, and italics are
    // written with asterisks.
    EXPECT_EQ(body_of(bundle_root / "Manuscript" / "Second.md"), "caf\xC3\xA9 *numbat*\n");
    // Only the file name is altered; the title keeps its punctuation inside the file.
    EXPECT_NE(read_file(bundle_root / "Manuscript" / "Chapter  One.md").find("Chapter: One?"), std::string::npos);
    ASSERT_EQ(a[11]["ok"].size(), 1u) << a[11].dump();

    EXPECT_EQ(a[12]["err"], (json{{"kind", "invalid_input"}, {"message", "unsupported or unrecognised file format"}}))
        << a[12].dump();
    // A refused source must not leave even the destination folder behind.
    EXPECT_FALSE(fs::exists(out / "Nothing"));
    EXPECT_EQ(a[13]["err"]["kind"], "invalid_input") << a[13].dump();
    EXPECT_NE(a[13]["err"]["message"].get<std::string>().find("not empty"), std::string::npos);
    // Still the one file put there at the start, so the refused import added nothing.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "busy"), fs::directory_iterator()), 1);
    EXPECT_EQ(a[14]["err"]["kind"], "invalid_input") << a[14].dump();
    // A missing key answers plain text and not a record, as the argument could not be parsed at
    // all.
    EXPECT_EQ(a[15]["err"], "invalid args `destPath` for command `import_project_cmd`: command import_project_cmd "
                            "missing required key destPath")
        << a[15].dump();
}

TEST(ImportProjectCommands, OpensTheNewProjectWithScopeForItsFolderOnly) {
    vantrel::test_support::TempDir dir;
    // Runs the application in this process, not through the driver, so that its asset scope and
    // binder state can be looked at directly.
    auto application = vantrel::app::make_application(dir / "data");
    auto sink = std::make_shared<vantrel::command_api::CollectingSink>();
    application->context->events.add_sink(sink);
    put_source_file(dir / "in" / "story.html", "<h1>Only</h1><p>Text.</p>");
    fs::create_directories(dir / "empty");
    const fs::path root = dir / "empty";  // an existing, empty folder is accepted
    auto a = application->dispatcher->call(
        "import_project_cmd", {{"sourcePath", (dir / "in" / "story.html").string()}, {"destPath", root.string()}, {"name", "S"}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    auto& scope = application->context->asset_scope;
    // The document takes its file name from the page's only heading.
    EXPECT_TRUE(scope.is_allowed(root / "Only.md"));
    // Importing a file gives no access to it afterwards, nor to anything beside the new project
    // folder.
    EXPECT_FALSE(scope.is_allowed(dir / "in" / "story.html"));
    EXPECT_FALSE(scope.is_allowed(dir.path() / "sibling.md"));
    {
        auto g = application->context->states.binder.tree.lock_ignoring_poison();
        // A loaded binder tree shows that the import also opened the project.
        ASSERT_TRUE(g->has_value());
    }
    // The import tells the front-end nothing by event; its answer carries the result.
    for (const auto& e : sink->take()) EXPECT_EQ(e.name.find("import"), std::string::npos) << e.name;
    // Comes before the end of the scope, where the application and then the temporary folder are
    // destroyed.
    vantrel::command_api::stop_project_watcher(*application->context);
}
