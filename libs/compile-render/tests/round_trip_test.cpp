// A whole book in and out: the made-up novel of tests/novel (60 chapters with italics and scene
// breaks), as the office suite and pandoc write it in DOCX, ODT, RTF, HTML and EPUB, is imported
// into a project and compiled to PDF, EPUB and DOCX. Every word of the source, every italic and
// every scene break is found in each output, and no page of the PDF breaks a paragraph or a
// heading as no book would. The book files are made once by tests/novel/make-fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <regex>

#include "page_check.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "tools.hpp"
#include "vantrel/compile_render/renderers.hpp"
#include "vantrel/compile_service/pipeline.hpp"
#include "vantrel/doc_import/single_import.hpp"
#include "vantrel/project_import/import_task.hpp"
#include "vantrel/project_import/tree_writer.hpp"
#include "vantrel/project_lifecycle/open.hpp"
#include "vantrel/project_manager/layout.hpp"

namespace fs = std::filesystem;
namespace cs = vantrel::compile_service;
namespace pi = vantrel::project_import;
using vantrel::test_support::read_file;

namespace {

struct Word {
    std::string text;
    bool italic = false;
};

// A paragraph of a book as read back: its words, and whether it is a scene break.
struct Paragraph {
    std::vector<Word> words;
    bool scene_break = false;
    bool heading = false;
};

// The words of a text: runs of letters and digits, lower-cased.
void words_of(std::string_view text, bool italic, std::vector<Word>& out) {
    std::string w;
    auto end = [&] {
        if (!w.empty()) out.push_back({w, italic});
        w.clear();
    };
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c))) w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        else end();
    }
    end();
}

bool is_scene_break(std::string_view text) {
    std::string t;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\n') t += c;
    return t == "***";
}

// The paragraphs of XHTML or HTML text: "p" and "h1" to "h6" elements, italic inside "em" and
// "i".
std::vector<Paragraph> html_paragraphs(const std::string& html) {
    std::vector<Paragraph> out;
    std::regex tag("<(/?)([a-zA-Z0-9]+)[^>]*>");
    int italic = 0;
    bool open = false;
    Paragraph cur;
    std::string raw;
    auto text = [&](std::string_view t) {
        if (!open) return;
        raw += t;
        words_of(t, italic > 0, cur.words);
    };
    std::size_t at = 0;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), tag); it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        text(std::string_view(html).substr(at, static_cast<std::size_t>(m.position()) - at));
        at = static_cast<std::size_t>(m.position() + m.length());
        const bool closing = m[1].length() > 0;
        const std::string name = m[2].str();
        const bool block = name == "p" || (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6');
        if (name == "em" || name == "i") italic += closing ? -1 : 1;
        if (block && !closing) {
            open = true;
            cur = {};
            cur.heading = name[0] == 'h';
            raw.clear();
        } else if (block && closing && open) {
            cur.scene_break = is_scene_break(raw);
            out.push_back(std::move(cur));
            open = false;
        }
    }
    return out;
}

// The paragraphs of a compiled DOCX: italic runs are those whose properties hold <w:i/>.
std::vector<Paragraph> docx_paragraphs(const std::string& xml) {
    std::vector<Paragraph> out;
    std::regex para("<w:p[ >][\\s\\S]*?</w:p>"), run("<w:r>([\\s\\S]*?)</w:r>"), t("<w:t[^>]*>([^<]*)</w:t>");
    for (auto p = std::sregex_iterator(xml.begin(), xml.end(), para); p != std::sregex_iterator(); ++p) {
        Paragraph cur;
        std::string raw;
        const std::string body = p->str();
        cur.heading = body.find("w:val=\"Heading") != std::string::npos;
        for (auto r = std::sregex_iterator(body.begin(), body.end(), run); r != std::sregex_iterator(); ++r) {
            const std::string inner = (*r)[1].str();
            const bool italic = inner.find("<w:i/>") != std::string::npos;
            for (auto x = std::sregex_iterator(inner.begin(), inner.end(), t); x != std::sregex_iterator(); ++x) {
                raw += (*x)[1].str();
                words_of((*x)[1].str(), italic, cur.words);
            }
        }
        cur.scene_break = is_scene_break(raw);
        out.push_back(std::move(cur));
    }
    return out;
}

// The source's words in order are found, in order, among the output's (which may hold more: the
// titles a compile adds). With `italics`, each source word's italic flag must match too. Empty
// when everything is found, else where it went wrong.
std::string find_in_order(const std::vector<Paragraph>& source, const std::vector<Paragraph>& output, bool italics) {
    std::vector<Word> want, got;
    for (const auto& p : source)
        for (const auto& w : p.words) want.push_back(w);
    for (const auto& p : output)
        for (const auto& w : p.words) got.push_back(w);
    std::size_t j = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        // A word is looked for a little ahead only: a compile adds titles, never whole chapters.
        const std::size_t limit = std::min(got.size(), j + 12);
        std::size_t k = j;
        while (k < limit && !(got[k].text == want[i].text && (!italics || got[k].italic == want[i].italic))) ++k;
        if (k == limit) {
            std::string context;
            for (std::size_t c = i; c < std::min(want.size(), i + 6); ++c)
                context += want[c].text + (want[c].italic ? "/i " : " ");
            std::string seen;
            for (std::size_t c = j; c < std::min(got.size(), j + 6); ++c) seen += got[c].text + (got[c].italic ? "/i " : " ");
            return "source word " + std::to_string(i) + " of " + std::to_string(want.size()) + " [" + context + "] not found; output has [" +
                   seen + "]";
        }
        j = k + 1;
    }
    return "";
}

std::size_t scene_breaks(const std::vector<Paragraph>& ps) {
    return static_cast<std::size_t>(std::count_if(ps.begin(), ps.end(), [](const Paragraph& p) { return p.scene_break; }));
}

const fs::path kNovel = fs::path(VANTREL_NOVEL_DIR);

// A new project holding the book: the project import for DOCX, HTML and EPUB; ODT and RTF come in
// through the single-document import's conversion, as one document of the project.
void import_book(const fs::path& source, const fs::path& root) {
    const std::string ext = source.extension().string();
    if (ext == ".docx" || ext == ".html" || ext == ".epub") {
        pi::run_import_task(source.string(), root.string(), "Novel", std::nullopt);
        return;
    }
    const std::string bytes = read_file(source);
    auto converted = vantrel::doc_import::convert_document(bytes, source.filename().string());
    ASSERT_TRUE(converted) << converted.error.message;
    vantrel::project_lifecycle::create_project(root, "Novel", std::nullopt, std::nullopt);
    pi::TakenNames taken;
    auto layout = vantrel::project_manager::default_project_layout();
    layout.nodes = {pi::write_import_tree(root, "", pi::new_document_node("Novel", converted.doc->body), taken)};
    vantrel::project_manager::save_project_layout(root, layout);
}

fs::path compile(const fs::path& root, cs::OutputKind kind, const fs::path& out) {
    cs::CompileRequest req;
    req.format = cs::document_titles_format();
    req.output_kind = kind;
    cs::run_compile_task(req, root, out, [](cs::OutputKind k) -> const cs::ManuscriptRenderer& {
        return vantrel::compile_render::renderer_for(k);
    });
    return out;
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

}  // namespace

TEST(WholeBookRoundTrip, EveryWordItalicAndSceneBreakInEachOutput) {
    if (!tools::have("pdftotext") || !tools::have("unzip")) GTEST_SKIP() << "poppler-utils or unzip is not installed";
    const std::vector<Paragraph> source = html_paragraphs(read_file(kNovel / "novel.html"));
    std::size_t italic_words = 0, headings = 0;
    for (const auto& p : source) {
        headings += p.heading;
        for (const auto& w : p.words) italic_words += w.italic;
    }
    ASSERT_EQ(headings, 60u);
    ASSERT_GT(italic_words, 100u);
    ASSERT_GT(scene_breaks(source), 20u);

    vantrel::test_support::TempDir dir("round-trip");
    for (const char* name : {"lo.docx", "pd.docx", "lo.odt", "pd.odt", "lo.rtf", "pd.rtf", "lo.html", "pd.html", "lo.epub", "pd.epub"}) {
        SCOPED_TRACE(name);
        const fs::path root = dir / (std::string(name) + ".project");
        import_book(kNovel / name, root);

        const fs::path docx = compile(root, cs::OutputKind::Docx, dir / (std::string(name) + ".docx"));
        const auto docx_text = tools::run("unzip -p " + q(docx) + " word/document.xml");
        ASSERT_EQ(docx_text.status, 0);
        const auto from_docx = docx_paragraphs(docx_text.output);
        EXPECT_EQ(find_in_order(source, from_docx, true), "") << "DOCX";
        EXPECT_EQ(scene_breaks(from_docx), scene_breaks(source)) << "DOCX";

        const fs::path epub = compile(root, cs::OutputKind::Epub, dir / (std::string(name) + ".epub"));
        const auto epub_text = tools::run("unzip -p " + q(epub) + " 'OEBPS/text/*.xhtml'");
        ASSERT_EQ(epub_text.status, 0);
        const auto from_epub = html_paragraphs(epub_text.output);
        EXPECT_EQ(find_in_order(source, from_epub, true), "") << "EPUB";
        EXPECT_EQ(scene_breaks(from_epub), scene_breaks(source)) << "EPUB";

        const fs::path pdf = compile(root, cs::OutputKind::Pdf, dir / (std::string(name) + ".pdf"));
        const auto pdf_text = tools::run("pdftotext -layout " + q(pdf) + " -");
        ASSERT_EQ(pdf_text.status, 0);
        const auto pages = page_check::pages_of(pdf_text.output);
        std::vector<Paragraph> from_pdf;
        for (const auto& page : pages)
            for (const auto& line : page) {
                Paragraph p;
                words_of(line, false, p.words);
                p.scene_break = is_scene_break(line);
                from_pdf.push_back(std::move(p));
            }
        EXPECT_EQ(find_in_order(source, from_pdf, false), "") << "PDF";
        EXPECT_EQ(scene_breaks(from_pdf), scene_breaks(source)) << "PDF";
        EXPECT_NE(tools::run("pdffonts " + q(pdf)).output.find("Italic"), std::string::npos) << "PDF";

        // Each line of the PDF belongs to the source paragraph its words come from, in order.
        std::vector<std::pair<std::string, std::size_t>> stream;  // word, paragraph
        for (std::size_t k = 0; k < source.size(); ++k)
            for (const auto& w : source[k].words) stream.emplace_back(w.text, k);
        std::size_t at = 0;
        const auto faults = page_check::faults(pages, [&](const std::string& line) -> std::optional<page_check::LineOf> {
            std::vector<Word> ws;
            words_of(line, false, ws);
            if (ws.empty()) return std::nullopt;
            // Find the line's first word a little ahead (past the titles the compile adds).
            for (std::size_t k = at; k < std::min(stream.size(), at + 12); ++k) {
                if (stream[k].first != ws.front().text) continue;
                at = k + ws.size();
                const Paragraph& para = source[stream[k].second];
                return page_check::LineOf{std::to_string(stream[k].second), para.heading};
            }
            return std::nullopt;
        });
        EXPECT_TRUE(faults.empty()) << "PDF: " << ::testing::PrintToString(faults);
    }
}
