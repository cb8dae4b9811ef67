// The RTF reader of the single-document import.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vantrel/doc_import/readers.hpp"

using namespace vantrel::doc_import;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)read_rtf_document(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
