// The ODT reader: the input either as the whole package or as its content part.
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
    if (data[0] & 1)
        bytes = fuzz_support::stored_zip({{"content.xml", input}, {"Pictures/a.png", fuzz_support::tiny_png()}});
    else
        bytes = input;
    auto r = read_odt_document(bytes);
    if (r) (void)emit_markdown(r.doc->blocks);
    return 0;
}
