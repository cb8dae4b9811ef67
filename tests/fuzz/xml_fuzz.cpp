// The XML pull tokenizer: both end-tag modes, attribute helpers on every tag.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vantrel/doc_import/xml_pull.hpp"

using namespace vantrel::doc_import;

// Each input makes two passes over a fresh reader, and a pass ends when next() returns false or
// delivers End. Results are cast to void because a run looks for crashes, not for right answers.
// The raw bytes also go straight to the reference decoder and the UTF-8 repair.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (bool check : {true, false}) {
        XmlOptions opt;
        opt.check_end_names = check;
        opt.max_depth = 64;
        XmlPullReader r(text, opt);
        XmlEvent ev;
        while (r.next(ev) && ev.kind != XmlEventKind::End) {
            if (ev.kind == XmlEventKind::StartTag || ev.kind == XmlEventKind::EmptyTag) {
                (void)local_name(ev.name);
                (void)xml_attr(ev, "val");
                (void)find_attribute(ev, "w:val");
            }
        }
    }
    (void)decode_references(text);
    (void)vantrel::platform::utf8::lossy(text);
    return 0;
}
