// The project import's text readers: XHTML paragraphs for most inputs, and by the first byte the
// DOCX paragraph pass, the bundle binder and the RTF text conversion.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "vantrel/project_import/project_import.hpp"
#include "vantrel/project_import/rtf.hpp"

using namespace vantrel::project_import;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 8) {
        case 5:
            try {
                auto ps = read_docx_paragraphs(text);
                (void)split_docx_paragraphs(ps, "Doc");
            } catch (const std::runtime_error&) {
            }
            break;
        case 6: {
            auto items = normalize_scrivener_items(read_scrivx_binder(text));
            (void)items.size();
            break;
        }
        case 7: (void)rtf_to_text(text); break;
        default: {
            auto ps = read_xhtml_paragraphs(text);
            (void)join_paragraphs_markdown(ps);
            (void)collect_body_paragraphs(ps, ps.empty() ? "" : ps.front().text, true);
            break;
        }
    }
    return 0;
}
