// The DOCX reader: the input either as the whole package or, more often, as its main part inside
// a package that also holds relationships and a picture.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_zip.hpp"
#include "vantrel/doc_import/readers.hpp"

using namespace vantrel::doc_import;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string bytes;
    if (data[0] & 1) {
        bytes = fuzz_support::stored_zip({
            {"word/document.xml", input},
            {"word/_rels/document.xml.rels",
             R"x(<Relationships><Relationship Id="rId1" Target="media/a.png"/><Relationship Id="rId2" Target="http://e.org/(x)"/></Relationships>)x"},
            {"word/media/a.png", fuzz_support::tiny_png()},
        });
    } else {
        bytes = input;
    }
    auto r = read_docx_document(bytes);
    if (r) (void)emit_markdown(r.doc->blocks);
    return 0;
}
