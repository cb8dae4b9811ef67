// The project import's EPUB reader: the input as the whole book, or as one part (the container,
// the package document or a chapter) of a small book whose other parts are well formed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_zip.hpp"
#include "vantrel/project_import/project_import.hpp"

using namespace vantrel::project_import;

namespace {

// The full-path here must equal the name under which the cases below store the package document,
// or the reader would not get from the container to it.
const char* kContainer =
    R"(<?xml version="1.0"?><container><rootfiles><rootfile full-path="OEBPS/content.opf"/></rootfiles></container>)";
// The hrefs are relative to OEBPS and each takes another form: a plain name, a folder with an
// escaped space (stored as "OEBPS/Text/b c.xhtml"), and a step up to "c.xhtml" at the root. The
// spine also names x, which the manifest lacks.
const char* kOpf =
    R"(<package><metadata><dc:title>T &amp; U</dc:title></metadata><manifest><item id="a" href="a.xhtml"/>)"
    R"(<item id="b" href="Text/b%20c.xhtml"/><item id="c" href="../c.xhtml"/></manifest>)"
    R"(<spine><itemref idref="a"/><itemref idref="b"/><itemref idref="c"/><itemref idref="x"/></spine></package>)";
const char* kChapter = R"(<html><body><h1>One</h1><p>Hello <b>world</b></p><ol><li>x</li></ol></body></html>)";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string book;
    // The first byte only picks the part to replace and is not in the input: a byte of 6 gives 6 %
    // 4 = 2, the package document.
    switch (data[0] % 4) {
        case 0: book = input; break;
        case 1:
            book = fuzz_support::stored_zip({{"META-INF/container.xml", input}, {"OEBPS/content.opf", kOpf},
                                             {"OEBPS/a.xhtml", kChapter}});
            break;
        case 2:
            book = fuzz_support::stored_zip({{"META-INF/container.xml", kContainer}, {"OEBPS/content.opf", input},
                                             {"OEBPS/a.xhtml", kChapter}, {"OEBPS/Text/b c.xhtml", kChapter}});
            break;
        // All three chapters carry the input, so it is used whichever href resolves.
        default:
            book = fuzz_support::stored_zip({{"META-INF/container.xml", kContainer}, {"OEBPS/content.opf", kOpf},
                                             {"OEBPS/a.xhtml", input}, {"OEBPS/Text/b c.xhtml", input}, {"c.xhtml", input}});
            break;
    }
    // ImportError is an accepted answer to a malformed book. Any other exception leaves the
    // function and ends the run as a finding.
    try {
        ImportedProject p = parse_epub_bytes(book, "Book");
        (void)count_import_nodes(p.nodes);
    } catch (const ImportError&) {
    }
    (void)normalized_entry_name(input);
    return 0;
}
