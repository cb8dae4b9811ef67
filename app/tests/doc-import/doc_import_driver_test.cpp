// Importing documents as story-bible entries through the test driver process: fixtures written by
// pandoc and python3, one run with a project open and one without.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "driver_process.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"

using nlohmann::json;
namespace fs = std::filesystem;
using vantrel::test_support::read_file;
using vantrel::test_support::TempDir;
using vantrel::test_support::write_file;

namespace {

// Answers are read with their keys in the order the command wrote them.
std::vector<nlohmann::ordered_json> run_driver(const fs::path& data_home, const std::vector<json>& requests, const fs::path& work) {
    vantrel::test_support::DriverProcess driver(data_home, work, "driver", requests);
    EXPECT_TRUE(driver.started());
    auto answers = driver.wait<nlohmann::ordered_json>();
    EXPECT_TRUE(driver.exited_cleanly());
    return answers;
}

json cmd(const std::string& name, json args = json::object()) { return {{"cmd", name}, {"args", std::move(args)}}; }

json byte_array(const std::string& bytes) {
    json a = json::array();
    for (unsigned char c : bytes) a.push_back(static_cast<int>(c));
    return a;
}

json import(const std::string& bytes, const std::string& filename, json extra = json::object()) {
    json rec = {{"bytes", byte_array(bytes)}, {"filename", filename}, {"entryType", "Character"}};
    for (auto& [k, v] : extra.items()) rec[k] = v;
    return cmd("import_document_cmd", {{"args", rec}});
}

// Runs a shell command in `dir`; gives the bytes of `dir/out`.
std::string made(const fs::path& dir, const std::string& command) {
    std::string cmdline = "cd '" + dir.string() + "' && " + command;
    EXPECT_EQ(std::system(cmdline.c_str()), 0) << command;
    std::string bytes = read_file(dir / "out");
    fs::remove(dir / "out");
    return bytes;
}

const char* kPngB64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==";

std::string report_of(const nlohmann::ordered_json& answer) { return answer["ok"]["report"].dump(); }

}  // namespace

TEST(DocumentImportThroughTheDriver, FormatsPicturesAndFailures) {
    ASSERT_TRUE(fs::exists(vantrel::test_support::invoke_path())) << vantrel::test_support::invoke_path() << " is not built";
    TempDir dir{"vantrel-doc-import"};
    const fs::path data_home = dir / "data", root = dir / "Notes.vantrel", fx = dir / "fx";
    fs::create_directories(fx);

    // Fixtures: a picture and Markdown sources that pandoc turns into DOCX, ODT and RTF.
    ASSERT_EQ(std::system(("python3 -c \"import base64,sys; open(sys.argv[1],'wb').write(base64.b64decode('" +
                           std::string(kPngB64) + "'))\" '" + (fx / "pic.png").string() + "'")
                              .c_str()),
              0);
    write_file(fx / "sheet.md",
               "# Ada\n\nA *sharp* mind and **steady** hands.\n\n![portrait](pic.png)\n\n- brave\n- curious\n\n"
               "| a | b |\n|---|---|\n| 1 | 2 |\n");
    const std::string docx = made(fx, "pandoc -f markdown -t docx -o out sheet.md");
    const std::string odt = made(fx, "pandoc -f markdown -t odt -o out sheet.md");
    const std::string rtf = made(fx, "pandoc -s -f markdown -t rtf -o out sheet.md");
    const std::string html = std::string("<html><head><title>x</title></head><body><h2>Bea</h2><p>Text &amp; more</p>") +
                             "<p><img alt=\"face\" src=\"data:image/png;base64," + kPngB64 + "\"></p><table><tr><td>t</td></tr></table></body></html>";
    const std::string bomb = made(fx,
                                  "python3 -c \"import zipfile; z = zipfile.ZipFile('out', 'w', zipfile.ZIP_DEFLATED); "
                                  "z.writestr('word/document.xml', '<w:document>' + ' ' * (32 << 20) + '</w:document>'); z.close()\"");

    auto a = run_driver(
        data_home,
        {
            cmd("create_project_cmd", {{"path", root.string()}, {"name", "Notes"}}),
            cmd("ensure_story_bible_cmd"),
            import(docx, "Ada Sheet.DOCX"),
            import(odt, "dir/ada.odt", {{"title", "Ada from ODT"}}),
            import(html, "bea.htm", {{"title", nullptr}, {"parentPath", "StoryBible/Characters"}}),
            import(rtf, "ada.rtf"),
            cmd("import_document_cmd", {{"args", json::array({byte_array("# Plain\n\nkept *as is*\n"), "notes.md", "Note"})}}),
            import(" \n\t\n", "blank.txt"),
            import("x", "notes.markdown"),
            import("x", "README"),
            import("not a zip", "broken.docx"),
            import(bomb, "bomb.docx"),
            // The entry cannot be made outside the story bible: the picture stored for it goes again.
            import(html, "again.html", {{"parentPath", "Elsewhere"}}),
            cmd("import_document_cmd", {{"args", {{"bytes", json::array({1, 256})}, {"filename", "a.md"}, {"entryType", "Note"}}}}),
            cmd("import_document_cmd", {{"args", json::array({json::array(), "a.md"})}}),
        },
        dir.path());
    ASSERT_EQ(a.size(), 15u);
    ASSERT_TRUE(a[0].contains("ok")) << a[0].dump();

    // DOCX: heading, emphasis, a picture with its caption, a list; the table is reported as dropped.
    ASSERT_TRUE(a[2].contains("ok")) << a[2].dump();
    EXPECT_EQ(report_of(a[2]), R"({"headings":1,"paragraphs":4,"lists":1,"images":1,"dropped":["table"]})");
    const std::string docx_path = a[2]["ok"]["diskPath"];
    EXPECT_TRUE(docx_path.starts_with("StoryBible/")) << docx_path;
    const std::string docx_md = read_file(root / docx_path);
    EXPECT_NE(docx_md.find("title: \"Ada Sheet\""), std::string::npos) << docx_md;
    EXPECT_NE(docx_md.find("A *sharp* mind and **steady** hands."), std::string::npos) << docx_md;
    EXPECT_NE(docx_md.find("- brave\n- curious\n"), std::string::npos) << docx_md;
    auto asset_at = docx_md.find("](StoryBible/assets/");
    ASSERT_NE(asset_at, std::string::npos) << docx_md;
    const std::string asset = docx_md.substr(asset_at + 2, docx_md.find(')', asset_at) - asset_at - 2);
    EXPECT_EQ(read_file(root / asset), read_file(fx / "pic.png"));
    EXPECT_TRUE(asset.ends_with(".png")) << asset;
    EXPECT_EQ(docx_md.find("placeholder:"), std::string::npos);

    // ODT with its own title.
    ASSERT_TRUE(a[3].contains("ok")) << a[3].dump();
    EXPECT_EQ(report_of(a[3]), R"({"headings":1,"paragraphs":4,"lists":1,"images":1,"dropped":["table"]})");
    EXPECT_NE(read_file(root / a[3]["ok"]["diskPath"].get<std::string>()).find("title: \"Ada from ODT\""), std::string::npos);

    // HTML: the data URL picture is stored; the table's elements are unsupported constructs.
    ASSERT_TRUE(a[4].contains("ok")) << a[4].dump();
    EXPECT_TRUE(a[4]["ok"]["diskPath"].get<std::string>().starts_with("StoryBible/Characters/"));
    EXPECT_EQ(a[4]["ok"]["report"]["images"], 1);
    EXPECT_EQ(a[4]["ok"]["report"]["dropped"].size(), 4u);  // table, tbody, tr, td
    const std::string html_md = read_file(root / a[4]["ok"]["diskPath"].get<std::string>());
    EXPECT_NE(html_md.find("title: \"bea\""), std::string::npos) << html_md;
    EXPECT_NE(html_md.find("## Bea\n\nText & more\n\n![face](StoryBible/assets/"), std::string::npos) << html_md;

    // RTF from pandoc: paragraphs with emphasis, and the picture pandoc embeds as PNG data.
    ASSERT_TRUE(a[5].contains("ok")) << a[5].dump();
    EXPECT_EQ(a[5]["ok"]["report"]["images"], 1) << a[5].dump();
    EXPECT_NE(read_file(root / a[5]["ok"]["diskPath"].get<std::string>()).find("A *sharp* mind and **steady** hands."),
              std::string::npos);

    // Markdown, given as the positional form: the body unchanged, a report of zeros.
    ASSERT_TRUE(a[6].contains("ok")) << a[6].dump();
    EXPECT_EQ(report_of(a[6]), R"({"headings":0,"paragraphs":0,"lists":0,"images":0,"dropped":[]})");
    EXPECT_NE(read_file(root / a[6]["ok"]["diskPath"].get<std::string>()).find("# Plain\n\nkept *as is*\n"),
              std::string::npos);

    auto err = [&](std::size_t i) { return a[i].contains("err") ? a[i]["err"].dump() : a[i].dump(); };
    EXPECT_EQ(err(7), R"({"kind":"invalid_input","message":"the document contains no content that could be imported"})");
    EXPECT_EQ(err(8), R"({"kind":"invalid_input","message":"unsupported file format: .markdown"})");
    EXPECT_EQ(err(9), R"({"kind":"invalid_input","message":"unsupported file format: .readme"})");
    EXPECT_NE(err(10).find(R"("message":"not a valid docx file: )"), std::string::npos) << err(10);
    EXPECT_NE(err(11).find(R"("message":"not a valid docx file: )"), std::string::npos) << err(11);
    EXPECT_NE(err(12).find("outside StoryBible"), std::string::npos) << err(12);
    EXPECT_NE(a[13].dump().find("expected u8"), std::string::npos) << a[13].dump();
    EXPECT_NE(a[14].dump().find("struct ImportDocumentArgs with 5 elements"), std::string::npos) << a[14].dump();

    // Only the pictures of the successful imports are left in the asset folder.
    std::size_t assets = 0;
    for (const auto& e : fs::directory_iterator(root / "StoryBible" / "assets")) {
        (void)e;
        ++assets;
    }
    EXPECT_EQ(assets, 4u);  // DOCX, ODT, HTML, RTF; the failed HTML import left nothing

    // Without a project: the file is still read first.
    TempDir other{"vantrel-doc-import-none"};
    auto b = run_driver(other / "data", {import(docx, "a.docx"), import("x", "a.pages")}, other.path());
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0]["err"].dump(), R"({"kind":"invalid_input","message":"no project open"})");
    EXPECT_EQ(b[1]["err"]["message"], "unsupported file format: .pages");
}
