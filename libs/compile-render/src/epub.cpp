// The EPUB 3 renderer: mimetype first and stored, the container, an OPF 3.0 package, a navigation
// document with the table of contents, XHTML content split at page breaks, one style sheet and the
// separator pictures. The format's page settings play no part in a reflowing book.
#include <cstdio>

#include "common.hpp"
#include "vantrel/compile_render/renderers.hpp"
#include "vantrel/platform/ulid.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::compile_render {

namespace {

constexpr std::size_t kChapterBytes = 256 * 1024;  // a content file is split at the next block past this size

constexpr const char* kCss = R"(body { font-family: serif; line-height: 1.5; margin: 0 5%; }
p { margin: 0; text-indent: 1.5em; }
h1, h2, h3, h4, h5, h6 { text-align: center; margin: 1.5em 0 1em; page-break-after: avoid; }
p.left { text-align: left; }
p.center { text-align: center; text-indent: 0; }
p.right { text-align: right; text-indent: 0; }
p.justify { text-align: justify; }
p.sep { text-align: center; text-indent: 0; margin: 1em 0; }
p.blank { text-indent: 0; margin: 0; min-height: 1.5em; }
blockquote { margin: 0.5em 2em; font-style: italic; }
blockquote p { text-indent: 0; }
pre { font-family: monospace; white-space: pre-wrap; margin: 0.5em 0; }
div.sep-img { text-align: center; margin: 1em 0; }
div.sep-img img { max-width: 100%; height: auto; }
aside.note p { text-indent: 0; font-size: 0.9em; margin: 0.5em 0 0; }
hr { border: none; text-align: center; margin: 1em 0; }
)";

// Sixteen random bytes become a version 4 UUID: the high half of byte 6 is forced to 4 and the top
// two bits of byte 8 to binary 10, so 0xA7 turns into 0x47 and 0xFF into 0xBF. The 36 characters
// and the terminating zero fill `out` exactly.
std::string uuid_v4() {
    unsigned char b[16];
    platform::random_bytes(b, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3],
                  b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

// The numbers of the notes whose first mark has been written (the mark carries the id the note
// links back to).
using NoteRefs = std::vector<std::string>;

// Appends the runs to `x` as inline markup. A note run yields a superscript link built from its
// number, and its text and marks are passed over. With `refs` given, the first mark of a number
// also gets an id and is recorded there; without it no mark gets an id.
void runs_xhtml(std::string& x, const std::vector<InlineRun>& runs, NoteRefs* refs = nullptr) {
    for (const InlineRun& r : runs) {
        if (!r.note.empty()) {
            x += "<sup><a epub:type=\"noteref\" href=\"#note-" + r.note + "\"";
            if (refs && std::find(refs->begin(), refs->end(), r.note) == refs->end()) {
                refs->push_back(r.note);
                x += " id=\"noteref-" + r.note + "\"";
            }
            x += ">" + r.note + "</a></sup>";
            continue;
        }
        // Tags open in the order strong, em, del, code and close in the reverse order, so a run
        // with several marks stays well-formed; XHTML whose tags cross does not parse.
        if (r.bold) x += "<strong>";
        if (r.italic) x += "<em>";
        if (r.strike) x += "<del>";
        if (r.code) x += "<code>";
        xml_append(x, r.text);
        if (r.code) x += "</code>";
        if (r.strike) x += "</del>";
        if (r.italic) x += "</em>";
        if (r.bold) x += "</strong>";
    }
}

std::string plain_text(const std::vector<InlineRun>& runs) {
    std::string t;
    for (const InlineRun& r : runs) t += r.text;
    return t;
}

// One line of the table of contents. `file` is relative to the folder that holds nav.xhtml, and
// `title` is already escaped, so it goes into the markup as it is.
struct TocEntry {
    std::string file;
    std::string anchor;
    std::string title;
};

// Numbers count from 1 and are padded to four digits: 1 gives text/c0001.xhtml, 10000 gives
// text/c10000.xhtml. The contents links, the manifest and the archive entries take the name from
// here, which keeps them in step.
std::string chapter_name(std::size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "text/c%04zu.xhtml", n);
    return buf;
}

// Wraps finished markup in a page: `title` is escaped here, while `body` must already be
// well-formed XHTML. `css_href` is relative to the page's own place in the archive, which is why
// chapters and the navigation page pass different values.
std::string xhtml_page(const std::string& title, const std::string& body, const char* css_href, const std::string& lang) {
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n"
                    "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\" xml:lang=\"" + lang +
                    "\" lang=\"" + lang + "\">\n<head>\n<meta charset=\"UTF-8\"/>\n<title>";
    x += xml_escape(title);
    x += "</title>\n<link rel=\"stylesheet\" type=\"text/css\" href=\"";
    x += css_href;
    x += "\"/>\n</head>\n<body>\n";
    x += body;
    x += "</body>\n</html>\n";
    return x;
}

class EpubRenderer final : public ManuscriptRenderer {
public:
    OutputKind kind() const override { return OutputKind::Epub; }

    // Works in two steps: the paragraphs become one string of markup per content file, with
    // headings, pictures and note marks gathered on the way, then the archive entries are built
    // from these. `bodies` starts with one empty file, so `back()` is valid from the first
    // paragraph on.
    std::string render(const std::vector<ManuscriptBlock>& blocks, const CompileFormat&, const ManuscriptMeta& meta,
                       const std::vector<CompileStyle>&, const ProgressFn& progress) const override {
        const std::string title = meta.title.empty() ? "Untitled" : meta.title;
        const std::string lang = language_tag(meta);
        std::vector<Para> paras = paragraphs_of(blocks);
        std::vector<std::string> bodies(1);
        std::vector<TocEntry> toc;
        std::vector<const Picture*> images;
        NoteRefs note_refs;
        std::size_t heading_no = 0;
        // The list or quotation element still open in the current file. Neighbouring paragraphs of
        // one kind share an element, so three bullets in a row make one ul with three items.
        enum class Open { None, Ul, Ol, Quote } open = Open::None;
        auto close_open = [&](std::string& x) {
            if (open == Open::Ul) x += "</ul>\n";
            if (open == Open::Ol) x += "</ol>\n";
            if (open == Open::Quote) x += "</blockquote>\n";
            open = Open::None;
        };
        std::size_t last_block = 0;
        for (std::size_t i = 0; i < paras.size(); ++i) {
            const Para& p = paras[i];
            std::string* x = &bodies.back();
            using K = Para::Kind;
            // Long stretches without page breaks are split between blocks to keep files small.
            if (p.kind == K::PageBreak || (p.block != last_block && x->size() > kChapterBytes)) {
                // The open element has to be closed in the old file before the next one starts. An
                // empty file is reused, so two page breaks in a row make one split. `x` is fetched
                // again because emplace_back may move the strings.
                close_open(*x);
                if (!x->empty()) bodies.emplace_back();
                x = &bodies.back();
                // Set here too, because a page break leaves this turn of the loop before the
                // assignment below.
                last_block = p.block;
                if (p.kind == K::PageBreak) continue;
            }
            last_block = p.block;
            Open want = p.kind == K::Bullet ? Open::Ul : p.kind == K::Numbered ? Open::Ol : p.kind == K::Quote ? Open::Quote : Open::None;
            // A heading between two bullets ends the list, and the second bullet opens another.
            // After a file split `open` is None, so a list that runs on is opened anew in the new
            // file.
            if (want != open) {
                close_open(*x);
                if (want == Open::Ul) *x += "<ul>\n";
                if (want == Open::Ol) *x += "<ol>\n";
                if (want == Open::Quote) *x += "<blockquote>\n";
                open = want;
            }
            switch (p.kind) {
                case K::Heading: {
                    // The counter runs through the whole book and not per file, so an anchor is
                    // unique wherever its heading lands.
                    std::string anchor = "h" + std::to_string(++heading_no);
                    std::string tag = "h" + std::to_string(p.level);
                    *x += "<" + tag + " id=\"" + anchor + "\">";
                    runs_xhtml(*x, p.runs, &note_refs);
                    *x += "</" + tag + ">\n";
                    std::string text = xml_escape(plain_text(p.runs));
                    // The heading sits in the last file and file names count from 1, so the size
                    // of `bodies` is its number. A heading without text keeps its anchor but gets
                    // no contents line, as a link needs something to show.
                    if (!text.empty()) toc.push_back({chapter_name(bodies.size()), anchor, text});
                    break;
                }
                case K::Body: {
                    // Without an alignment of its own the paragraph gets no class and takes the
                    // style sheet's plain `p`, first-line indent included.
                    const char* cls = !p.align                                ? nullptr
                                      : *p.align == ParagraphAlign::Left     ? "left"
                                      : *p.align == ParagraphAlign::Center   ? "center"
                                      : *p.align == ParagraphAlign::Right    ? "right"
                                                                             : "justify";
                    *x += cls ? std::string("<p class=\"") + cls + "\">" : std::string("<p>");
                    runs_xhtml(*x, p.runs, &note_refs);
                    *x += "</p>\n";
                    break;
                }
                case K::Quote:
                    *x += "<p>";
                    runs_xhtml(*x, p.runs, &note_refs);
                    *x += "</p>\n";
                    break;
                case K::Bullet:
                case K::Numbered:
                    *x += "<li>";
                    runs_xhtml(*x, p.runs, &note_refs);
                    *x += "</li>\n";
                    break;
                case K::Code:
                    *x += "<pre><code>";
                    // Bold, italic and strike are dropped in code: the escaped text alone goes in,
                    // and `pre` keeps its spacing.
                    for (const InlineRun& r : p.runs) xml_append(*x, r.text);
                    *x += "</code></pre>\n";
                    break;
                case K::Separator:
                    *x += "<p class=\"sep\">";
                    // `note_refs` is left out, so a mark in a separator does not become the place
                    // a note links back to.
                    runs_xhtml(*x, p.runs);
                    *x += "</p>\n";
                    break;
                case K::Blank: *x += "<p class=\"blank\"></p>\n"; break;
                case K::Image: {
                    const Picture& pic = *p.image;
                    // A picture is stored once per id however often it is used; two manifest items
                    // with the same id would make the package invalid. The pointers are read again
                    // when the archive is built, so `paras` must not change in between.
                    if (std::none_of(images.begin(), images.end(), [&](const Picture* i) { return i->id == pic.id; }))
                        images.push_back(&pic);
                    *x += "<div class=\"sep-img\"><img src=\"../images/" + pic.id + "." + pic.ext() + "\" alt=\"" +
                          xml_escape(pic.alt) + "\"/></div>\n";
                    break;
                }
                case K::Note: {
                    // A note after the text of its document, linking back to its first mark.
                    const std::string n = std::to_string(p.number);
                    *x += "<aside epub:type=\"footnote\" id=\"note-" + n + "\" class=\"note\"><p>";
                    if (std::find(note_refs.begin(), note_refs.end(), n) != note_refs.end())
                        *x += "<a href=\"#noteref-" + n + "\">" + n + ".</a> ";
                    else
                        *x += n + ". ";
                    runs_xhtml(*x, p.runs);
                    *x += "</p></aside>\n";
                    break;
                }
                case K::PageBreak: break;
            }
            if (progress && i % 512 == 0) progress({"render", i, paras.size()});
        }
        // A list or quotation that runs to the end of the book is still open here. A break at the
        // very end leaves an empty last file, which is dropped; a sole empty file stays, so that
        // the spine has an item.
        close_open(bodies.back());
        if (bodies.size() > 1 && bodies.back().empty()) bodies.pop_back();

        std::vector<ZipEntry> entries;
        // Readers recognise the format by this entry, so nothing may come before it. It and the
        // container must be the first two entries, because the package is inserted at index 2
        // further down.
        entries.push_back({"mimetype", "application/epub+zip", true});
        entries.push_back({"META-INF/container.xml",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n"
                           "<rootfiles><rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles>\n"
                           "</container>\n"});

        std::string manifest, spine;
        for (std::size_t n = 1; n <= bodies.size(); ++n) {
            std::string id = "c" + std::to_string(n);
            manifest += "<item id=\"" + id + "\" href=\"" + chapter_name(n) + "\" media-type=\"application/xhtml+xml\"/>\n";
            spine += "<itemref idref=\"" + id + "\"/>\n";
            // A file without markup still gets an element in its body. The markup can be moved out
            // because it is not read again; the contents lines hold file names, not text.
            std::string body = bodies[n - 1].empty() ? "<div></div>\n" : std::move(bodies[n - 1]);
            entries.push_back({"OEBPS/" + chapter_name(n), xhtml_page(title, body, "../style.css", lang)});
        }
        for (const Picture* pic : images) {
            const std::string file = "images/" + pic->id + "." + pic->ext();
            manifest += "<item id=\"img-" + pic->id + "\" href=\"" + file + "\" media-type=\"" + pic->media_type() + "\"/>\n";
            // Flagged like the mimetype entry, to be stored as it is: PNG and JPEG data is
            // compressed already.
            entries.push_back({"OEBPS/" + file, std::string(pic->data), true});
        }

        // The hyphen keeps other languages out: es-MX matches, est does not.
        const char* contents = lang == "es" || lang.starts_with("es-") ? "\u00CDndice" : "Contents";
        std::string nav = std::string("<nav epub:type=\"toc\" id=\"toc\">\n<h1>") + contents + "</h1>\n<ol>\n";
        // EPUB 3 does not allow an empty contents list, so a book without headings gets one line
        // with its title that leads to the first file.
        if (toc.empty())
            nav += "<li><a href=\"" + chapter_name(1) + "\">" + xml_escape(title) + "</a></li>\n";
        for (const TocEntry& e : toc) nav += "<li><a href=\"" + e.file + "#" + e.anchor + "\">" + e.title + "</a></li>\n";
        nav += "</ol>\n</nav>\n";
        entries.push_back({"OEBPS/nav.xhtml", xhtml_page(title, nav, "style.css", lang)});
        entries.push_back({"OEBPS/style.css", kCss});

        std::string opf = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" unique-identifier=\"bookid\" xml:lang=\"" +
                          lang + "\">\n"
                          "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n";
        // The identifier is new for each render, so two files made from the same book count as
        // different publications to a reader.
        opf += "<dc:identifier id=\"bookid\">urn:uuid:" + uuid_v4() + "</dc:identifier>\n";
        opf += "<dc:title>" + xml_escape(title) + "</dc:title>\n<dc:language>" + lang + "</dc:language>\n";
        auto optional = [&](const char* tag, const std::string& value) {
            if (!value.empty()) opf += std::string("<") + tag + ">" + xml_escape(value) + "</" + tag + ">\n";
        };
        optional("dc:creator", meta.author);
        optional("dc:date", meta.date);
        optional("dc:publisher", meta.publisher);
        optional("dc:description", meta.description);
        optional("dc:rights", meta.copyright);
        // EPUB 3 demands this property, so it is written even when the optional fields above are
        // missing.
        opf += "<meta property=\"dcterms:modified\">" + util_io::now_timestamp_z() + "</meta>\n</metadata>\n<manifest>\n";
        opf += "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>\n";
        opf += "<item id=\"css\" href=\"style.css\" media-type=\"text/css\"/>\n";
        opf += manifest + "</manifest>\n<spine>\n" + spine + "</spine>\n</package>\n";
        // The package lists what the loops gathered, so it is composed late and then placed third.
        // `opf` is moved from and must not be used afterwards.
        entries.insert(entries.begin() + 2, ZipEntry{"OEBPS/content.opf", std::move(opf)});
        if (progress) progress({"render", paras.size(), paras.size()});
        return zip_archive(entries);
    }
};

}  // namespace

// The renderer is made on first use and lives until the program ends, so callers may keep the
// reference. It has no fields, so renders share no state through it.
const ManuscriptRenderer& render_epub() {
    static const EpubRenderer instance;
    return instance;
}

}  // namespace vantrel::compile_render
