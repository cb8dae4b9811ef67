// The HTML reader over the parsed tree, and the Markdown it gives.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vantrel/doc_import/readers.hpp"

using namespace vantrel::doc_import;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto r = read_html_document(std::string_view(reinterpret_cast<const char*>(data), size));
    if (r) (void)emit_markdown(r.doc->blocks);
    return 0;
}
